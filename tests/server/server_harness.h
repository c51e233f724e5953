// Helpers for the reference service's tests: a server on a test-owned event loop with every port
// picked by the system, coroutine test bodies bounded in time, and small HTTP/TLS clients.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/server.h"

namespace pravellix::server::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A key long enough to travel as "JWT <key>".
inline const std::string kLongKey(70, 'k');

// Settings with ports 0 on 127.0.0.1, the certificate written into `dir`, and three projects:
// 1 (the demo project), 2 (subdomain "long", owned by kLongKey) and 3 (subdomain "other", key
// "other-key", target https://example.test:8443).
ServerSettings TestSettings(const std::string& dir);

// Runs `body` on `loop` until it completes; a body that outlives `limit` fails the test and is
// cancelled (support/run_bounded.h).
void RunBounded(net::io_context& loop, std::function<net::awaitable<void>()> body,
                std::chrono::seconds limit = std::chrono::seconds(30));

// "127.0.0.1:1234" -> endpoint.
tcp::endpoint ToEndpoint(const std::string& host_port);

// Connects a TCP socket (TCP_NODELAY set) to `address`.
net::awaitable<tcp::socket> Connect(const std::string& address);

// One plain HTTP exchange on a fresh connection; an empty response with result 0 on failure.
net::awaitable<http::response<http::string_body>> PlainRequest(const std::string& address,
                                                               http::request<http::string_body> request);

// A request with the usual head fields.
http::request<http::string_body> MakeRequest(http::verb method, const std::string& target,
                                             const std::string& host, std::string body = {});

// A server fixture on its own event loop.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(ServerSettings settings);
  ~ServerUnderTest();
  net::io_context& loop() { return loop_; }
  Server& server() { return *server_; }
  const BoundAddresses& addresses() const { return server_->addresses(); }
  std::string PublicHost(const std::string& subdomain) const;  // "demo.localhost:PORT"

 private:
  net::io_context loop_;
  std::unique_ptr<Server> server_;
};

}  // namespace pravellix::server::testing
