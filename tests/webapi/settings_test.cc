/*
 * Checks how the API host and the tunnel server are taken from environment variables, with
 * compiled-in values as the fallback. Each test sets or clears the variables through ScopedEnv
 * objects first and calls the readers while those objects are alive. The host readers return the
 * setting as written, whereas the address readers turn it into host and port, plus a TLS flag. The
 * loops change a variable between calls, so a reader that kept its first result would fail here.
 */
#include "webapi/settings.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "webapi/api_resource.h"
#include "support/scoped_env.h"

namespace pravellix::webapi {
namespace {

using testing::ScopedEnv;

TEST(Settings, CompiledInDefaultsWithoutEnvironment) {
  ScopedEnv api("PRAVELLIX_API_HOST", std::nullopt);
  ScopedEnv tunnel("PRAVELLIX_TUNNEL_HOST", std::nullopt);
  EXPECT_EQ(ServiceApiHost(), build::kServiceApiHost);
  EXPECT_EQ(TunnelServerHost(), build::kTunnelServerHost);
  // The compiled-in default follows the same rules as the variable (it may carry "tls://").
  EXPECT_EQ(TunnelServerAddress(), ParseTunnelServer(build::kTunnelServerHost).address);
}

TEST(Settings, EmptyVariablesCountAsUnset) {
  ScopedEnv api("PRAVELLIX_API_HOST", "");
  ScopedEnv tunnel("PRAVELLIX_TUNNEL_HOST", "");
  EXPECT_EQ(ServiceApiHost(), build::kServiceApiHost);
  EXPECT_EQ(TunnelServerHost(), build::kTunnelServerHost);
}

// The variable replaces only host and port; the https scheme and the path around them stay fixed.
TEST(Settings, EnvironmentOverridesApiHostKeepingHttps) {
  ScopedEnv api("PRAVELLIX_API_HOST", "127.0.0.1:8443");
  EXPECT_EQ(ServiceApiHost(), "127.0.0.1:8443");
  EXPECT_EQ(ProjectResourceUrl(3), "https://127.0.0.1:8443/api/projects/3/tunnel");
}

// A colon alone does not prove that a port is present: "::1" is a bare IPv6 address, so it gains
// brackets before the port and becomes "[::1]:80", while "[::1]:7000" is kept as it is.
TEST(Settings, TunnelAddressGetsPort80OnlyWithoutPort) {
  struct Case {
    std::string host;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"tunnel.example", "tunnel.example:80"},
      {"tunnel.example:9000", "tunnel.example:9000"},
      {"127.0.0.1", "127.0.0.1:80"},
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"[::1]", "[::1]:80"},
      {"[::1]:7000", "[::1]:7000"},
      {"::1", "[::1]:80"},
  };
  for (const auto& c : cases) {
    ScopedEnv tunnel("PRAVELLIX_TUNNEL_HOST", c.host);
    EXPECT_EQ(TunnelServerHost(), c.host);
    EXPECT_EQ(TunnelServerAddress(), c.address) << c.host;
  }
}

// "tls://" selects TLS and port 443 when none is given; without it, plain TCP and port 80 as before.
TEST(Settings, TunnelSettingWithAndWithoutTls) {
  struct Case {
    std::string setting;
    std::string address;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"tunnel.example", "tunnel.example:80", false},
      {"tunnel.example:9000", "tunnel.example:9000", false},
      {"tls://tunnel.example", "tunnel.example:443", true},
      {"tls://tunnel.example:8443", "tunnel.example:8443", true},
      {"tls://127.0.0.1", "127.0.0.1:443", true},
      {"tls://[::1]", "[::1]:443", true},
      {"tls://[::1]:8443", "[::1]:8443", true},
      {"tls://::1", "[::1]:443", true},
      {"TLS://tunnel.example", "tunnel.example:443", true},  // a scheme in any case, as in URLs
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so the variable is restored before the next case sets it.
    ScopedEnv tunnel("PRAVELLIX_TUNNEL_HOST", c.setting);
    EXPECT_EQ(TunnelServerHost(), c.setting);
    TunnelServer server = TunnelServerSetting();
    EXPECT_EQ(server.address, c.address) << c.setting;
    EXPECT_EQ(server.tls, c.tls) << c.setting;
    EXPECT_EQ(TunnelServerAddress(), c.address) << c.setting;
  }
}

}  // namespace
}  // namespace pravellix::webapi
