// What the reference service serves and where: its projects (with their keys and forwarding
// targets), its listen addresses and its certificate. Filled from a JSON file and/or the command
// line; with neither it serves one built-in demo project on loopback addresses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pravellix::server {

// Where a tunnel client without a local address sends a project's requests: the forwarding headers
// of every relayed request name it.
struct ForwardTarget {
  std::string scheme = "http";
  std::string host = "127.0.0.1";
  int port = 8080;
};

struct Project {
  int id = 0;
  std::string identifier;  // what the tunnel client presents in its CONNECT request
  std::string subdomain;   // first label of the public host name, lower case
  std::string hostname;    // reported in the registration; empty: "<subdomain>.localhost"
  int port = 0;            // reported in the registration; 0: the public entry's port
  std::vector<std::string> keys;
  ForwardTarget target;
};

struct ServerSettings {
  std::vector<Project> projects;
  std::string api_listen = "127.0.0.1:8443";
  std::string tunnel_listen = "127.0.0.1:8080";
  std::string public_listen = "127.0.0.1:8000";
  std::string cert_file;  // both empty: a self-signed certificate is made at start
  std::string key_file;
  std::string cert_out = "pravellix-server-cert.pem";
  bool tunnel_tls = false;  // the tunnel listener speaks TLS, with the web API's certificate
  bool demo_project = false;  // projects holds only the built-in demo project
  // Streams one tunnel may hold open at once; a client's streams beyond it are reset.
  size_t max_streams = 4096;
  // Public connections one address may hold open at once (IPv6: one /64 network).
  size_t max_per_address = 256;
};

// The built-in demo project: id 1, key "demo-key", identifier "demo-identifier", subdomain "demo".
Project DemoProject();

// Reads a JSON configuration (projects and optionally listen addresses) into `settings`.
// Format: {"projects":[{"id":1,"identifier":"..","subdomain":"..","keys":[".."],
//          "target":"http://127.0.0.1:3000","hostname":"..","port":0}],
//          "apiListen":"..","tunnelListen":"..","publicListen":".."}
Error LoadSettingsFile(const std::string& path, ServerSettings& settings);

// Reads the same configuration from a JSON text.
Error ParseSettingsJson(const std::string& text, ServerSettings& settings);

// "id=2,key=k,identifier=i,subdomain=s[,target=http://h:p]" from the --project option.
std::pair<Project, Error> ParseProjectOption(const std::string& text);

// Checks the projects (unique ids, identifiers and subdomains; usable keys) and the addresses.
Error ValidateSettings(const ServerSettings& settings);

struct ParsedOptions {
  ServerSettings settings;
  bool help = false;
};

// Parses the command line (without the program name). Options take "--name value" or
// "--name=value". Adds the demo project when no project was configured.
std::pair<ParsedOptions, Error> ParseServerOptions(const std::vector<std::string>& args);

// The usage text printed for --help and after an option error.
std::string ServerUsage();

}  // namespace pravellix::server
