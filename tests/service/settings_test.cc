/*
 * Checks where the service's host settings come from: the build's values, or the environment when
 * it has something to say. Each test places its variables with ScopedEnv before it asks, and one
 * test changes the host on each turn of a loop, so the settings must be read at each call and not
 * remembered.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "service/api_resource.h"
#include "support/scoped_env.h"

namespace pravellix::service {
namespace {

using testing::ScopedEnv;

TEST(Settings, CompiledInDefaultsWithoutEnvironment) {
  ScopedEnv api("PRAVELLIX_API_HOST", std::nullopt);
  ScopedEnv tunnel("PRAVELLIX_TUNNEL_HOST", std::nullopt);
  EXPECT_EQ(ServiceApiHost(), build::kServiceApiHost);
  EXPECT_EQ(TunnelServerHost(), build::kTunnelServerHost);
  // The built-in tunnel host is expected to carry no port, so 80 is appended.
  EXPECT_EQ(TunnelServerAddress(), std::string(build::kTunnelServerHost) + ":80");
}

TEST(Settings, EmptyVariablesCountAsUnset) {
  ScopedEnv api("PRAVELLIX_API_HOST", "");
  ScopedEnv tunnel("PRAVELLIX_TUNNEL_HOST", "");
  EXPECT_EQ(ServiceApiHost(), build::kServiceApiHost);
  EXPECT_EQ(TunnelServerHost(), build::kTunnelServerHost);
}

TEST(Settings, EnvironmentOverridesApiHostKeepingHttps) {
  ScopedEnv api("PRAVELLIX_API_HOST", "127.0.0.1:8443");
  EXPECT_EQ(ServiceApiHost(), "127.0.0.1:8443");
  EXPECT_EQ(ProjectResourceUrl(3), "https://127.0.0.1:8443/api/projects/3/tunnel");
}

TEST(Settings, TunnelAddressGetsPort80OnlyWithoutPort) {
  struct Case {
    std::string host;
    std::string address;
  };
  // A bare "::1" has colons but no port: it is taken as an IPv6 address and gets brackets before
  // ":80" is added, while "[::1]:7000" already has its port after the bracket and stays unchanged.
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

}  // namespace
}  // namespace pravellix::service
