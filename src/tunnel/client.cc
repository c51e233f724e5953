#include "tunnel/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/as_tuple.h"
#include "common/terminal_text.h"
#include "io/deadline.h"

namespace pravellix::tunnel {

mux::MuxConfig TunnelMuxConfig() {
  // The multiplexer's defaults (mux/api.h) are the tunnel's settings; only what differs is set.
  mux::MuxConfig config;
  // The client opens every stream it uses and never accepts one: a stream the server opens is
  // reset at once, so that it cannot hold the backlog's streams and their data.
  config.AcceptStreams = false;
  return config;
}

namespace {

// A copy of a process-wide logger that writes to `output` instead; nothing without an output.
std::optional<Logger> LoggerWritingTo(const Logger& model, const LogSink& output) {
  if (!output) return std::nullopt;
  Logger copy = model;
  copy.SetOutput(output);
  return copy;
}

const Logger* PointerTo(const std::optional<Logger>& logger) { return logger ? &*logger : nullptr; }

}  // namespace

Client::Client(ClientConfig config)
    : config_(std::move(config)),
      mux_config_(TunnelMuxConfig()),
      http_log_(LoggerWritingTo(HttpLogger(), config_.ForwardLogOutput)),
      tcp_log_(LoggerWritingTo(TcpLogger(), config_.ForwardLogOutput)),
      forward_{config_.LocalAddr, config_.ProgressOutput, config_.Tap.get(), PointerTo(http_log_),
               PointerTo(tcp_log_)},
      log_("tunnel-client", config_.Debug ? LogLevel::Debug : LogLevel::Info,
           LogHandler{config_.Debug ? LogLevel::Debug : LogLevel::Info, true, config_.LogOutput}),
      schedule_(config_.Reconnect, config_.Random) {
  if (config_.LogOutput) mux_config_.LogOutput = config_.LogOutput;
}

std::pair<std::shared_ptr<Client>, Error> NewClient(ClientConfig config) {
  if (config.ServerAddr.empty()) {
    return {nullptr, Error("neither ServerAddr nor FetchServerAddr is set")};
  }
  if (config.Identifier.empty()) {
    return {nullptr, Error("neither Identifier nor FetchIdentifier is set")};
  }
  return {std::make_shared<Client>(std::move(config)), Error{}};
}

net::awaitable<ClientState> Client::RecordState(ClientState next, Error error) {
  ClientState previous = state_.load();
  bool delivered = false;
  if (config_.StateChanges) {
    auto change = std::make_shared<ClientStateChange>(
        ClientStateChange{config_.Identifier, previous, next, std::move(error)});
    const std::string text = change->String();
    delivered = config_.StateChanges->try_send(boost::system::error_code{}, std::move(change));
    if (!delivered) {
      log_.Warning(fmt::format("Dropping state change due to slow reader: {}", EscapeControlBytes(text)));
    }
  }
  ClientState expected = previous;
  state_.compare_exchange_strong(expected, next);
  if (config_.Tap) config_.Tap->StateChanged(next);
  if (delivered) co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  co_return previous;
}

void Client::PostStartedNotice() {
  if (closed_) return;
  log_.Debug("sending ok to startNotify chan");
  if (started_notice_) {
    log_.Debug("startNotify message was dropped");
    return;
  }
  started_notice_ = true;
}

std::optional<bool> Client::TakeStartedNotice() {
  auto notice = started_notice_;
  started_notice_.reset();
  return notice;
}

net::awaitable<Error> Client::Start() {
  auto self = shared_from_this();  // the loop must not outlive the client
  auto executor = co_await net::this_coro::executor;
  co_await RecordState(ClientState::ClientStarted);
  schedule_.Reset();
  Error last;
  for (;;) {
    const ClientState previous = co_await RecordState(ClientState::ClientConnecting, last);
    if (previous != ClientState::ClientStarted && previous != ClientState::ClientClosed) {
      const auto wait = schedule_.NextWait();
      if (wait < std::chrono::nanoseconds::zero()) {
        closed_ = true;
        Error abort("unable to restore the connection, aborting");
        co_await RecordState(ClientState::ClientClosed, abort);
        co_return abort;
      }
      net::steady_timer timer(executor, wait);
      co_await timer.async_wait(net::bind_cancellation_slot(stop_.slot(), kAsTuple));  // Close cuts it short
      if (closed_) {
        co_await RecordState(ClientState::ClientClosed, last);
        co_return last;
      }
    }
    closed_ = false;
    started_notice_.reset();

    last = co_await Attempt();
    // The error may quote the server's answer: its control bytes are shown, not sent.
    log_.Debug(fmt::format("client connect error: {}", EscapeControlBytes(last.Text())));
    if (closed_) {
      co_await RecordState(ClientState::ClientClosed, last);
      co_return last;
    }
  }
}

net::awaitable<Error> Client::Close() {
  auto self = shared_from_this();
  closed_ = true;
  // A back-off wait, or an attempt that has no session yet, ends at once.
  stop_.emit(net::cancellation_type::terminal);
  if (!session_) co_return Error("session is not initialized");

  auto session = session_;
  // The drain goes on past the limit; the session's close ends it.
  auto drain = io::WithinTimeLimit(Drain(session), config_.CloseDrainLimit);
  if (!co_await std::move(drain)) {
    log_.Info("Timeout waiting for connections to finish");
  }
  session->Close();
  co_return Error{};
}

net::awaitable<bool> Client::Drain(std::shared_ptr<mux::MuxSession> session) {
  auto self = shared_from_this();
  if (Error e = co_await session->GoAway()) log_.Debug(fmt::format("Session go away failed: {}", e.Text()));
  co_await http_forwards_.Wait();
  co_return true;
}

}  // namespace pravellix::tunnel
