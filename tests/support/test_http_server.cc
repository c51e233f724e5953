/*
 * Runs a small HTTP server on one background thread, where an accept coroutine starts a separate
 * coroutine for each connection. A connection does its TLS handshake if a certificate was given,
 * then loops in Serve: read a request, record it, ask the handler, write the answer. The network
 * objects stay on that thread while it runs; the test's thread shares only the request list,
 * guarded by a mutex, and the atomic connection count.
 */
#include "support/test_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <strings.h>

#include "support/test_certificate.h"
#include "support/loopback_listener.h"

namespace pravellix::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a client that
// disconnects just ends its coroutine.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// The sizes are compared first because a string_view need not end in a zero, and so that "Content"
// does not match "Content-Length".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

// Tells an absent header from one sent with an empty value, for both of which Header returns an
// empty string.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
  }
  return false;
}

// `ioc` is declared before `acceptor`, which is built from it and must be destroyed before it.
struct TestHttpServer::Impl {
  TestHttpServer& owner;
  Handler handler;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;

  Impl(TestHttpServer& o, Handler h) : owner(o), handler(std::move(h)) {}

  // Works on a plain socket and a TLS stream alike; returning from it means the connection is
  // over, and Connection then shuts the socket down.
  template <class Stream>
  net::awaitable<void> Serve(Stream& stream) {
    // Lives across requests: a read may take in bytes of the next request, which the next round
    // must find here.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body above 16 MiB makes the read fail, so the connection ends with the request neither
      // recorded nor answered.
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (ec) co_return;
      const auto& req = parser.get();
      RecordedRequest record;
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      for (const auto& field : req) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.body = req.body();
      // Recorded before the handler runs, so a client that has its answer can rely on its request
      // being in Requests().
      owner.Record(record);

      CannedResponse canned = handler(record);
      if (canned.never_answer) {
        // Hold the connection open and silent: wait for the peer to go away (or the server to stop).
        char byte;
        // Bytes the client sends meanwhile are read and discarded; only an error or end of stream
        // leaves the loop.
        for (;;) {
          auto [rec, rn] = co_await stream.async_read_some(net::buffer(&byte, 1), kNoThrow);
          if (rec) co_return;
        }
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(canned.status);
      if (!canned.reason.empty()) res.reason(canned.reason);
      bool has_length = false;
      for (const auto& [name, value] : canned.headers) {
        if (strcasecmp(name.c_str(), "Content-Length") == 0) has_length = true;
        // insert adds a field without replacing one of the same name, so a handler can send two
        // Set-Cookie headers.
        res.insert(name, value);
      }
      res.body() = canned.body;
      // A Content-Length from the handler is left as it is, even if it disagrees with the body, so
      // tests can send a truncated answer.
      if (!has_length) res.prepare_payload();
      // `quiet_close` is left out here on purpose of its contract: the answer still promises
      // keep-alive, and the check after the write ends the connection.
      res.keep_alive(!canned.close && req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
      if (wec || canned.close || canned.quiet_close || !req.keep_alive()) co_return;
    }
  }

  net::awaitable<void> Connection(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    if (!tls) {
      co_await Serve(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) co_return;
    co_await Serve(stream);
    boost::system::error_code ignored;
    // Shuts down the TCP socket beneath TLS, so the client sees the stream end without a
    // close_notify.
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      // Counted before the TLS handshake, so a connection whose handshake fails counts too.
      owner.connections_.fetch_add(1);
      // A coroutine per connection lets others go on while one stays silent; a handler that blocks
      // still holds up all of them, as they share the thread.
      net::co_spawn(ioc, Connection(std::move(socket)), net::detached);
    }
  }
};

// The port is listening before the constructor returns, so a client may connect at once. The
// thread starts last, when the members it uses are ready.
TestHttpServer::TestHttpServer(Handler handler, const TestCertificate* cert, const char* ip)
    : impl_(std::make_unique<Impl>(*this, std::move(handler))),
      host_(std::string_view(ip).find(':') != std::string_view::npos ? "[" + std::string(ip) + "]" : ip),
      tls_(cert != nullptr) {
  if (cert) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert->CertPath());
    impl_->tls->use_private_key_file(cert->KeyPath(), ssl::context::pem);
  }
  port_ = ListenOnLoopback(impl_->acceptor, ip);
  net::co_spawn(impl_->ioc, impl_->Accept(), net::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

// The join must come before `impl_` is reset, because the thread runs inside its io_context.
TestHttpServer::~TestHttpServer() {
  impl_->ioc.stop();
  thread_.join();
  // Destroying the io_context destroys the suspended connection coroutines and their sockets.
  impl_.reset();
}

std::string TestHttpServer::BaseUrl() const {
  return std::string(tls_ ? "https://" : "http://") + HostPort();
}

std::string TestHttpServer::HostPort() const {
  return host_ + ":" + std::to_string(port_);
}

// Returns a copy, so the caller can examine it while the server goes on recording.
std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestHttpServer::Record(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

}  // namespace pravellix::testing
