#include "server/tunnel_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "common/go_quote.h"
#include "common/std_log.h"
#include "mux/transport.h"
#include "server/listener.h"

namespace pravellix::server {
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeLimit = 10s;
constexpr uint32_t kConnectHeaderLimit = 8 * 1024;

// Runs `operation` (an awaitable yielding a tuple with an error code first) against `deadline`;
// when the deadline comes first the result holds beast::error::timeout.
template <class Operation>
auto BeforeDeadline(Operation operation, net::steady_timer& deadline)
    -> net::awaitable<typename Operation::value_type> {
  using namespace net::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || deadline.async_wait(net::as_tuple(net::use_awaitable)));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  typename Operation::value_type timed_out{};
  std::get<0>(timed_out) = beast::error::timeout;
  co_return timed_out;
}

// A refusal in plain HTTP, with its length, after which the connection is closed.
net::awaitable<void> Refuse(mux::Transport& connection, net::steady_timer& deadline, http::status status,
                            std::string body) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(false);
  response.prepare_payload();
  co_await BeforeDeadline(http::async_write(connection, response, net::as_tuple(net::use_awaitable)),
                          deadline);
  boost::system::error_code ignored;
  connection.Socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
}

// Closes the session unless `*done` is set by then: the client has a limited time to open its
// control stream and greet.
net::awaitable<void> HandshakeWatchdog(std::shared_ptr<mux::MuxSession> session, std::shared_ptr<bool> done) {
  net::steady_timer timer(session->get_executor(), kHandshakeLimit);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  if (!*done) session->Close();
}

}  // namespace

net::awaitable<void> ServeTunnelConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                                           TunnelServerContext& context) {
  const std::string peer = EndpointText(remote);
  // One limit for everything up to the accepted CONNECT request (the TLS handshake included).
  net::steady_timer deadline(socket.get_executor(), kHandshakeLimit);

  std::optional<mux::Transport> connection;
  if (context.tls) {
    auto [tls, create_ec] = mux::TlsChannel::Create(std::move(socket), context.tls);
    boost::system::error_code handshake_ec = create_ec;
    if (tls) {
      auto [ec] = co_await BeforeDeadline(tls->Handshake(mux::TlsChannel::Side::kServer), deadline);
      handshake_ec = ec;
    }
    if (handshake_ec) {
      StdLog(fmt::format("tunnel: tls handshake with {} failed: {}", peer, handshake_ec.message()));
      co_return;
    }
    connection.emplace(std::move(tls));
  } else {
    connection.emplace(std::move(socket));
  }
  mux::Transport& stream = *connection;

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kConnectHeaderLimit);
  auto [read_ec, read_n] = co_await BeforeDeadline(
      http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable)), deadline);
  if (read_ec) {
    StdLog(fmt::format("tunnel: bad CONNECT request from {}: {}", peer, read_ec.message()));
    if (read_ec != http::error::end_of_stream && read_ec != beast::error::timeout)
      co_await Refuse(stream, deadline, http::status::bad_request, "bad request");
    co_return;
  }
  const auto& request = parser.get();
  if (request.method() != http::verb::connect || request.target() != kControlPath) {
    StdLog(fmt::format("tunnel: refused {} {} from {}", GoQuote(std::string(request.method_string())),
                       GoQuote(std::string(request.target().substr(0, 200))), peer));
    co_await Refuse(stream, deadline, http::status::not_found, "not found");
    co_return;
  }
  auto header = request.find(kIdentifierHeader);
  const Project* project =
      header == request.end() ? nullptr : context.projects->ByIdentifier(header->value());
  if (project == nullptr) {
    // The identifier is a credential of sorts: it is not echoed into the log.
    StdLog(fmt::format("tunnel: refused unknown identifier from {}", peer));
    co_await Refuse(stream, deadline, http::status::not_found, "not found");
    co_return;
  }

  auto [write_ec, write_n] = co_await BeforeDeadline(
      net::async_write(stream, net::buffer(kConnectedResponse), net::as_tuple(net::use_awaitable)), deadline);
  if (write_ec) co_return;
  // The client opens its control stream as soon as it reads this answer: the time until that SYN
  // arrives is the connection's round trip, which the session's windows need on long links.
  const auto answered_at = std::chrono::steady_clock::now();

  // Bytes behind the request head already belong to the multiplexer.
  std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto [session, session_err] =
      mux::MuxSession::Create(std::move(stream), &context.mux_config, mux::Role::Server, std::move(early));
  if (session_err) {
    StdLog(fmt::format("tunnel: project {}: session failed: {}", project->id, session_err.Text()));
    co_return;
  }

  auto done = std::make_shared<bool>(false);
  net::co_spawn(session->get_executor(), HandshakeWatchdog(session, done), net::detached);

  auto [control, accept_err] = co_await session->Accept();
  if (accept_err) {
    StdLog(fmt::format("tunnel: project {}: no control stream from {}: {}", project->id, peer,
                       accept_err.Text()));
    session->Close();
    co_return;
  }
  session->NoteRoundTrip(std::chrono::steady_clock::now() - answered_at);
  char greeting[kControlGreeting.size()];
  size_t got = 0;
  while (got < sizeof greeting) {
    auto [n, err] = co_await control->Read(net::buffer(greeting + got, sizeof greeting - got));
    if (err) break;
    got += n;
  }
  if (control->StreamID() != 1 || got != sizeof greeting ||
      std::string_view(greeting, sizeof greeting) != kControlGreeting) {
    StdLog(fmt::format("tunnel: project {}: bad control greeting from {}", project->id, peer));
    session->Close();
    co_return;
  }
  auto [ok_n, ok_err] = co_await control->Write(net::buffer(kControlReply));
  if (ok_err || session->IsClosed()) {
    session->Close();
    co_return;
  }
  *done = true;
  // The time to the control stream's SYN above includes the client's own setting up; one ping now
  // measures the link alone (the session keeps the smaller), before any stream's window may grow.
  net::co_spawn(
      session->get_executor(), [session]() -> net::awaitable<void> { co_await session->Ping(); }, net::detached);

  auto tunnel = std::make_shared<Tunnel>(*project, session, control, peer, context.mux_config.MaxStreams);
  StdLog(fmt::format("tunnel: project {} (subdomain {}) connected from {}", project->id, project->subdomain,
                     peer));
  context.registry->Register(tunnel);
}

}  // namespace pravellix::server
