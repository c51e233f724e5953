// `pravellix up` with the real executables: several tunnels from one config file in one process,
// each answered by its own local service through the reference service; the key's sources in
// order; a file others can read refused; SIGHUP bringing the running tunnels in line with the file
// while requests are in flight on the others.
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "e2e_support.h"
#include "local_service.h"
#include "support/child_process.h"
#include "support/public_fetch.h"
#include "support/reference_service.h"

namespace pravellix {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FetchPublic;
using testing::LocalService;
using testing::PatternBytes;
using testing::PublicAnswer;
using testing::ReferenceService;
using testing::WaitUntil;
using testing::kClient;
using testing::kServer;

constexpr const char* kAccountKey = "account-key-0123456789";

// The lines of `text` that are not empty, without the colour reset that a coloured log line leaves
// at the start of the next one.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("\x1b[0m")) line.erase(0, 4);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class UpEndToEnd : public ::testing::Test {
 protected:
  // The reference service serves projects 1 to 5 under the subdomains below, all with the account's
  // key.
  void SetUp() override {
    dir_ = testing::TestFolder("pravellix-up");
    cert_ = (dir_ / "service-cert.pem").string();
    config_ = (dir_ / "config.toml").string();
    service_.extra_args = {"--tunnel-tls"};
    const std::map<int, std::string> subdomains = {{1, "web"}, {2, "api"}, {3, "hook"}, {4, "chg"}, {5, "other"}};
    for (const auto& [id, subdomain] : subdomains) {
      service_.extra_args.push_back("--project");
      service_.extra_args.push_back("id=" + std::to_string(id) + ",key=" + kAccountKey + ",identifier=" + subdomain +
                                    "-id,subdomain=" + subdomain);
    }
    ASSERT_TRUE(service_.Start(kServer, cert_, "")) << service_.process->Err();
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->Out().find(kAccountKey), std::string::npos);
      EXPECT_EQ(client_->Err().find(kAccountKey), std::string::npos);
    }
    client_.reset();
    service_.process.reset();
    std::filesystem::remove_all(dir_);
  }

  // The file's head: the key and the reference service's addresses, then `tunnels`.
  std::string FileWith(const std::string& tunnels, const std::string& key = kAccountKey) const {
    std::string text;
    if (!key.empty()) text += "api_key = \"" + key + "\"\n";
    text += "api_host = \"" + service_.api + "\"\n";
    text += "tunnel_host = \"tls://" + service_.tunnel + "\"\n\n" + tunnels;
    return text;
  }
  static std::string Tunnel(const std::string& name, int project, const LocalService* local) {
    std::string text = "[tunnels." + name + "]\nproject = " + std::to_string(project) + "\n";
    if (local != nullptr) text += "local = \"" + local->Address() + "\"\n";
    return text + "\n";
  }
  // Writes the config file (replacing it whole, as an editor that saves to a new file does).
  void WriteConfig(const std::string& text, mode_t mode = 0600) const {
    const std::string next = config_ + ".next";
    {
      std::ofstream out(next, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(::chmod(next.c_str(), mode), 0);
    std::filesystem::rename(next, config_);
  }
  std::vector<std::string> Env() const { return {"PRAVELLIX_CONFIG=" + config_, "SSL_CERT_FILE=" + cert_}; }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> words, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<ChildProcess>(argv, env);
  }

  // Waits until the tunnel `name` of the running `up` has connected (its prefixed state line).
  bool Connected(const std::string& name, std::chrono::seconds limit = 60s) {
    return client_->WaitForOutLine("^" + name + " \\| \\[" + name + "-id\\] ClientConnecting->ClientConnected$", limit)
        .has_value();
  }

  PublicAnswer Fetch(const std::string& subdomain, const std::string& target) const {
    const std::string port = service_.public_entry.substr(service_.public_entry.rfind(':') + 1);
    return FetchPublic(service_.public_entry, subdomain + ".localhost:" + port, http::verb::get, target);
  }

  std::string Output() const { return "stdout:\n" + client_->Out() + "\nstderr:\n" + client_->Err(); }

  std::filesystem::path dir_;
  std::string cert_, config_;
  ReferenceService service_;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(UpEndToEnd, EveryTunnelOfTheFileIsAnsweredByItsOwnServiceAndSaysWhichLinesAreItsOwn) {
  LocalService web, api, hook;
  // "gone" names a project the service does not know: its lookup fails, the others run on. (A line
  // after a coloured log line starts with that line's colour reset.)
  ASSERT_NO_FATAL_FAILURE(WriteConfig(
      FileWith(Tunnel("web", 1, &web) + Tunnel("api", 2, &api) + Tunnel("hook", 3, &hook) + Tunnel("gone", 99, &web))));
  client_ = Start({"up"});
  for (const std::string name : {"web", "api", "hook"}) ASSERT_TRUE(Connected(name)) << name << "\n" << Output();
  EXPECT_TRUE(client_->WaitForErrLine("^(\x1b\\[0m)?gone \\| [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} project not found$", 30s)) << Output();

  const std::vector<std::pair<std::string, LocalService*>> routes = {{"web", &web}, {"api", &api}, {"hook", &hook}};
  for (const auto& [subdomain, local] : routes) {
    const size_t before = local->Requests();
    PublicAnswer answer = Fetch(subdomain, "/hello");
    EXPECT_FALSE(answer.error) << subdomain << ": " << answer.error.message();
    EXPECT_EQ(answer.status, 200) << subdomain;
    EXPECT_EQ(answer.body, "hello world") << subdomain;
    EXPECT_EQ(local->Requests(), before + 1) << subdomain << " reached another tunnel's service";
  }

  client_->Signal(SIGTERM);
  EXPECT_EQ(client_->Wait(30s), 0) << Output();
  // Every line belongs to one tunnel and says so; each tunnel printed its subdomain first.
  for (const std::string& line : LinesOf(client_->Out())) {
    EXPECT_TRUE(line.starts_with("web | ") || line.starts_with("api | ") || line.starts_with("hook | ")) << line;
  }
  for (const auto& [subdomain, local] : routes) {
    EXPECT_NE(client_->Out().find(subdomain + " | " + subdomain + "\n"), std::string::npos) << Output();
  }
  for (const std::string& line : LinesOf(client_->Err())) {
    EXPECT_TRUE(line.starts_with("web | ") || line.starts_with("api | ") || line.starts_with("hook | ") ||
                line.starts_with("gone | "))
        << line;
  }
}

TEST_F(UpEndToEnd, NamedTunnelsOnlyAndAnUnknownNameStartsNothing) {
  LocalService web, api;
  ASSERT_NO_FATAL_FAILURE(WriteConfig(FileWith(Tunnel("web", 1, &web) + Tunnel("api", 2, &api))));
  client_ = Start({"up", "api"});
  ASSERT_TRUE(Connected("api")) << Output();
  EXPECT_EQ(client_->Out().find("web | "), std::string::npos) << Output();
  client_->Signal(SIGINT);
  EXPECT_EQ(client_->Wait(30s), 0) << Output();

  client_ = Start({"up", "api", "nope"});
  EXPECT_EQ(client_->Wait(30s), 2);
  EXPECT_EQ(client_->Err(), config_ + ": no tunnel named \"nope\"\n");
  EXPECT_EQ(client_->Out(), "");
}

// The key's sources in order: -api-key, PRAVELLIX_API_KEY, the file, the built-in default. Only
// the account's key opens the service's projects, so a tunnel that connects used it.
struct KeySources {
  const char* name;
  const char* option;       // nullptr: not given
  const char* environment;  // nullptr: not set
  const char* file;         // "": no api_key in the file
  bool connects;
};

class KeyOrder : public UpEndToEnd, public ::testing::WithParamInterface<KeySources> {};

TEST_P(KeyOrder, TheFirstSourceThatGivesAKeyIsUsed) {
  const KeySources& row = GetParam();
  LocalService web;
  ASSERT_NO_FATAL_FAILURE(WriteConfig(FileWith(Tunnel("web", 1, &web), row.file)));
  std::vector<std::string> words;
  if (row.option != nullptr) words = {"-api-key", row.option};
  words.insert(words.end(), {"-project", "1", "tunnel", web.Address()});
  std::vector<std::string> env;
  if (row.environment != nullptr) env.push_back(std::string("PRAVELLIX_API_KEY=") + row.environment);
  client_ = Start(words, env);
  if (row.connects) {
    EXPECT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << Output();
    client_->Signal(SIGTERM);
    EXPECT_EQ(client_->Wait(30s), 0) << Output();
  } else {
    EXPECT_EQ(client_->Wait(60s), 1) << Output();
    EXPECT_EQ(client_->Out(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyOrder,
    ::testing::Values(KeySources{"OptionBeforeEnvironmentAndFile", kAccountKey, "wrong", "wrong", true},
                      KeySources{"OptionWrongLosesToNothing", "wrong", kAccountKey, kAccountKey, false},
                      KeySources{"EnvironmentBeforeFile", nullptr, kAccountKey, "wrong", true},
                      KeySources{"EnvironmentWrongLosesToNothing", nullptr, "wrong", kAccountKey, false},
                      KeySources{"EmptyEnvironmentCountsAsUnset", nullptr, "", kAccountKey, true},
                      KeySources{"FileBeforeDefault", nullptr, nullptr, kAccountKey, true},
                      KeySources{"DefaultWhenNothingGivesOne", nullptr, nullptr, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpEndToEnd, AFileOthersCanReadIsRefusedAndNothingStarts) {
  LocalService web;
  ASSERT_NO_FATAL_FAILURE(WriteConfig(FileWith(Tunnel("web", 1, &web)), 0644));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"up"}, std::vector<std::string>{"-project", "1", "tunnel", web.Address()}}) {
    client_ = Start(words);
    EXPECT_EQ(client_->Wait(30s), 2) << words.back();
    const std::vector<std::string> lines = LinesOf(client_->Err());
    ASSERT_EQ(lines.size(), 1u) << client_->Err();
    EXPECT_TRUE(lines[0].starts_with(config_ + ": ")) << lines[0];
    EXPECT_NE(lines[0].find("chmod 600"), std::string::npos) << lines[0];
    EXPECT_EQ(client_->Out(), "");
  }
  EXPECT_EQ(service_.process->Err().find("registration update"), std::string::npos);
}

// SIGHUP with a request in flight on a tunnel the new file leaves as it is: that tunnel is not
// touched and the request is answered whole; the removed tunnel closes, the added one starts, the
// changed one restarts towards its new local service; a broken file afterwards changes nothing.
TEST_F(UpEndToEnd, ReloadAddsRemovesAndRestartsWithoutCuttingTheOthers) {
  LocalService web, api, hook, chg_before, chg_after;
  ASSERT_NO_FATAL_FAILURE(
      WriteConfig(FileWith(Tunnel("web", 1, &web) + Tunnel("api", 2, &api) + Tunnel("chg", 4, &chg_before))));
  client_ = Start({"up"});
  for (const std::string name : {"web", "api", "chg"}) ASSERT_TRUE(Connected(name)) << name << "\n" << Output();

  const size_t before = web.Requests();
  auto in_flight = std::async(std::launch::async, [&] { return Fetch("web", "/slow/3000"); });
  ASSERT_TRUE(WaitUntil([&] { return web.Requests() > before; }, 30s)) << Output();

  ASSERT_NO_FATAL_FAILURE(
      WriteConfig(FileWith(Tunnel("web", 1, &web) + Tunnel("chg", 4, &chg_after) + Tunnel("hook", 3, &hook))));
  client_->Signal(SIGHUP);
  ASSERT_TRUE(client_->WaitForErrLine("Reloaded ", 60s)) << Output();
  EXPECT_NE(client_->Err().find(": 1 started, 1 stopped, 1 restarted, 1 unchanged\n"), std::string::npos) << Output();
  ASSERT_TRUE(Connected("hook")) << Output();

  ASSERT_EQ(in_flight.wait_for(30s), std::future_status::ready);
  PublicAnswer slow = in_flight.get();
  EXPECT_FALSE(slow.error) << slow.error.message();
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == PatternBytes(testing::kSlowAnswerSize)) << "the request in flight was cut";
  EXPECT_EQ(Occurrences(client_->Out(), "web | [web-id] ClientConnecting->ClientConnected"), 1u) << "web was restarted";

  // The restarted tunnel connects again, now towards its new service.
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(client_->Out(), "chg | [chg-id] ClientConnecting->ClientConnected") == 2; },
                        60s))
      << Output();
  const size_t chg_before_requests = chg_before.Requests();
  EXPECT_EQ(Fetch("chg", "/hello").status, 200);
  EXPECT_EQ(chg_after.Requests(), 1u);
  EXPECT_EQ(chg_before.Requests(), chg_before_requests);
  EXPECT_EQ(Fetch("hook", "/hello").status, 200);
  EXPECT_EQ(hook.Requests(), 1u);
  // The removed tunnel is gone from the service: its subdomain has no tunnel to go to.
  ASSERT_TRUE(WaitUntil([&] { return Fetch("api", "/hello").status != 200; }, 30s));

  // A broken file: one line says why, everything runs on.
  ASSERT_NO_FATAL_FAILURE(WriteConfig(FileWith(Tunnel("web", 1, &web)) + "[tunnels.web]\nproject = 7\n"));
  client_->Signal(SIGHUP);
  EXPECT_TRUE(client_->WaitForErrLine(config_ + ":[0-9]+: .*; keeping the running tunnels$", 30s)) << Output();
  EXPECT_EQ(Fetch("web", "/hello").status, 200);
  EXPECT_EQ(Fetch("hook", "/hello").status, 200);

  client_->Signal(SIGTERM);
  EXPECT_EQ(client_->Wait(30s), 0) << Output();
}

}  // namespace
}  // namespace pravellix
