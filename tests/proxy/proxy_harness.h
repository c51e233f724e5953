// Test fixtures for the forwarding proxy: proxies on an event loop thread with their log entries
// captured, a blocking client with time limits, targets scripted per connection, and a watchdog
// that ends a hung test.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pravellix::proxy::testing {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The length of the date and time that start every log entry ("2026/01/02 03:04:05 ").
inline constexpr size_t kPrefixSize = std::string_view("2026/01/02 03:04:05 ").size();

// Aborts the test program when a test runs longer than `limit`, naming the test, so that a hang
// shows up as a failure with a cause instead of a ctest time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Proxies started with GenerateProxyServer on one event loop that runs on its own thread.
class ProxyHarness {
 public:
  ProxyHarness();
  ~ProxyHarness();

  // Starts one more proxy (serving at most `max_connections` at once; 0: the product's bound);
  // returns its port (the test fails when starting fails).
  std::uint16_t StartProxy(size_t max_connections = 0);
  const std::string& Address() const { return address_; }  // of the last proxy started

  // Log entries so far, each a whole line as the logger wrote it.
  std::vector<std::string> LogEntries();
  // Waits until at least `count` entries exist (or a few seconds passed).
  std::vector<std::string> WaitForLogEntries(size_t count);

  boost::asio::io_context& Loop() { return loop_; }

 private:
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::string address_;
};

// Who opens a connection to the proxy: the tunnel's forwarding (from a port recorded as the proxy's
// caller; the record lasts until ForgetCallerRecords, the harness's end), or anybody else.
enum class Caller { kForwarding, kForeign };

// A connected client socket with send and receive time limits, so a blocking read cannot hang.
tcp::socket ConnectWithLimits(boost::asio::io_context& io, std::uint16_t port,
                              std::chrono::seconds limit = std::chrono::seconds(30),
                              Caller caller = Caller::kForwarding);

void ForgetCallerRecords();

// Sends `request` to the proxy on `port` over a fresh connection and reads the whole answer.
// For HEAD requests the answer has no body.
http::response<http::string_body> Fetch(std::uint16_t port, http::request<http::string_body> request);

// Sends raw bytes and returns everything received until the peer closes (or time runs out).
std::string RawExchange(std::uint16_t port, const std::string& bytes, Caller caller = Caller::kForwarding);

// A request to the proxy for `target` on `host_port` over "http", with the forwarding headers set.
http::request<http::string_body> ForwardedRequest(http::verb method, const std::string& target,
                                                  const std::string& host_port,
                                                  const std::string& scheme = "http");

// A TCP target on 127.0.0.1 whose every connection is handed to `script` on a thread of its own.
// Sockets carry time limits; the destructor shuts every connection and joins the threads.
class ScriptedTarget {
 public:
  using Script = std::function<void(tcp::socket& connection)>;
  explicit ScriptedTarget(Script script);
  ~ScriptedTarget();

  std::uint16_t Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void AcceptLoop();

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_thread_;
};

// Reads one request head and body from `connection` (Beast parser); empty method on failure.
http::request<http::string_body> ReadRequest(tcp::socket& connection);

// Writes all of `bytes`; false on failure.
bool WriteRaw(tcp::socket& connection, const std::string& bytes);

// Peak resident memory of this process so far, in KiB (VmHWM).
long PeakRssKib();

// Gzip-compresses `text` (one member).
std::string Gzip(const std::string& text);

}  // namespace pravellix::proxy::testing
