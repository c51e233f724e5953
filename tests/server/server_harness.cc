/*
 * Supplies what the server tests share: scratch directories, loopback settings, coroutine HTTP
 * clients and a server fixture. A test makes a TempDir, passes its path to TestSettings and hands
 * the result to ServerUnderTest, which starts the server on a loop it owns. Client coroutines run
 * on that same loop through RunBounded, so a blocking call in one would stall the server too.
 */
#include "server_harness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "server/host_port.h"
#include "support/run_bounded.h"

namespace pravellix::server::testing {
namespace beast = boost::beast;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pravellix-server-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // The overload with an error code reports failure without throwing, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerSettings TestSettings(const std::string& dir) {
  ServerSettings settings;
  settings.api_listen = "127.0.0.1:0";
  settings.tunnel_listen = "127.0.0.1:0";
  settings.public_listen = "127.0.0.1:0";
  settings.cert_out = dir + "/cert.pem";
  settings.projects.push_back(DemoProject());
  Project long_key;
  long_key.id = 2;
  long_key.identifier = "long-identifier";
  long_key.subdomain = "long";
  long_key.keys = {kLongKey};
  settings.projects.push_back(long_key);
  Project other;
  other.id = 3;
  other.identifier = "other-identifier";
  other.subdomain = "other";
  other.keys = {"other-key"};
  other.target = {"https", "example.test", 8443};
  settings.projects.push_back(other);
  return settings;
}

void RunBounded(net::io_context& loop, std::function<net::awaitable<void>()> body,
                std::chrono::seconds limit) {
  // The name is qualified in full because the plain one would find this function again.
  pravellix::testing::RunBounded(loop, body, limit);
}

tcp::endpoint ToEndpoint(const std::string& host_port) {
  auto [hp, err] = ParseHostPort(host_port);
  // Only numeric hosts work here: make_address throws on a name such as "localhost".
  return tcp::endpoint(net::ip::make_address(hp.host), static_cast<unsigned short>(hp.port));
}

net::awaitable<tcp::socket> Connect(const std::string& address) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [ec] = co_await socket.async_connect(ToEndpoint(address), net::as_tuple(net::use_awaitable));
  // EXPECT rather than ASSERT, since ASSERT uses a plain return, which a coroutine may not
  // contain. After a failure the caller gets an unconnected socket.
  EXPECT_FALSE(ec) << "connect to " << address << ": " << ec.message();
  if (!ec) socket.set_option(tcp::no_delay(true));
  co_return socket;
}

http::request<http::string_body> MakeRequest(http::verb method, const std::string& target,
                                             const std::string& host, std::string body) {
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, host);
  request.body() = std::move(body);
  // Runs after the body is set because it derives Content-Length from it. A GET without a body
  // skips it; an empty POST gets a length of 0.
  if (method != http::verb::get || !request.body().empty()) request.prepare_payload();
  return request;
}

net::awaitable<http::response<http::string_body>> PlainRequest(const std::string& address,
                                                               http::request<http::string_body> request) {
  beast::tcp_stream stream(co_await Connect(address));
  stream.expires_after(std::chrono::seconds(20));
  http::response<http::string_body> response;
  auto [wec, wn] = co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  if (wec) co_return response;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit, past which a large answer would fail the read.
  parser.body_limit(64 * 1024 * 1024);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (rec) co_return response;
  co_return parser.release();
}

ServerUnderTest::ServerUnderTest(ServerSettings settings)
    : server_(std::make_unique<Server>(loop_.get_executor(), std::move(settings))) {
  Error err = server_->Start();
  if (err) ADD_FAILURE() << "server start: " << err.Text();
}

ServerUnderTest::~ServerUnderTest() {
  server_->Stop();
  // A loop that ran out of work stays stopped, and run_for would return at once without this. The
  // short run lets handlers ended by Stop finish while the server still exists.
  loop_.restart();
  loop_.run_for(std::chrono::milliseconds(100));
  server_.reset();
}

std::string ServerUnderTest::PublicHost(const std::string& subdomain) const {
  std::string address = addresses().public_entry;
  return subdomain + ".localhost" + address.substr(address.rfind(':'));
}

}  // namespace pravellix::server::testing
