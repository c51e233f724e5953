#include "server/server_settings.h"

#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "server/host_port.h"

namespace pravellix::server {
namespace json = boost::json;
namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxKeyBytes = 4096;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ValidSubdomain(const std::string& label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A key travels in an Authorization header: visible ASCII only, so it cannot end a header line.
bool ValidKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool ValidIdentifier(const std::string& identifier) { return ValidKey(identifier); }

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Error ApplyTarget(const std::string& text, Project& project) {
  auto [target, err] = ParseTargetUrl(text);
  if (err) return err;
  project.target = {target.scheme, target.host, target.port};
  return {};
}

Error ProjectFromJson(const json::value& value, Project& project) {
  const json::object* obj = value.if_object();
  if (obj == nullptr) return Error("each project must be a JSON object");
  for (const auto& [key, field] : *obj) {
    if (key == "id" || key == "port") {
      const auto* number = field.if_int64();
      if (number == nullptr || *number < INT32_MIN || *number > INT32_MAX)
        return Error("project field \"" + std::string(key) + "\" must be a 32-bit integer");
      (key == "id" ? project.id : project.port) = static_cast<int>(*number);
    } else if (key == "identifier" || key == "subdomain" || key == "hostname" || key == "target") {
      const auto* text = field.if_string();
      if (text == nullptr) return Error("project field \"" + std::string(key) + "\" must be a string");
      std::string s(*text);
      if (key == "identifier") project.identifier = s;
      if (key == "subdomain") project.subdomain = Lower(s);
      if (key == "hostname") project.hostname = s;
      if (key == "target") {
        if (Error e = ApplyTarget(s, project)) return e;
      }
    } else if (key == "keys" || key == "key") {
      if (const auto* text = field.if_string()) {
        project.keys.emplace_back(*text);
        continue;
      }
      const auto* list = field.if_array();
      if (list == nullptr) return Error("project field \"keys\" must be a list of strings");
      for (const auto& item : *list) {
        if (!item.is_string()) return Error("project field \"keys\" must be a list of strings");
        project.keys.emplace_back(item.get_string());
      }
    } else {
      return Error("unknown project field \"" + std::string(key) + "\"");
    }
  }
  return {};
}

}  // namespace

Project DemoProject() {
  Project demo;
  demo.id = 1;
  demo.identifier = "demo-identifier";
  demo.subdomain = "demo";
  demo.keys = {"demo-key"};
  return demo;
}

Error ParseSettingsJson(const std::string& text, ServerSettings& settings) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return Error("invalid JSON: " + ec.message());
  const json::object* obj = root.if_object();
  if (obj == nullptr) return Error("the configuration must be a JSON object");
  for (const auto& [key, field] : *obj) {
    if (key == "projects") {
      const auto* list = field.if_array();
      if (list == nullptr) return Error("\"projects\" must be a list");
      for (const auto& item : *list) {
        Project project;
        if (Error e = ProjectFromJson(item, project)) return e;
        settings.projects.push_back(std::move(project));
      }
    } else if (key == "apiListen" || key == "tunnelListen" || key == "publicListen") {
      const auto* value = field.if_string();
      if (value == nullptr) return Error("\"" + std::string(key) + "\" must be a string");
      std::string& slot = key == "apiListen"      ? settings.api_listen
                          : key == "tunnelListen" ? settings.tunnel_listen
                                                  : settings.public_listen;
      slot = std::string(*value);
    } else {
      return Error("unknown configuration field \"" + std::string(key) + "\"");
    }
  }
  return {};
}

Error LoadSettingsFile(const std::string& path, ServerSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read configuration file \"" + path + "\"");
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) return Error("configuration file \"" + path + "\" is too large");
  }
  if (Error e = ParseSettingsJson(text, settings)) return Error(path + ": " + e.Text());
  return {};
}

std::pair<Project, Error> ParseProjectOption(const std::string& text) {
  Project project;
  bool has_id = false;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) return {{}, Error("invalid project option part \"" + part + "\"")};
    std::string name = part.substr(0, eq), value = part.substr(eq + 1);
    if (name == "id" || name == "port") {
      int number = 0;
      try {
        size_t used = 0;
        long long parsed = std::stoll(value, &used);
        if (used != value.size() || parsed < INT32_MIN || parsed > INT32_MAX) throw std::out_of_range("");
        number = static_cast<int>(parsed);
      } catch (const std::exception&) {
        return {{}, Error("invalid number in project option: \"" + value + "\"")};
      }
      if (name == "id") {
        project.id = number;
        has_id = true;
      } else {
        project.port = number;
      }
    } else if (name == "key") {
      project.keys.push_back(value);
    } else if (name == "identifier") {
      project.identifier = value;
    } else if (name == "subdomain") {
      project.subdomain = Lower(value);
    } else if (name == "hostname") {
      project.hostname = value;
    } else if (name == "target") {
      if (Error e = ApplyTarget(value, project)) return {{}, e};
    } else {
      return {{}, Error("unknown project option part \"" + name + "\"")};
    }
  }
  if (!has_id) return {{}, Error("project option needs id=")};
  return {project, Error()};
}

Error ValidateSettings(const ServerSettings& settings) {
  if (settings.projects.empty()) return Error("no project configured");
  std::set<int> ids;
  std::set<std::string> identifiers, subdomains;
  for (const auto& p : settings.projects) {
    std::string name = "project " + std::to_string(p.id);
    if (!ids.insert(p.id).second) return Error(name + ": duplicate id");
    if (!ValidIdentifier(p.identifier))
      return Error(name + ": identifier must be 1 to 4096 visible ASCII characters");
    if (!identifiers.insert(p.identifier).second) return Error(name + ": duplicate identifier");
    if (!ValidSubdomain(p.subdomain))
      return Error(name + ": subdomain must be one DNS label (a-z, 0-9, '-')");
    if (!subdomains.insert(p.subdomain).second) return Error(name + ": duplicate subdomain");
    if (p.keys.empty()) return Error(name + ": needs at least one key");
    for (const auto& key : p.keys) {
      if (!ValidKey(key)) return Error(name + ": keys must be 1 to 4096 visible ASCII characters");
    }
    if (p.port < 0 || p.port > 65535) return Error(name + ": port out of range");
  }
  for (const std::string* address :
       {&settings.api_listen, &settings.tunnel_listen, &settings.public_listen}) {
    auto [hp, err] = ParseHostPort(*address);
    if (err) return err;
    // The demo key is public knowledge: never let it guard anything reachable from outside.
    if (settings.demo_project && !IsLoopbackHost(hp.host))
      return Error("the built-in demo project is served on loopback addresses only; configure "
                   "projects with --config or --project to listen on " + *address);
  }
  if (settings.cert_file.empty() != settings.key_file.empty())
    return Error("--cert and --key go together");
  return {};
}

std::string ServerUsage() {
  return "Usage: pravellix-server [options]\n"
         "  --config FILE          projects (and listen addresses) from a JSON file\n"
         "  --project FIELDS       a project: id=N,key=K,identifier=I,subdomain=S[,target=URL]\n"
         "                         (repeatable)\n"
         "  --target URL           forwarding target of the built-in demo project\n"
         "                         (default http://127.0.0.1:8080)\n"
         "  --api-listen HOST:PORT     web API over HTTPS (default 127.0.0.1:8443)\n"
         "  --tunnel-listen HOST:PORT  tunnel server (default 127.0.0.1:8080)\n"
         "  --public-listen HOST:PORT  public HTTP entry (default 127.0.0.1:8000)\n"
         "  --cert FILE --key FILE     TLS certificate and key (PEM) of the web API\n"
         "  --cert-out PATH        where the self-signed certificate is written\n"
         "                         (default ./pravellix-server-cert.pem)\n"
         "  --max-streams N        streams one tunnel may hold open at once (default 4096)\n"
         "  --help                 this text\n"
         "Port 0 picks any free port; the bound addresses are printed at start-up.\n"
         "Without --config and --project, one demo project is served: id 1, key \"demo-key\",\n"
         "identifier \"demo-identifier\", subdomain \"demo\".\n";
}

std::pair<ParsedOptions, Error> ParseServerOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  ServerSettings& s = parsed.settings;
  std::string demo_target;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    if (name == "--help" || name == "-help" || name == "-h") {
      parsed.help = true;
      return {parsed, Error()};
    }
    if (name.rfind("--", 0) != 0) return {{}, Error("unexpected argument \"" + name + "\"")};
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return {{}, Error("option " + name + " needs a value")};
      value = args[++i];
    }
    if (name == "--config") {
      if (Error e = LoadSettingsFile(value, s)) return {{}, e};
    } else if (name == "--project") {
      auto [project, err] = ParseProjectOption(value);
      if (err) return {{}, err};
      s.projects.push_back(std::move(project));
    } else if (name == "--target") {
      demo_target = value;
    } else if (name == "--api-listen") {
      s.api_listen = value;
    } else if (name == "--tunnel-listen") {
      s.tunnel_listen = value;
    } else if (name == "--public-listen") {
      s.public_listen = value;
    } else if (name == "--cert") {
      s.cert_file = value;
    } else if (name == "--key") {
      s.key_file = value;
    } else if (name == "--cert-out") {
      s.cert_out = value;
    } else if (name == "--max-streams") {
      size_t limit = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec != std::errc() || end != value.data() + value.size() || limit == 0 || limit > (1u << 20))
        return {{}, Error("--max-streams takes a number from 1 to 1048576, not \"" + value + "\"")};
      s.max_streams = limit;
    } else {
      return {{}, Error("unknown option " + name)};
    }
  }
  if (s.projects.empty()) {
    s.projects.push_back(DemoProject());
    s.demo_project = true;
    if (!demo_target.empty()) {
      if (Error e = ApplyTarget(demo_target, s.projects.back())) return {{}, e};
    }
  } else if (!demo_target.empty()) {
    return {{}, Error("--target applies to the built-in demo project only; give each project its target")};
  }
  if (Error e = ValidateSettings(s)) return {{}, e};
  return {parsed, Error()};
}

}  // namespace pravellix::server
