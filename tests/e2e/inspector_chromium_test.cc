// The inspector's page in a real browser: headless Chromium opens it, an exchange appears live
// after a request through the tunnel, its detail view opens, its replay shows the new answer, and
// its search finds a header field through the server without fetching exchanges in full, and its
// rows name their tunnel, which the tunnel filter chooses by.
// The browser is driven over its DevTools protocol; a screenshot of the page is left in the test's
// output folder.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "local_service.h"
#include "support/child_process.h"
#include "support/public_fetch.h"
#include "support/reference_service.h"

namespace pravellix {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::LocalService;
using testing::ReferenceService;

using testing::kApiKey;
using testing::kClient;
using testing::kServer;

std::string FindChromium() {
  for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// The folder this test leaves its screenshot in.
fs::path OutputFolder() {
  const char* given = std::getenv("PRAVELLIX_TEST_OUTPUT");
  fs::path folder = given ? fs::path(given) : fs::path(PRAVELLIX_BINARY_DIR) / "test-output" / "inspector";
  fs::create_directories(folder);
  return folder;
}

// One GET through the service's public entry with a header field of the test's choosing.
int FetchPublicWithField(const std::string& entry, const std::string& host, const std::string& target,
                         const std::string& name, const std::string& value) {
  net::io_context io;
  beast::tcp_stream stream(io);
  const size_t colon = entry.rfind(':');
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address(entry.substr(0, colon)),
                                        static_cast<uint16_t>(std::stoi(entry.substr(colon + 1)))));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host);
  request.set(name, value);
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response.result_int();
}

// A small DevTools protocol client: one page, commands answered in order.
class DevTools {
 public:
  bool Connect(uint16_t port, std::string& why) {
    try {
      // The page target's WebSocket address, from the browser's list of targets.
      std::string ws_url;
      for (int attempt = 0; attempt < 100 && ws_url.empty(); ++attempt) {
        beast::tcp_stream stream(io_);
        stream.expires_after(5s);
        stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> request(http::verb::get, "/json/list", 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        const json::value targets = json::parse(response.body());
        for (const auto& target : targets.as_array()) {
          if (target.at("type") == "page")
            ws_url = json::value_to<std::string>(target.at("webSocketDebuggerUrl"));
        }
        if (ws_url.empty()) std::this_thread::sleep_for(100ms);
      }
      std::smatch match;
      if (!std::regex_match(ws_url, match, std::regex("ws://([^/]+)(/.*)"))) {
        why = "no page target: " + ws_url;
        return false;
      }
      net::connect(ws_.next_layer(),
                   std::vector{net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port)});
      ws_.handshake(match[1].str(), match[2].str());
      return true;
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
  }

  json::value Call(const std::string& method, json::object params = {}) {
    const int id = ++last_id_;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    ws_.write(net::buffer(json::serialize(message)));
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      json::value reply = json::parse(beast::buffers_to_string(buffer.data()));
      if (reply.is_object() && reply.as_object().contains("id") && reply.at("id") == id) return reply;
    }
  }

  // The value of a JavaScript expression (promises awaited).
  json::value Evaluate(const std::string& expression) {
    json::value reply = Call("Runtime.evaluate",
                             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    const json::object& result = reply.at("result").as_object();
    if (result.contains("exceptionDetails")) return nullptr;
    const json::object& value = result.at("result").as_object();
    return value.contains("value") ? value.at("value") : json::value(nullptr);
  }

  // Polls `expression` until it is true, for at most `limit`.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      json::value v = Evaluate(expression);
      if (v.is_bool() && v.as_bool()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_{io_};
  int last_id_ = 0;
};

TEST(InspectorPage, ShowsAnExchangeLiveOpensItAndReplaysIt) {
  const std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty())
      << "Chromium is not installed: scripts/install-deps.sh installs Debian's chromium";
  const fs::path dir = testing::TestFolder("pravellix-inspect-page");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  LocalService local;
  ReferenceService service;
  const std::string cert = (dir / "service-cert.pem").string();
  ASSERT_TRUE(service.Start(kServer, cert, "http://" + local.Address())) << service.process->Err();
  ChildProcess client({kClient, "-api-key", kApiKey, "-project", "1", "tunnel", local.Address()},
                      {"PRAVELLIX_API_HOST=" + service.api, "PRAVELLIX_TUNNEL_HOST=" + service.tunnel,
                       "SSL_CERT_FILE=" + cert, "PRAVELLIX_INSPECT=127.0.0.1:0"});
  auto line = client.WaitForErrLine("Inspecting tunnel traffic at http://127\\.0\\.0\\.1:[0-9]+/", 60s);
  ASSERT_TRUE(line) << client.Err();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*line, match, std::regex("(http://[0-9.:]+/)")));
  const std::string url = match[1];
  ASSERT_TRUE(client.WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << client.Out();

  // The browser listens for DevTools on a port of its choosing and writes it into its profile.
  const fs::path profile = dir / "profile";
  fs::create_directories(profile);
  ChildProcess browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--no-default-browser-check", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--window-size=1280,800",
                        "--remote-debugging-port=0", "--user-data-dir=" + profile.string(), url},
                       {"HOME=" + dir.string()});
  struct StopBrowser {
    ChildProcess& browser;
    ~StopBrowser() {
      browser.Signal(SIGTERM);  // an orderly end takes the browser's helper processes along
      browser.Wait(10s);
    }
  } stop_browser{browser};
  uint16_t devtools_port = 0;
  for (int i = 0; i < 300 && devtools_port == 0; ++i) {
    std::ifstream file(profile / "DevToolsActivePort");
    int port = 0;
    if (file >> port) devtools_port = static_cast<uint16_t>(port);
    if (devtools_port == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(devtools_port, 0) << browser.Err();
  DevTools page;
  std::string why;
  ASSERT_TRUE(page.Connect(devtools_port, why)) << why << "\n" << browser.Err();

  ASSERT_TRUE(page.WaitFor("document.getElementById('feed-state')?.textContent === 'live'", 30s));
  ASSERT_TRUE(page.WaitFor("document.getElementById('tunnel-state').textContent === 'ClientConnected'", 30s));
  EXPECT_EQ(page.Evaluate("document.querySelectorAll('#list tbody tr').length"), 0);

  // A request through the tunnel appears without reloading the page.
  auto answer = testing::FetchPublic(service.public_entry, service.PublicHost(), http::verb::post, "/echo",
                                     "{\"hello\":\"inspector\",\"n\":[1,2,3]}");
  ASSERT_FALSE(answer.error) << answer.error.message();
  ASSERT_TRUE(page.WaitFor(
      "[...document.querySelectorAll('#list tbody tr')].some(r => r.textContent.includes('/echo') && "
      "r.textContent.includes('200'))",
      30s));

  // Its detail view: headers and the pretty-printed JSON body.
  page.Evaluate("document.querySelector('#list tbody tr').click()");
  ASSERT_TRUE(page.WaitFor(
      "!!document.getElementById('replay') && !document.getElementById('replay').disabled", 30s));
  EXPECT_EQ(page.Evaluate("document.querySelector('#detail-pane pre.body').textContent.includes('\"hello\": "
                          "\"inspector\"')"),
            true);

  // The replay reaches the local service and its answer shows next to the old one.
  const size_t before = local.Requests();
  page.Evaluate("document.getElementById('replay').click()");
  ASSERT_TRUE(
      page.WaitFor("!!document.getElementById('replay-result') && "
                   "document.getElementById('replay-result').textContent.includes('200')",
                   30s));
  EXPECT_EQ(local.Requests(), before + 1);

  // The search finds a header field's value: the server searches, and no exchange is fetched in
  // full but the one whose detail was opened.
  ASSERT_EQ(
      FetchPublicWithField(service.public_entry, service.PublicHost(), "/hello", "X-Trace", "needle-5150"),
      200);
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#list tbody tr').length === 2", 30s));
  page.Evaluate(
      "(() => { const box = document.getElementById('filter-text'); box.value = 'NEEDLE-5150'; "
      "box.dispatchEvent(new Event('input')); })()");
  ASSERT_TRUE(
      page.WaitFor("document.querySelectorAll('#list tbody tr').length === 1 && "
                   "document.querySelector('#list tbody tr').textContent.includes('/hello')",
                   30s));
  const std::string fetched =
      "performance.getEntriesByType('resource').map(e => new URL(e.name)).map(u => u.pathname + u.search)";
  EXPECT_EQ(page.Evaluate(fetched + ".some(p => p === '/api/exchanges?search=needle-5150')"), true);
  EXPECT_EQ(page.Evaluate(fetched + ".filter(p => /^\\/api\\/exchanges\\/\\d+$/.test(p))"
                                    ".every(p => p === '/api/exchanges/' + selected)"),
            true);
  page.Evaluate(
      "(() => { const box = document.getElementById('filter-text'); box.value = ''; "
      "box.dispatchEvent(new Event('input')); })()");
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#list tbody tr').length === 2", 30s));

  // Each row and the detail name the exchange's tunnel (the command's one tunnel is "default");
  // the tunnel filter offers the running tunnels and shows the rows of the one chosen only.
  EXPECT_EQ(page.Evaluate("[...document.querySelectorAll('#list tbody tr')]"
                          ".every(r => r.children[1].textContent === 'default')"),
            true);
  EXPECT_EQ(page.Evaluate("document.querySelector('#detail-pane .meta').textContent.includes('Tunneldefault')"),
            true);
  EXPECT_EQ(page.Evaluate("[...document.getElementById('filter-tunnel').options].map(o => o.value).join()"),
            ",default");
  const auto choose = [&](const std::string& tunnel) {
    page.Evaluate("(() => { const s = document.getElementById('filter-tunnel'); if (![...s.options].some(o => "
                  "o.value === '" + tunnel + "')) s.add(new Option('" + tunnel + "', '" + tunnel +
                  "')); s.value = '" + tunnel + "'; s.dispatchEvent(new Event('change')); })()");
  };
  choose("default");
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#list tbody tr').length === 2", 30s));
  choose("other");  // a tunnel without exchanges
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#list tbody tr').length === 0", 30s));
  choose("");
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#list tbody tr').length === 2", 30s));

  // The screenshot shows the replayed answer beside the recorded one.
  page.Call("Emulation.setDeviceMetricsOverride",
            {{"width", 1280}, {"height", 860}, {"deviceScaleFactor", 1}, {"mobile", false}});
  page.Evaluate("document.getElementById('replay-result').scrollIntoView({block: 'start'})");
  json::value shot = page.Call("Page.captureScreenshot", {{"format", "png"}});
  const std::string data = json::value_to<std::string>(shot.at("result").at("data"));
  std::string png(beast::detail::base64::decoded_size(data.size()), '\0');
  auto [written, read] = beast::detail::base64::decode(png.data(), data.data(), data.size());
  png.resize(written);
  const fs::path out = OutputFolder() / "inspector-page.png";
  std::ofstream(out, std::ios::binary | std::ios::trunc) << png;
  EXPECT_GT(fs::file_size(out), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace pravellix
