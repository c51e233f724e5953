// The file's contents: every way a file is refused, with the exact line the user sees, and what a
// good file gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.h"

namespace pravellix::config {
namespace {

const std::string kPath = "/home/u/.config/pravellix/config.toml";

struct BadFile {
  std::string name;
  std::string text;
  std::string error;  // the whole line, without its line end
};

TEST(ConfigText, BadFilesGiveOneLineWithThePathTheLineAndWhatIsWrong) {
  const std::string p = kPath + ":";
  const std::vector<BadFile> cases = {
      // Keys.
      {"unknown top-level key", "api_key = \"k\"\napi_kye = \"x\"\n",
       p + "2: unknown key \"api_kye\" (the keys are api_key, api_host, tunnel_host, inspect and tunnels)"},
      {"unknown key in a tunnel", "[tunnels.web]\nproject = 1\nport = 3000\n",
       p + "3: unknown key \"port\" in tunnel \"web\" (a tunnel's keys are project and local)"},
      {"a table that is no setting", "[server]\nhost = \"x\"\n",
       p + "1: unknown key \"server\" (the keys are api_key, api_host, tunnel_host, inspect and tunnels)"},
      {"the first error in the file's order, not the keys' order", "zzz = 1\naaa = 2\n",
       p + "1: unknown key \"zzz\" (the keys are api_key, api_host, tunnel_host, inspect and tunnels)"},
      // Types.
      {"key as an integer", "api_key = 5\n", p + "1: api_key must be a string, not an integer"},
      {"api_host as a boolean", "api_host = true\n", p + "1: api_host must be a string, not a boolean"},
      {"tunnel_host as an array", "tunnel_host = [\"a\"]\n",
       p + "1: tunnel_host must be a string, not an array"},
      {"inspect as a number", "inspect = 4040\n", p + "1: inspect must be a string, not an integer"},
      {"tunnels as a string", "tunnels = \"web\"\n", p + "1: tunnels must be a table, not a string"},
      {"tunnels as an array of tables", "[[tunnels]]\nproject = 1\n",
       p + "1: tunnels must be a table, not an array"},
      {"a tunnel that is no table", "[tunnels]\nweb = 1\n",
       p + "2: tunnel \"web\" must be a table, not an integer"},
      {"project as a string", "[tunnels.web]\nproject = \"1\"\n",
       p + "2: project in tunnel \"web\" must be an integer, not a string"},
      {"project as a float", "[tunnels.web]\nproject = 1.5\n",
       p + "2: project in tunnel \"web\" must be an integer, not a floating-point number"},
      {"local as a number", "[tunnels.web]\nproject = 1\nlocal = 3000\n",
       p + "3: local in tunnel \"web\" must be a string, not an integer"},
      {"local as a date", "[tunnels.web]\nproject = 1\nlocal = 2026-12-18\n",
       p + "3: local in tunnel \"web\" must be a string, not a date"},
      // Projects.
      {"project above the 32-bit range", "[tunnels.web]\nproject = 2147483648\n",
       p + "2: project = 2147483648 in tunnel \"web\": out of range (a signed 32-bit integer)"},
      {"project below the 32-bit range", "[tunnels.web]\nproject = -2147483649\n",
       p + "2: project = -2147483649 in tunnel \"web\": out of range (a signed 32-bit integer)"},
      {"project missing", "[tunnels.web]\nlocal = \"127.0.0.1:3000\"\n",
       p + "1: tunnel \"web\" has no project"},
      {"project missing in an inline table", "tunnels = { web = {} }\n",
       p + "1: tunnel \"web\" has no project"},
      {"one project in two tunnels", "[tunnels.web]\nproject = 1\n\n[tunnels.api]\nproject = 1\n",
       p + "5: tunnel \"api\" has project 1, as tunnel \"web\" has: one tunnel per project"},
      {"the second in the file's order is the one refused",
       "[tunnels.zeta]\nproject = 7\n[tunnels.alpha]\nproject = 7\n",
       p + "4: tunnel \"alpha\" has project 7, as tunnel \"zeta\" has: one tunnel per project"},
      // Names.
      {"name with a blank", "[tunnels.\"my web\"]\nproject = 1\n",
       p + "1: bad tunnel name \"my web\": use 1 to 32 of A-Z a-z 0-9 - _"},
      {"empty name", "[tunnels.\"\"]\nproject = 1\n",
       p + "1: bad tunnel name \"\": use 1 to 32 of A-Z a-z 0-9 - _"},
      {"name of 33 characters", "[tunnels." + std::string(33, 'a') + "]\nproject = 1\n",
       p + "1: bad tunnel name \"" + std::string(33, 'a') + "\": use 1 to 32 of A-Z a-z 0-9 - _"},
      {"name with a dot, quoted", "[tunnels.\"a.b\"]\nproject = 1\n",
       p + "1: bad tunnel name \"a.b\": use 1 to 32 of A-Z a-z 0-9 - _"},
      {"name with a control character", "[tunnels.\"a\\u001b\"]\nproject = 1\n",
       p + "1: bad tunnel name \"a\\x1b\": use 1 to 32 of A-Z a-z 0-9 - _"},
      // Values in the form of their environment variables.
      {"local without a port", "[tunnels.web]\nproject = 1\nlocal = \"localhost\"\n",
       p + "3: local = \"localhost\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"local as a port alone", "[tunnels.web]\nproject = 1\nlocal = \"3000\"\n",
       p + "3: local = \"3000\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"local without a host", "[tunnels.web]\nproject = 1\nlocal = \":3000\"\n",
       p + "3: local = \":3000\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"local with port 0", "[tunnels.web]\nproject = 1\nlocal = \"127.0.0.1:0\"\n",
       p + "3: local = \"127.0.0.1:0\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"local with a port too high", "[tunnels.web]\nproject = 1\nlocal = \"127.0.0.1:65536\"\n",
       p + "3: local = \"127.0.0.1:65536\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"local with a bare IPv6 address", "[tunnels.web]\nproject = 1\nlocal = \"::1:3000\"\n",
       p + "3: local = \"::1:3000\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"local as a URL", "[tunnels.web]\nproject = 1\nlocal = \"http://127.0.0.1:3000\"\n",
       p + "3: local = \"http://127.0.0.1:3000\" in tunnel \"web\": want host:port, such as 127.0.0.1:3000"},
      {"api_host as a URL", "api_host = \"https://api.example.com\"\n",
       p + "1: api_host = \"https://api.example.com\": want host or host:port, such as api.example.com:443"},
      {"api_host with a path", "api_host = \"api.example.com/v2\"\n",
       p + "1: api_host = \"api.example.com/v2\": want host or host:port, such as api.example.com:443"},
      {"api_host as a bare IPv6 address", "api_host = \"::1\"\n",
       p + "1: api_host = \"::1\": want host or host:port, such as api.example.com:443"},
      {"api_host empty", "api_host = \"\"\n",
       p + "1: api_host = \"\": want host or host:port, such as api.example.com:443"},
      {"tunnel_host of another scheme", "tunnel_host = \"http://tunnel.example.com\"\n",
       p + "1: tunnel_host = \"http://tunnel.example.com\": want host, host:port, tls://host or "
           "tls://host:port, "
           "such as tls://tunnel.example.com"},
      {"tunnel_host without a host", "tunnel_host = \"tls://\"\n",
       p + "1: tunnel_host = \"tls://\": want host, host:port, tls://host or tls://host:port, such as "
           "tls://tunnel.example.com"},
      {"tunnel_host with a bad port", "tunnel_host = \"tunnel.example.com:http\"\n",
       p + "1: tunnel_host = \"tunnel.example.com:http\": want host, host:port, tls://host or "
           "tls://host:port, "
           "such as tls://tunnel.example.com"},
      {"inspect on another address", "inspect = \"0.0.0.0:4040\"\n",
       p + "1: inspect = \"0.0.0.0:4040\": the inspector listens on a loopback address only (127.0.0.1, ::1 "
           "or "
           "localhost)"},
      {"inspect without a port", "inspect = \"127.0.0.1\"\n",
       p + "1: inspect = \"127.0.0.1\": want a loopback host:port, such as 127.0.0.1:4040"},
      {"inspect with a bad port", "inspect = \"127.0.0.1:70000\"\n",
       p + "1: inspect = \"127.0.0.1:70000\": invalid port"},
      // The key: refused without being shown.
      {"empty key", "api_key = \"\"\n", p + "1: api_key: the key is empty"},
      {"key with a control character", "api_key = \"secret\\u0007value\"\n",
       p + "1: api_key: the key holds a control character"},
      {"key with a line feed", "api_key = \"\"\"secret\nvalue\"\"\"\n",
       p + "1: api_key: the key holds a control character"},
      // TOML itself: the parser's words, its line.
      {"duplicate tunnel name", "[tunnels.web]\nproject = 1\n\n[tunnels.web]\nproject = 2\n",
       p + "4: Error while parsing table header: cannot redefine existing table 'tunnels.web'"},
      {"duplicate key", "api_key = \"a\"\napi_key = \"b\"\n",
       p + "2: Error while parsing key-value pair: cannot redefine existing string 'api_key'"},
      {"unterminated string", "api_host = \"api.example.com\n",
       p + "1: Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
           "prohibited"},
      {"syntax error on line 3", "api_host = \"a.example.com\"\n\n[tunnels.web\nproject = 1\n",
       p + "3: Error while parsing table header: expected ']', saw '\\n'"},
      {"value missing", "[tunnels.web]\nproject =\n", p + "2: Error while parsing key-value pair: expected value, saw '\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, error] = ParseConfigText(kPath, c.text);
    EXPECT_FALSE(file.has_value());
    EXPECT_EQ(error.Text(), c.error);
    EXPECT_EQ(error.Text().find('\n'), std::string::npos);
    EXPECT_EQ(error.Text().find("secret"), std::string::npos);
  }
}

TEST(ConfigText, AFileWithEveryKeyGivesEverySettingAndTheTunnelsInTheFilesOrder) {
  const std::string text =
      "# the account\n"
      "api_key = \"0123456789abcdefghij\"\n"
      "api_host = \"api.example.com:443\"\n"
      "tunnel_host = \"tls://tunnel.example.com\"\n"
      "inspect = \"127.0.0.1:4040\"\n"
      "\n"
      "[tunnels.web]\n"
      "project = 1\n"
      "local = \"127.0.0.1:3000\"\n"
      "\n"
      "[tunnels.api]\n"
      "project = 2\n"
      "local = \"[::1]:4000\"\n"
      "\n"
      "[tunnels.hooks]  # through the local forwarding proxy\n"
      "project = -2147483648\n"
      "\n"
      "[tunnels.Big_one-2]\n"
      "project = 2147483647\n"
      "local = \"localhost:8080\"\n";
  auto [file, error] = ParseConfigText(kPath, text);
  ASSERT_FALSE(error) << error.Text();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path, kPath);
  EXPECT_EQ(file->api_key, "0123456789abcdefghij");
  EXPECT_EQ(file->api_host, "api.example.com:443");
  EXPECT_EQ(file->tunnel_host, "tls://tunnel.example.com");
  EXPECT_EQ(file->inspect, "127.0.0.1:4040");
  ASSERT_EQ(file->tunnels.size(), 4u);
  const struct {
    std::string name;
    int32_t project;
    std::string local;
    int line;
  } want[] = {{"web", 1, "127.0.0.1:3000", 7},
              {"api", 2, "[::1]:4000", 11},
              {"hooks", -2147483648, "", 15},
              {"Big_one-2", 2147483647, "localhost:8080", 18}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(file->tunnels[i].name, want[i].name);
    EXPECT_EQ(file->tunnels[i].project, want[i].project);
    EXPECT_EQ(file->tunnels[i].local, want[i].local);
    EXPECT_EQ(file->tunnels[i].line, want[i].line);
  }
}

TEST(ConfigText, EveryKeyIsOptionalExceptATunnelsProject) {
  for (const std::string text : {"", "# nothing yet\n", "[tunnels]\n", "tunnels = {}\n"}) {
    SCOPED_TRACE(text);
    auto [file, error] = ParseConfigText(kPath, text);
    ASSERT_FALSE(error) << error.Text();
    EXPECT_FALSE(file->api_key || file->api_host || file->tunnel_host || file->inspect);
    EXPECT_FALSE(file->api_key_setting);
    EXPECT_TRUE(file->tunnels.empty());
  }
}

TEST(ConfigText, TunnelsWrittenInEveryTomlFormKeepTheirOrder) {
  const std::string text =
      "tunnels.zeta.project = 3\n"
      "tunnels.alpha = { project = 1, local = \"127.0.0.1:1\" }\n"
      "[tunnels.mid]\n"
      "local = \"127.0.0.1:2\"\n"
      "project = 0x10\n";
  auto [file, error] = ParseConfigText(kPath, text);
  ASSERT_FALSE(error) << error.Text();
  ASSERT_EQ(file->tunnels.size(), 3u);
  EXPECT_EQ(file->tunnels[0].name, "zeta");
  EXPECT_EQ(file->tunnels[0].project, 3);
  EXPECT_EQ(file->tunnels[0].local, "");
  EXPECT_EQ(file->tunnels[1].name, "alpha");
  EXPECT_EQ(file->tunnels[1].local, "127.0.0.1:1");
  EXPECT_EQ(file->tunnels[2].name, "mid");
  EXPECT_EQ(file->tunnels[2].project, 16);
}

TEST(ConfigText, GoodValuesInEachFormTheEnvironmentTakes) {
  const std::vector<std::string> good = {
      "api_host = \"api.example.com\"",
      "api_host = \"127.0.0.1:8443\"",
      "api_host = \"[::1]:8443\"",
      "api_host = \"[::1]\"",
      "tunnel_host = \"tunnel.example.com\"",
      "tunnel_host = \"127.0.0.1:8080\"",
      "tunnel_host = \"tls://127.0.0.1:8080\"",
      "tunnel_host = \"TLS://tunnel.example.com\"",
      "tunnel_host = \"tls://[::1]:9443\"",
      "tunnel_host = \"::1\"",
      "inspect = \"localhost:0\"",
      "inspect = \"[::1]:4040\"",
      "api_key = \"k\"",
      "api_key = 'a literal \\ key'",
      "api_key = \"ключ\"",
  };
  for (const auto& line : good) {
    SCOPED_TRACE(line);
    auto [file, error] = ParseConfigText(kPath, line + "\n");
    EXPECT_FALSE(error) << error.Text();
  }
}

// Where the api_key setting stands: from its key to the end of its value, whatever surrounds it.
TEST(ConfigText, TheKeySettingsPlaceIsFoundInEveryForm) {
  const struct {
    std::string text;
    std::string setting;
  } cases[] = {
      {"api_key = \"abc\"\n", "api_key = \"abc\""},
      {"# c\n  api_key   =   \"abc\"   # the key\n[tunnels]\n", "api_key   =   \"abc\""},
      {"# ключ\napi_key = \"ключ-é\"  # ü\n", "api_key = \"ключ-é\""},
      {"\"api_key\" = 'abc'\r\n", "\"api_key\" = 'abc'"},
      {"api_key = \"\"\"\nabc\\\n  def\"\"\"\ninspect = \"127.0.0.1:1\"\n",
       "api_key = \"\"\"\nabc\\\n  def\"\"\""},
      {"api_key=\"abc\"", "api_key=\"abc\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [file, error] = ParseConfigText(kPath, c.text);
    ASSERT_FALSE(error) << error.Text();
    ASSERT_TRUE(file->api_key_setting.has_value());
    const TextRange& range = *file->api_key_setting;
    ASSERT_LE(range.begin, range.end);
    ASSERT_LE(range.end, c.text.size());
    EXPECT_EQ(c.text.substr(range.begin, range.end - range.begin), c.setting);
  }
}

}  // namespace
}  // namespace pravellix::config
