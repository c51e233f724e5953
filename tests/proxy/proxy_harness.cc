/*
 * Runs proxies and scripted targets inside the test process and gives tests blocking helpers to
 * talk to them. A client helper connects to the proxy's port, the proxy reaches a target named in
 * the forwarding headers, and the target's script answers on a thread of its own. Log lines come
 * back through a sink into a list under a mutex, where tests read or wait for them. Caller records
 * live in a list shared by the whole process, which the harness clears once its loop thread has
 * ended. Destructors stop the blocking work first and join the threads after.
 */
#include "proxy_harness.h"

#include "common/proxy_callers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "proxy/proxy_server.h"

namespace pravellix::proxy::testing {

namespace net = boost::asio;
namespace beast = boost::beast;

Watchdog::Watchdog(std::chrono::seconds limit) {
  // Looked up on the test's own thread and copied into the lambda, so the watchdog thread needs no
  // gtest state. Outside a running test the pointer is null and the name becomes "?".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "?";
  thread_ = std::thread([this, limit, name] {
    std::unique_lock lock(mutex_);
    // The predicate covers a destructor that finishes before this wait begins: done_ is already
    // true, so the wait returns at once although the notification was missed.
    if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: %s ran longer than %llds\n", name.c_str(),
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    // Setting done_ under the mutex keeps the change from falling between the waiter's check and
    // its sleep, where the notification would be lost and join() would last until the limit aborts
    // the program.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

ProxyHarness::ProxyHarness() {
  // The work guard keeps run() from returning while the loop has nothing to do, as is the case
  // before the first StartProxy.
  work_.emplace(loop_.get_executor());
  thread_ = std::thread([this] { loop_.run(); });
}

ProxyHarness::~ProxyHarness() {
  work_.reset();
  // stop() makes run() return even with connections still open; handlers that have not run are
  // left behind. The join must come before the members go, since the sink uses mutex_ and entries_
  // from handlers.
  loop_.stop();
  thread_.join();
  ForgetCallerRecords();
}

std::uint16_t ProxyHarness::StartProxy(size_t max_connections) {
  LogSink sink = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    // Stores a copy, as the string_view is only a view of the logger's text.
    entries_.emplace_back(line);
    changed_.notify_all();
  };
  auto [address, err] = GenerateProxyServer(loop_.get_executor(), sink, max_connections);
  EXPECT_FALSE(err) << err.Text();
  address_ = address;
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

std::vector<std::string> ProxyHarness::LogEntries() {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> ProxyHarness::WaitForLogEntries(size_t count) {
  std::unique_lock lock(mutex_);
  // The result of the wait is ignored, so after ten seconds the caller may get fewer than `count`
  // entries and must check the size before indexing.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= count; });
  return entries_;
}

namespace {

void SetLimits(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

namespace {

// Records of the test's own connections to its proxies, kept until the harness ends (the proxy may
// accept a connection only after the test has long finished with it).
std::mutex caller_records_mutex;
std::vector<ProxyCallers::Record> caller_records;

void KeepCallerRecord(ProxyCallers::Record record) {
  std::lock_guard lock(caller_records_mutex);
  caller_records.push_back(std::move(record));
}

}  // namespace

void ForgetCallerRecords() {
  // Clears the records of every harness in the process, so one harness must not end while another
  // still relies on its own.
  std::lock_guard lock(caller_records_mutex);
  caller_records.clear();
}

tcp::socket ConnectWithLimits(net::io_context& io, std::uint16_t port, std::chrono::seconds limit,
                              Caller caller) {
  tcp::socket socket(io);
  const tcp::endpoint proxy(net::ip::make_address("127.0.0.1"), port);
  boost::system::error_code ec;
  if (caller == Caller::kForwarding) {
    // The test stands in for the tunnel's forwarding, the proxy's only caller.
    auto [record, prepare_ec] = ProxyCallers::Prepare(socket, proxy);
    EXPECT_FALSE(prepare_ec) << prepare_ec.message();
    // Recorded before connect(), because the proxy can accept the connection as soon as connect()
    // succeeds. A foreign caller skips this step, and connect() then opens the socket itself.
    KeepCallerRecord(std::move(record));
  }
  socket.connect(proxy, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (!ec) {
    socket.set_option(tcp::no_delay(true), ec);
    SetLimits(socket.native_handle(), limit);
  }
  return socket;
}

http::response<http::string_body> Fetch(std::uint16_t port, http::request<http::string_body> request) {
  net::io_context io;
  tcp::socket socket = ConnectWithLimits(io, port);
  request.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, request, ec);
  EXPECT_FALSE(ec) << "writing the request: " << ec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may carry a Content-Length without a body; unless told to skip it, the
  // parser would wait for bytes that never come.
  if (request.method() == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser, ec);
  EXPECT_FALSE(ec) << "reading the answer: " << ec.message();
  return parser.release();
}

std::string RawExchange(std::uint16_t port, const std::string& bytes, Caller caller) {
  net::io_context io;
  tcp::socket socket = ConnectWithLimits(io, port, std::chrono::seconds(10), caller);
  boost::system::error_code ec;
  net::write(socket, net::buffer(bytes), ec);
  std::string received;
  char piece[4096];
  for (;;) {
    // End of stream arrives as an error and ends the loop, so the bytes sent must lead the proxy
    // to close the connection. A write error is overwritten here, which still lets an early answer
    // be collected.
    size_t n = socket.read_some(net::buffer(piece), ec);
    received.append(piece, n);
    if (ec) break;
  }
  return received;
}

http::request<http::string_body> ForwardedRequest(http::verb method, const std::string& target,
                                                  const std::string& host_port, const std::string& scheme) {
  http::request<http::string_body> request(method, target, 11);
  // Host differs from the target on purpose: the address to reach travels in X-Forwarded-Host.
  request.set(http::field::host, "public.example");
  request.set("X-Forwarded-Host", host_port);
  request.set("X-Forwarded-Proto", scheme);
  return request;
}

ScriptedTarget::ScriptedTarget(Script script) : script_(std::move(script)), acceptor_(io_) {
  // Port 0 lets the system pick a free port, read back below. Listening starts before the thread
  // does, so clients can connect once the constructor returns.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { AcceptLoop(); });
}

void ScriptedTarget::AcceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket connection(io_);
    acceptor_.accept(connection, ec);
    if (ec) return;
    connection.set_option(tcp::no_delay(true), ec);
    SetLimits(connection.native_handle(), std::chrono::seconds(60));
    // Held until the descriptor and its worker are both stored, so the destructor sees both or
    // neither.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(connection.native_handle());
    workers_.emplace_back([this, c = std::move(connection)]() mutable {
      script_(c);
      boost::system::error_code ignored;
      c.shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard inner(mutex_);
      // The descriptor leaves the list before `c` is destroyed and closes it; otherwise the
      // destructor could shut down an unrelated descriptor that reused the number.
      std::erase(open_fds_, c.native_handle());
    });
  }
}

ScriptedTarget::~ScriptedTarget() {
  // shutdown(2) wakes blocked accept/read calls in the other threads without racing on the
  // socket objects themselves.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Once the acceptor thread has ended, no worker or descriptor can be added, so the lists taken
  // below are complete.
  acceptor_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker needs mutex_ to remove its descriptor before it
  // can finish. Scripts must return when a read or write fails, or this join blocks.
  for (auto& worker : workers) worker.join();
}

http::request<http::string_body> ReadRequest(tcp::socket& connection) {
  // The buffer lasts for one call, so bytes read past the end of this request are dropped with it.
  // Trailer fields end up among the ordinary fields of the returned request.
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  http::read(connection, buffer, parser, ec);
  if (ec) return {};
  return parser.release();
}

bool WriteRaw(tcp::socket& connection, const std::string& bytes) {
  boost::system::error_code ec;
  net::write(connection, net::buffer(bytes), ec);
  return !ec;
}

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmHWM:"; strtol passes over the blanks and stops at the unit,
    // so "VmHWM:  5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case so that a single deflate call with Z_FINISH can complete; the string
  // is then cut to the bytes written. The length of `text` must fit zlib's uInt.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace pravellix::proxy::testing
