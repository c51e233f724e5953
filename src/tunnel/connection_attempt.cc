// One connection attempt of the tunnel client and its control loop.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/go_quote.h"
#include "tunnel/client.h"
#include "tunnel/connect_request.h"
#include "tunnel/dial.h"

namespace pravellix::tunnel {

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// The result of opening the control stream, handed from the opening task to the attempt. It
// reaches the attempt whenever the open finishes first, even before the attempt waits.
struct ControlOpen {
  bool done = false;
  std::shared_ptr<mux::MuxStream> stream;
  Error error;
  net::steady_timer* waiter = nullptr;
};

}  // namespace

net::awaitable<Error> Client::Attempt() {
  const std::string& address = config_.ServerAddr;
  const std::string& identifier = config_.Identifier;
  log_.Debug(fmt::format("Trying to connect to {} with identifier {}", GoQuote(address),
                         GoQuote(identifier)));
  auto executor = co_await net::this_coro::executor;

  net::ip::tcp::socket socket(executor);
  dialing_ = &socket;
  struct ClearDialing {
    net::ip::tcp::socket*& slot;
    ~ClearDialing() { slot = nullptr; }
  } clear_dialing{dialing_};

  if (Error error = co_await DialTcp(socket, address)) co_return error;
  // Close may have come while the name was being resolved, before there was a socket to close.
  if (closed_) co_return Error("client closed");

  const std::string remote = RemoteAddrText(socket);
  const std::string url = ControlUrl(remote);
  log_.Debug(fmt::format("CONNECT to {}", GoQuote(url)));

  const std::string request = BuildConnectRequest(remote, identifier);
  log_.Debug(fmt::format("Writing request to TCP: {}",
                         DescribeConnectRequest(url, remote, identifier)));
  auto [write_ec, written] = co_await net::async_write(socket, net::buffer(request), kAsTuple);
  if (write_ec) {
    co_return Error(
        fmt::format("writing CONNECT request to {} failed: {}", url, write_ec.message()));
  }

  log_.Debug("Reading response from TCP");
  ConnectResponse response = co_await ReadConnectResponse(socket, url, config_.ConnectAnswerLimit);
  if (response.error) co_return response.error;

  // Attempts run one after another, so the previous control loop has always ended here.
  if (control_loops_ != 0) co_return Error("session initialization failed: control loop running");

  auto [session, create_error] = mux::MuxSession::Create(std::move(socket), &mux_config_,
                                                         mux::Role::Client,
                                                         std::move(response.trailing_bytes));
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

  auto open = std::make_shared<ControlOpen>();
  net::co_spawn(
      executor,
      [session, open]() -> net::awaitable<void> {
        auto [stream, error] = co_await session->Open();
        open->stream = std::move(stream);
        open->error = std::move(error);
        open->done = true;
        if (open->waiter) open->waiter->cancel();
      },
      net::detached);
  if (!open->done) {
    net::steady_timer timer(executor, kControlOpenTimeout);
    open->waiter = &timer;
    struct ClearWaiter {
      net::steady_timer*& slot;
      ~ClearWaiter() { slot = nullptr; }
    } clear_waiter{open->waiter};
    co_await timer.async_wait(kAsTuple);
  }
  if (!open->done) co_return Error("timeout opening session");
  if (open->error) {
    co_return Error(fmt::format("waiting for session to open failed: {}", open->error.Text()));
  }
  std::shared_ptr<mux::MuxStream> control = open->stream;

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
  ControlDecoder decoder(
      [control](net::mutable_buffer buffer) { return control->Read(buffer); });
  close_on_failure.keep = true;  // from here on the control loop ends the session itself
  co_return co_await ControlLoop(session, control, decoder);
}

void Client::RefuseStream(uint32_t stream_id) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_refusal_log_ < std::chrono::seconds(1)) return;
  last_refusal_log_ = now;
  log_.Warning(fmt::format("Closing stream {}: {} forwards are running already, the most at once",
                           stream_id, forwards_));
}

net::awaitable<Error> Client::ControlLoop(std::shared_ptr<mux::MuxSession> session,
                                          std::shared_ptr<mux::MuxStream> control,
                                          ControlDecoder& decoder) {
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
      co_return Error(
          fmt::format("failure decoding control message: {}", decode_error.Text()));
    }
    log_.Debug(fmt::format("Received control msg {}", FormatWithNames(message)));
    log_.Debug("Opening a new stream from server session");
    auto [stream, open_error] = co_await session->Open();
    if (open_error) {
      session->Close();
      co_return open_error;
    }
    if (forwards_ >= config_.MaxForwards) {
      // The server pairs streams with its requests in order, so the stream is opened all the same;
      // closing it at once tells the server this request gets no answer.
      RefuseStream(stream->StreamID());
      co_await stream->Close();
      continue;
    }
    const bool counted = message.Protocol == kProtocolHTTP;
    ++forwards_;
    if (counted) http_forwards_.Add();
    net::co_spawn(executor, ForwardTask(std::move(stream), message, counted), net::detached);
  }
}

}  // namespace pravellix::tunnel
