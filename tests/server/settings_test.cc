// Option and configuration parsing, the authorization header rule, and address texts.
#include <gtest/gtest.h>

#include <fstream>

#include "server/forwarding_headers.h"
#include "server/host_port.h"
#include "server/project_directory.h"
#include "server/server_settings.h"
#include "server_harness.h"

namespace pravellix::server {
namespace {

// Calls the option parser, the authorization rule, the project directory and the address helpers
// directly, without an event loop or a socket. ParseServerOptions returns the parsed settings
// together with an error, so tests of accepted input stop at an error before they read the
// settings. Refusals and edge cases sit in tables that pair each input with its exact result. The
// directory tests build a ProjectDirectory from Project values and look at the project pointers it
// returns, null meaning not found.
TEST(ServerOptionsTest, DemoProjectWithoutConfiguration) {
  auto [parsed, err] = ParseServerOptions({});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(parsed.settings.projects.size(), 1u);
  const Project& demo = parsed.settings.projects[0];
  EXPECT_EQ(demo.id, 1);
  EXPECT_EQ(demo.keys, std::vector<std::string>{"demo-key"});
  EXPECT_EQ(demo.identifier, "demo-identifier");
  EXPECT_EQ(demo.subdomain, "demo");
  EXPECT_TRUE(parsed.settings.demo_project);
  // Nothing is reachable from other machines unless asked for.
  for (const std::string& listen :
       {parsed.settings.api_listen, parsed.settings.tunnel_listen, parsed.settings.public_listen}) {
    EXPECT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << listen;
  }
}

// Projects from both sources are kept, the file's first: index 0 is id 7 and index 1 is id 8.
TEST(ServerOptionsTest, ProjectsFromFileAndCommandLine) {
  testing::TempDir dir;
  std::string path = dir.path() + "/config.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(path) << R"({"projects":[{"id":7,"identifier":"seven","subdomain":"Seven","keys":["k7","k7b"],
                              "target":"https://backend.test"}],"publicListen":"0.0.0.0:9000"})";
  // Covers both spellings of an option, with the value as the next word and after "=". In the
  // second only the first "=" separates, as the project text has several of its own.
  auto [parsed, err] = ParseServerOptions(
      {"--config", path,
       "--project=id=8,key=k8,identifier=eight,subdomain=eight,target=http://127.0.0.1:3000"});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(parsed.settings.projects.size(), 2u);
  // The file says "Seven"; subdomains are stored in lower case.
  EXPECT_EQ(parsed.settings.projects[0].subdomain, "seven");
  EXPECT_EQ(parsed.settings.projects[0].target.scheme, "https");
  // The target names no port, so the scheme supplies it: 443 for https.
  EXPECT_EQ(parsed.settings.projects[0].target.port, 443);
  EXPECT_EQ(parsed.settings.projects[1].target.port, 3000);
  // A listener on all interfaces is accepted here because configured projects take the demo
  // project's place.
  EXPECT_EQ(parsed.settings.public_listen, "0.0.0.0:9000");
  EXPECT_FALSE(parsed.settings.demo_project);
}

TEST(ServerOptionsTest, RefusesBadSettingsWithTheirOwnError) {
  // Each refusal's own text: a misspelt option in a case would otherwise pass on "unknown option".
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Several cases sit just outside a rule: port 70000 is above 65535, and 0 streams is below the
  // range that starts at 1. Of two projects that clash, the error names the later one, so sharing
  // subdomain "s" is reported for project 2.
  const std::vector<Case> cases = {
      {{"--public-listen", "0.0.0.0:8000"},  // the demo key would guard a public address
       "the built-in demo project is served on loopback addresses only; configure projects with "
       "--config or --project to listen on 0.0.0.0:8000"},
      {{"--api-listen", "127.attacker.example:8443"},  // a name, not a loopback address
       "the built-in demo project is served on loopback addresses only; configure projects with "
       "--config or --project to listen on 127.attacker.example:8443"},
      {{"--api-listen", "127.0.0.1"}, "invalid address \"127.0.0.1\": want host:port"},
      {{"--api-listen", "127.0.0.1:70000"}, "invalid port in address \"127.0.0.1:70000\""},
      {{"--project", "id=1,key=a,identifier=x,subdomain=s", "--project",
        "id=2,key=b,identifier=y,subdomain=s"},
       "project 2: duplicate subdomain"},
      {{"--project", "id=1,key=a,identifier=x,subdomain=s", "--project",
        "id=1,key=b,identifier=y,subdomain=t"},
       "project 1: duplicate id"},
      {{"--project", "id=1,key=a b,identifier=x,subdomain=s"},
       "project 1: keys must be 1 to 4096 visible ASCII characters"},
      {{"--project", "id=1,identifier=x,subdomain=s"}, "project 1: needs at least one key"},
      {{"--project", "id=1,key=a,identifier=x,subdomain=bad.label"},
       "project 1: subdomain must be one DNS label (a-z, 0-9, '-')"},
      {{"--project", "id=1,key=a,identifier=x,subdomain=s,target=ftp://h:1"},
       "invalid target \"ftp://h:1\": scheme must be http or https"},
      {{"--project", "id=1,key=a,identifier=x,subdomain=s", "--target", "http://h:1"},
       "--target applies to the built-in demo project only; give each project its target"},
      {{"--cert", "only-cert.pem"}, "--cert and --key go together"},
      {{"--config", "/nonexistent/config.json"},
       "cannot read configuration file \"/nonexistent/config.json\""},
      {{"--config"}, "option --config needs a value"},
      {{"--api-listn", "127.0.0.1:1"}, "unknown option --api-listn"},
      {{"--tunnel-tls=yes"}, "option --tunnel-tls takes no value"},
      {{"--max-streams", "0"}, "--max-streams takes a number from 1 to 1048576, not \"0\""},
      {{"--max-per-address", "many"}, "--max-per-address takes a number from 1 to 1048576, not \"many\""},
      {{"--project", "id=1,key=a,identifier=x,subdomain=s,colour=red"},
       "unknown project option part \"colour\""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The whole command line goes into the failure message, since many cases share one assertion.
    for (const auto& a : c.args) joined += a + " ";
    auto [parsed, err] = ParseServerOptions(c.args);
    EXPECT_EQ(err.Text(), c.error) << joined;
  }
}

// The switch is off unless given. Writing it with a value, as in --tunnel-tls=yes, is refused in
// the table above.
TEST(ServerOptionsTest, TunnelTlsIsASwitch) {
  auto [plain, plain_err] = ParseServerOptions({"--tunnel-listen", "127.0.0.1:0"});
  ASSERT_FALSE(plain_err) << plain_err.Text();
  EXPECT_FALSE(plain.settings.tunnel_tls);
  // A switch takes no value: the next word is the next option.
  auto [tls, tls_err] = ParseServerOptions({"--tunnel-tls", "--tunnel-listen", "127.0.0.1:0"});
  ASSERT_FALSE(tls_err) << tls_err.Text();
  EXPECT_TRUE(tls.settings.tunnel_tls);
  // Shows that the word after the switch was read as an option of its own and kept its value.
  EXPECT_EQ(tls.settings.tunnel_listen, "127.0.0.1:0");
  // The usage text has to mention the switch, so removing it there fails the test.
  EXPECT_NE(ServerUsage().find("--tunnel-tls"), std::string::npos);
}

// A key of up to 60 characters travels as "Bearer" and a longer one as "JWT". The 60 and 61
// character keys test both sides of that border, and either key under the other scheme is refused.
// The scheme's case counts, so "bearer abc" gives nothing.
TEST(AuthorizationTest, KeyLengthDecidesTheScheme) {
  const std::string k60(60, 'x'), k61(61, 'x');
  struct Case {
    std::string header;
    // No value means that the header was not accepted; an empty string means that it was, with an
    // empty key, as for "Bearer ".
    std::optional<std::string> key;
  } cases[] = {
      {"Bearer " + k60, k60},       {"JWT " + k61, k61},        {"Bearer " + k61, std::nullopt},
      {"JWT " + k60, std::nullopt}, {"Bearer ", std::string()}, {"bearer abc", std::nullopt},
      {"Basic abc", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyFromAuthorization(c.header), c.key) << c.header;
}

TEST(ProjectDirectoryTest, KeysBelongToTheirProjectsOnly) {
  Project a = DemoProject();
  Project b;
  b.id = 2;
  b.identifier = "b";
  b.subdomain = "bee";
  b.keys = {"b-key", "b-key-2"};
  ProjectDirectory directory({a, b});
  EXPECT_TRUE(directory.KeyKnown("demo-key"));
  EXPECT_TRUE(directory.KeyKnown("b-key-2"));
  // One character short of a real key: a prefix must not pass.
  EXPECT_FALSE(directory.KeyKnown("demo-ke"));
  EXPECT_TRUE(directory.KeyOwns(*directory.ById(2), "b-key"));
  // "demo-key" is known to the directory but belongs to project 1, so being known is not enough to
  // own project 2.
  EXPECT_FALSE(directory.KeyOwns(*directory.ById(2), "demo-key"));
  // Compares pointers, so both lookups must lead to the same stored project. Subdomains are
  // matched without regard to case.
  EXPECT_EQ(directory.BySubdomain("BEE"), directory.ById(2));
  EXPECT_EQ(directory.ByIdentifier("demo-identifier"), directory.ById(1));
  EXPECT_TRUE(directory.ById(1)->keys.empty()) << "the directory keeps digests, not keys";
}

// Identifiers are looked up by digest: only the whole identifier, byte for byte, finds its project.
TEST(ProjectDirectoryTest, OnlyTheWholeIdentifierFindsItsProject) {
  Project b;
  b.id = 2;
  b.identifier = "b-identifier";
  b.subdomain = "bee";
  b.keys = {"b-key"};
  ProjectDirectory directory({DemoProject(), b});
  // The near misses are one character short, one space too long, in another case, and with a zero
  // byte added. That last one needs its explicit length of 13: built from the bare literal, the
  // string would end at the zero byte and be the valid 12-character identifier.
  struct Case {
    std::string presented;
    int project;  // 0: none
  } cases[] = {
      {"demo-identifier", 1},
      {"b-identifier", 2},
      {"demo-identifie", 0},
      {"demo-identifier ", 0},
      {"Demo-Identifier", 0},
      {"", 0},
      {std::string("b-identifier\0", 13), 0},
      {std::string(4096, 'd'), 0},
  };
  for (const auto& c : cases) {
    const Project* found = directory.ByIdentifier(c.presented);
    // Not found becomes 0, which no project here has as its id. The message is cut to 40
    // characters because one case is 4096 long.
    EXPECT_EQ(found ? found->id : 0, c.project) << "\"" << c.presented.substr(0, 40) << "\"";
  }
}

TEST(AddressTest, HostPortAndSubdomains) {
  EXPECT_EQ(ParseHostPort("[::1]:0").first.host, "::1");
  EXPECT_EQ(ParseHostPort("127.0.0.1:8443").first.port, 8443);
  // The second member is the error. An IPv6 host without brackets is refused, as its colons cannot
  // be told from the one before the port.
  EXPECT_TRUE(ParseHostPort("::1:80").second);
  EXPECT_TRUE(ParseHostPort("host:-1").second);
  // The reverse direction adds the brackets, so the result can be parsed again.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  // The port is dropped and the first label taken, whatever domain follows.
  EXPECT_EQ(SubdomainOfHost("demo.localhost:8000"), "demo");
  EXPECT_EQ(SubdomainOfHost("demo.example.com"), "demo");
  // A lone "localhost" has no label in front of it, so there is no subdomain.
  EXPECT_EQ(SubdomainOfHost("localhost:8000"), "");
  // Without a rule for numeric hosts, "127" would be taken for a subdomain.
  EXPECT_EQ(SubdomainOfHost("127.0.0.1:8000"), "");
  EXPECT_EQ(SubdomainOfHost("[::1]:8000"), "");
}

}  // namespace
}  // namespace pravellix::server
