#include "server/tunnel_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <optional>

#include "common/as_tuple.h"
#include "common/go_quote.h"
#include "common/std_log.h"
#include "io/deadline.h"
#include "io/event.h"
#include "mux/transport.h"
#include "server/listener.h"

namespace pravellix::server {
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTunnelHandshakeLimit = 10s;
constexpr uint32_t kConnectHeaderLimit = 8 * 1024;

using Deadline = io::WaitClock::time_point;

// Runs `operation` (an awaitable yielding a tuple with an error code first) before `deadline`;
// when the deadline comes first the operation is cut short and the result holds
// beast::error::timeout.
template <class Operation>
auto ByDeadline(Operation operation, Deadline deadline) -> net::awaitable<typename Operation::value_type> {
  auto limited = io::BeforeDeadline(std::move(operation), deadline);
  auto outcome = co_await std::move(limited);
  if (outcome) co_return std::move(*outcome);
  typename Operation::value_type timed_out{};
  std::get<0>(timed_out) = beast::error::timeout;
  co_return timed_out;
}

// A refusal in plain HTTP, with its length, after which the connection is closed.
net::awaitable<void> Refuse(mux::Transport& connection, Deadline deadline, http::status status,
                            std::string body) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(false);
  response.prepare_payload();
  auto write = ByDeadline(http::async_write(connection, response, kAsTuple), deadline);
  co_await std::move(write);
  boost::system::error_code ignored;
  connection.Socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
}

// The connection to speak on: the socket itself, or a TLS channel over it once its handshake is
// done. Nothing when the handshake failed (logged).
net::awaitable<std::optional<mux::Transport>> OpenTransport(net::ip::tcp::socket socket,
                                                            const std::string& peer,
                                                            const TunnelServerContext& context,
                                                            Deadline deadline) {
  if (!context.tls) co_return mux::Transport(std::move(socket));
  auto [tls, create_ec] = mux::TlsChannel::Create(std::move(socket), context.tls);
  boost::system::error_code handshake_ec = create_ec;
  if (tls) {
    auto handshake = ByDeadline(tls->Handshake(mux::TlsChannel::Side::kServer), deadline);
    auto [ec] = co_await std::move(handshake);
    handshake_ec = ec;
  }
  if (handshake_ec) {
    StdLog(fmt::format("tunnel: tls handshake with {} failed: {}", peer, handshake_ec.message()));
    co_return std::nullopt;
  }
  co_return mux::Transport(std::move(tls));
}

// Reads the CONNECT request and accepts it with "200 Connected to Tunnel": the project whose
// identifier it carries. Null when it is refused (answered and logged) or the connection fails.
// Bytes read behind the request's head stay in `buffer`.
net::awaitable<const Project*> AcceptConnect(mux::Transport& stream, beast::flat_buffer& buffer,
                                             const std::string& peer, const TunnelServerContext& context,
                                             Deadline deadline) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kConnectHeaderLimit);
  auto read = ByDeadline(http::async_read(stream, buffer, parser, kAsTuple), deadline);
  auto [read_ec, read_n] = co_await std::move(read);
  if (read_ec) {
    StdLog(fmt::format("tunnel: bad CONNECT request from {}: {}", peer, read_ec.message()));
    if (read_ec != http::error::end_of_stream && read_ec != beast::error::timeout) {
      auto refusal = Refuse(stream, deadline, http::status::bad_request, "bad request");
      co_await std::move(refusal);
    }
    co_return nullptr;
  }
  const auto& request = parser.get();
  if (request.method() != http::verb::connect || request.target() != kControlPath) {
    StdLog(fmt::format("tunnel: refused {} {} from {}", GoQuote(std::string(request.method_string())),
                       GoQuote(std::string(request.target().substr(0, 200))), peer));
    auto refusal = Refuse(stream, deadline, http::status::not_found, "not found");
    co_await std::move(refusal);
    co_return nullptr;
  }
  auto header = request.find(kIdentifierHeader);
  const Project* project =
      header == request.end() ? nullptr : context.projects->ByIdentifier(header->value());
  if (project == nullptr) {
    // The identifier is a credential of sorts: it is not echoed into the log.
    StdLog(fmt::format("tunnel: refused unknown identifier from {}", peer));
    auto refusal = Refuse(stream, deadline, http::status::not_found, "not found");
    co_await std::move(refusal);
    co_return nullptr;
  }
  auto write = ByDeadline(net::async_write(stream, net::buffer(kConnectedResponse), kAsTuple), deadline);
  auto [write_ec, write_n] = co_await std::move(write);
  if (write_ec) co_return nullptr;
  co_return project;
}

// Takes the control stream the client opens and its greeting, and replies: the control stream, or
// null when any of it failed (the session is then closed). `answered_at`: when the CONNECT
// request was answered.
net::awaitable<std::shared_ptr<mux::MuxStream>> TakeGreeting(
    std::shared_ptr<mux::MuxSession> session, const Project& project, const std::string& peer,
    std::chrono::steady_clock::time_point answered_at) {
  auto [control, accept_err] = co_await session->Accept();
  if (accept_err) {
    StdLog(fmt::format("tunnel: project {}: no control stream from {}: {}", project.id, peer,
                       accept_err.Text()));
    session->Close();
    co_return nullptr;
  }
  // The client opens its control stream as soon as it reads the answer: the time until that SYN
  // arrived is the connection's round trip, which the session's windows need on long links.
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
    StdLog(fmt::format("tunnel: project {}: bad control greeting from {}", project.id, peer));
    session->Close();
    co_return nullptr;
  }
  auto [ok_n, ok_err] = co_await control->Write(net::buffer(kControlReply));
  if (ok_err || session->IsClosed()) {
    session->Close();
    co_return nullptr;
  }
  co_return control;
}

// The greeting within the client's time for it: a session whose client has not opened its control
// stream and greeted within kTunnelHandshakeLimit is closed, which ends whatever step it is at.
net::awaitable<std::shared_ptr<mux::MuxStream>> Greet(std::shared_ptr<mux::MuxSession> session,
                                                      const Project& project, const std::string& peer,
                                                      std::chrono::steady_clock::time_point answered_at) {
  const Deadline deadline = io::WaitClock::now() + kTunnelHandshakeLimit;
  io::Event over;
  auto greet = [&]() -> net::awaitable<std::shared_ptr<mux::MuxStream>> {
    auto taking = TakeGreeting(session, project, peer, answered_at);
    std::shared_ptr<mux::MuxStream> control = co_await std::move(taking);
    over.Set();
    co_return control;
  };
  auto watch = [&]() -> net::awaitable<void> {
    const bool in_time = co_await over.Wait(deadline);
    if (!in_time) session->Close();
  };
  auto both = (greet() && watch());
  co_return co_await std::move(both);
}

// The accepted tunnel goes live: it replaces the project's earlier one, if any.
void RegisterTunnel(const Project& project, std::shared_ptr<mux::MuxSession> session,
                    std::shared_ptr<mux::MuxStream> control, const std::string& peer,
                    TunnelServerContext& context) {
  // The time to the control stream's SYN includes the client's own setting up; one ping now
  // measures the link alone (the session keeps the smaller), before any stream's window may grow.
  net::co_spawn(
      session->get_executor(), [session]() -> net::awaitable<void> { co_await session->Ping(); },
      net::detached);
  auto tunnel = std::make_shared<Tunnel>(project, session, control, peer, context.mux_config.MaxStreams);
  StdLog(fmt::format("tunnel: project {} (subdomain {}) connected from {}", project.id, project.subdomain,
                     peer));
  context.registry->Register(tunnel);
}

}  // namespace

net::awaitable<void> ServeTunnelConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                                           TunnelServerContext& context) {
  const std::string peer = EndpointText(remote);
  // One limit for everything up to the accepted CONNECT request (the TLS handshake included).
  const Deadline deadline = io::WaitClock::now() + kTunnelHandshakeLimit;
  auto opening = OpenTransport(std::move(socket), peer, context, deadline);
  std::optional<mux::Transport> stream = co_await std::move(opening);
  if (!stream) co_return;
  beast::flat_buffer buffer;
  const Project* project = co_await AcceptConnect(*stream, buffer, peer, context, deadline);
  if (project == nullptr) co_return;
  const auto answered_at = std::chrono::steady_clock::now();

  // Bytes behind the request head already belong to the multiplexer.
  std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto [session, session_err] =
      mux::MuxSession::Create(std::move(*stream), &context.mux_config, mux::Role::Server, std::move(early));
  if (session_err) {
    StdLog(fmt::format("tunnel: project {}: session failed: {}", project->id, session_err.Text()));
    co_return;
  }
  auto greeting = Greet(session, *project, peer, answered_at);
  std::shared_ptr<mux::MuxStream> control = co_await std::move(greeting);
  if (control) RegisterTunnel(*project, session, std::move(control), peer, context);
}

}  // namespace pravellix::server
