// The environment variables the program reads, each named once, and the one way they are read.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pravellix::environment {

// Deployment settings: the web API's and the tunnel server's host names.
inline constexpr const char* kApiHost = "PRAVELLIX_API_HOST";
inline constexpr const char* kTunnelHost = "PRAVELLIX_TUNNEL_HOST";
// The account's API key, when the -api-key option does not give one.
inline constexpr const char* kApiKey = "PRAVELLIX_API_KEY";
// The local traffic inspector: its address, and the bounds of its store.
inline constexpr const char* kInspect = "PRAVELLIX_INSPECT";
inline constexpr const char* kInspectExchanges = "PRAVELLIX_INSPECT_EXCHANGES";
inline constexpr const char* kInspectBodyBytes = "PRAVELLIX_INSPECT_BODY_BYTES";
// The trusted roots that replace the system's for TLS.
inline constexpr const char* kCertFile = "SSL_CERT_FILE";
inline constexpr const char* kCertDir = "SSL_CERT_DIR";
// The proxies of HTTP clients, each name in its two spellings.
inline constexpr const char* kHttpProxy = "HTTP_PROXY";
inline constexpr const char* kHttpProxyLower = "http_proxy";
inline constexpr const char* kHttpsProxy = "HTTPS_PROXY";
inline constexpr const char* kHttpsProxyLower = "https_proxy";
inline constexpr const char* kNoProxy = "NO_PROXY";
inline constexpr const char* kNoProxyLower = "no_proxy";
// The config file: its path, and the folder it lives in by default.
inline constexpr const char* kConfig = "PRAVELLIX_CONFIG";
inline constexpr const char* kXdgConfigHome = "XDG_CONFIG_HOME";
// The user lookup: the current user's name and home directory.
inline constexpr const char* kUser = "USER";
inline constexpr const char* kHome = "HOME";

// The value of the variable `name`; nothing when it is not set. A variable set to nothing gives an
// empty text: most settings treat that as unset, and say so where they read it.
//
// A variable that is unset or empty gives the fallback set for it (the config file's value), if any.
std::optional<std::string> Value(const char* name);

// Values that stand in for variables the environment does not set (or sets to nothing): the
// config file's settings, which the environment overrides. Replaces the earlier set. Called from
// the event loop's thread, before and between the tasks that read the settings.
void SetFallbacks(std::map<std::string, std::string> fallbacks);

}  // namespace pravellix::environment
