// The two address checks that keep the inspector private: where it may listen, and which Host
// headers it answers.
#include <gtest/gtest.h>

#include "inspect/host_check.h"
#include "inspect/inspect_address.h"

namespace pravellix::inspect {
namespace {

// Runs two independent tables of literal inputs, one through IsLoopbackHostHeader and one through
// ParseInspectAddress. The first expects a bare yes or no for each Host value. The second expects
// either an endpoint whose address and port match the row, or an error whose text mentions
// PRAVELLIX_INSPECT. The failure message names the row's input in both tests, so a new case needs
// only a new row.
TEST(HostHeaderCheck, OnlyLoopbackNamesPass) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"localhost:4040", true},
      {"LOCALHOST:4040", true},
      {"127.0.0.1", true},
      {"127.0.0.1:4040", true},
      {"127.5.6.7:80", true},
      {"[::1]:4040", true},
      {"[::1]", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:4040", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:4040", false},
      {"10.0.0.1:4040", false},
      {"0.0.0.0:4040", false},
      {"127.1:4040", false},
      {"[::1]x", false},
      {"localhost:40a0", false},
      {"[::ffff:8.8.8.8]:1", false},
  };
  for (const auto& [host, ok] : cases) {
    EXPECT_EQ(IsLoopbackHostHeader(host), ok) << host;
  }
}

TEST(InspectAddress, LoopbackOnlyWithAPort) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; rejected rows fill in an empty address and port 0 as
    // placeholders.
    const char* address;
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:4040", true, "127.0.0.1", 4040},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"localhost:4040", true, "127.0.0.1", 4040},
      {"[::1]:4040", true, "::1", 4040},
      {"0.0.0.0:4040", false, "", 0},
      {"192.168.1.2:4040", false, "", 0},
      {"example.com:4040", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
      {":4040", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [endpoint, error] = ParseInspectAddress(c.text);
    EXPECT_EQ(!error, c.ok) << error.Text();
    if (c.ok) {
      EXPECT_EQ(endpoint.address().to_string(), c.address);
      EXPECT_EQ(endpoint.port(), c.port);
    } else {
      EXPECT_NE(error.Text().find("PRAVELLIX_INSPECT"), std::string::npos) << error.Text();
    }
  }
}

}  // namespace
}  // namespace pravellix::inspect
