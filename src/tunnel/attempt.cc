// One connection attempt of the tunnel client, its control loop and the task that forwards each
// announced stream.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/go_quote.h"
#include "common/as_tuple.h"
#include "io/deadline.h"
#include "tunnel/client.h"
#include "tunnel/connect_request.h"
#include "tunnel/dial.h"
#include "tunnel/tls_connect.h"

namespace pravellix::tunnel {

namespace {}  // namespace

net::awaitable<std::pair<Client::ServerConnection, Error>> Client::ConnectToServer() {
  const std::string& address = config_.ServerAddr;
  const std::string& identifier = config_.Identifier;
  // The executor is fetched first: GCC 12 miscompiles a co_await inside a braced initializer (the
  // aggregate is copied bitwise, and a short std::string in it then points into a dead frame).
  auto executor = co_await net::this_coro::executor;
  std::pair<ServerConnection, Error> result{ServerConnection{}, Error()};
  auto& [connection, error] = result;
  net::ip::tcp::socket socket(executor);
  net::ip::tcp::endpoint peer;
  error = co_await DialTcp(socket, address, {}, nullptr, &peer);
  if (error) co_return std::move(result);

  const std::string remote = EndpointText(peer);
  if (config_.TLS) {
    // Everything from the CONNECT request on runs inside TLS.
    auto [tls, tls_error] = co_await StartTls(std::move(socket), address, remote, config_.TlsHandshakeLimit);
    if (tls_error) {
      error = std::move(tls_error);
      co_return std::move(result);
    }
    connection.transport.emplace(std::move(*tls));
  } else {
    connection.transport.emplace(std::move(socket));
  }
  mux::Transport& transport = *connection.transport;
  const std::string url = ControlUrl(remote, config_.TLS);
  log_.Debug(fmt::format("CONNECT to {}", GoQuote(url)));

  const std::string request = BuildConnectRequest(remote, identifier);
  log_.Debug(fmt::format("Writing request to TCP: {}", DescribeConnectRequest(url, remote, identifier)));
  auto [write_ec, written] = co_await net::async_write(transport, net::buffer(request), kAsTuple);
  if (write_ec) {
    error = Error(write_ec, fmt::format("writing CONNECT request to {} failed: {}", url, write_ec.message()));
    co_return std::move(result);
  }

  log_.Debug("Reading response from TCP");
  ConnectResponse response = co_await ReadConnectResponse(transport, url, config_.ConnectAnswerLimit);
  connection.trailing_bytes = std::move(response.trailing_bytes);
  error = std::move(response.error);
  co_return std::move(result);
}

net::awaitable<Error> Client::Attempt() {
  log_.Debug(fmt::format("Trying to connect to {} with identifier {}", GoQuote(config_.ServerAddr),
                         GoQuote(config_.Identifier)));
  // Close cuts the way to the server short (the dial, the CONNECT exchange); from the session on,
  // closing the session ends the attempt.
  auto connecting = io::Cancellable(ConnectToServer(), stop_.slot());
  auto connected = co_await std::move(connecting);
  if (!connected || closed_) co_return Error("client closed");
  auto& [server, connect_error] = *connected;
  if (connect_error) co_return connect_error;

  // Attempts run one after another, so the previous control loop has always ended here.
  if (control_loops_ != 0) co_return Error("session initialization failed: control loop running");

  auto [session, create_error] = mux::MuxSession::Create(std::move(*server.transport), &mux_config_,
                                                         mux::Role::Client, std::move(server.trailing_bytes));
  if (create_error) {
    co_return Error(fmt::format("session initialization failed: {}", create_error.Text()));
  }
  session_ = session;
  // A failed attempt leaves nothing behind: its session and connection go at once.
  struct CloseOnFailure {
    std::shared_ptr<mux::MuxSession> session;
    bool keep = false;
    ~CloseOnFailure() {
      if (!keep) session->Close();
    }
  } close_on_failure{session};

  // The open goes on if the time runs out: a stream it opens later stays open until the session
  // ends.
  auto opening = io::WithinTimeLimit(session->Open(), kControlOpenTimeout);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Error("timeout opening session");
  auto& [control, open_error] = *opened;
  if (open_error) {
    co_return Error(fmt::format("waiting for session to open failed: {}", open_error.Text()));
  }

  auto [greeting_n, greeting_error] = co_await control->Write(net::buffer(kControlGreeting));
  if (greeting_error) {
    co_return Error(fmt::format("writing handshake request failed: {}", greeting_error.Text()));
  }
  std::array<char, kControlReply.size()> reply{};
  auto [reply_n, reply_error] = co_await control->Read(net::buffer(reply));
  if (reply_error) {
    co_return Error(fmt::format("reading handshake response failed: {}", reply_error.Text()));
  }
  const std::string_view received(reply.data(), reply.size());
  if (received != kControlReply) {
    co_return Error(fmt::format("invalid handshake response, received: {}", received));
  }

  log_.Debug("client has started successfully");
  schedule_.Reset();
  PostStartedNotice();
  ControlDecoder decoder([control = control](net::mutable_buffer buffer) { return control->Read(buffer); });
  close_on_failure.keep = true;  // from here on the control loop ends the session itself
  co_return co_await ControlLoop(session, decoder);
}

bool Client::TakeForwardSlot() {
  if (forwards_ >= config_.MaxForwards) return false;
  if (config_.Descriptors && !config_.Descriptors->Take(config_.DescriptorsPerForward)) return false;
  ++forwards_;
  return true;
}

void Client::GiveForwardSlot() {
  --forwards_;
  if (config_.Descriptors) config_.Descriptors->Give(config_.DescriptorsPerForward);
}

void Client::RefuseStream(uint32_t stream_id) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_refusal_log_ < std::chrono::seconds(1)) return;
  last_refusal_log_ = now;
  log_.Warning(fmt::format("Closing stream {}: {} forwards are running already, the most at once", stream_id,
                           forwards_));
}

net::awaitable<Error> Client::ControlLoop(std::shared_ptr<mux::MuxSession> session, ControlDecoder& decoder) {
  auto executor = co_await net::this_coro::executor;
  ++control_loops_;
  struct Lower {
    int& marker;
    ~Lower() { --marker; }
  } lower{control_loops_};
  co_await RecordState(ClientState::ClientConnected);

  for (;;) {
    auto [message, decode_error] = co_await decoder.Next();
    if (decode_error) {
      co_await http_forwards_.Wait();
      co_await session->GoAway();  // its failure changes nothing: the session closes next
      session->Close();
      co_await RecordState(ClientState::ClientDisconnected, decode_error);
      co_return Error(fmt::format("failure decoding control message: {}", decode_error.Text()));
    }
    if (log_.Enabled(LogLevel::Debug)) {
      log_.Debug("Received control msg " + FormatWithNames(message));
      log_.Debug("Opening a new stream from server session");
    }
    auto [stream, open_error] = co_await session->Open();
    if (open_error) {
      session->Close();
      co_return open_error;
    }
    if (!TakeForwardSlot()) {
      // The server pairs streams with its requests in order, so the stream is opened all the same;
      // closing it at once tells the server this request gets no answer.
      RefuseStream(stream->StreamID());
      co_await stream->Close();
      continue;
    }
    const bool counted = message.Protocol == kProtocolHTTP;
    if (counted) http_forwards_.Add();
    net::co_spawn(executor, ForwardTask(std::move(stream), message, counted), net::detached);
  }
}

net::awaitable<void> Client::ForwardTask(std::shared_ptr<mux::MuxStream> stream, ControlMessage message,
                                         bool counted) {
  auto self = shared_from_this();
  const ForwardSettings settings = forward_;
  co_await ForwardStream(stream, message, settings);
  GiveForwardSlot();
  if (counted) http_forwards_.Done();
  // This task owns the stream: whatever the forwarding did with it, it is closed now (a second
  // close does nothing).
  co_await stream->Close();
}

}  // namespace pravellix::tunnel
