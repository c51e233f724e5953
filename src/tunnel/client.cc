#include "tunnel/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace pravellix::tunnel {

namespace {
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// Clears a pointer slot when the scope that filled it ends, however it ends.
template <class T>
struct SlotGuard {
  T*& slot;
  ~SlotGuard() { slot = nullptr; }
};
}  // namespace

mux::MuxConfig TunnelMuxConfig() {
  mux::MuxConfig config;
  config.AcceptBacklog = 256;
  config.EnableKeepAlive = true;
  config.KeepAliveInterval = std::chrono::seconds(30);
  config.ConnectionWriteTimeout = std::chrono::seconds(10);
  config.MaxStreamWindowSize = 262144;
  return config;
}

Client::Client(ClientConfig config)
    : config_(std::move(config)),
      mux_config_(TunnelMuxConfig()),
      forward_{config_.LocalAddr, config_.ProgressOutput},
      log_("tunnel-client", config_.Debug ? LogLevel::Debug : LogLevel::Info,
           LogHandler{config_.Debug ? LogLevel::Debug : LogLevel::Info, true, config_.LogOutput}),
      schedule_(config_.Reconnect, config_.Random) {}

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
      log_.Warning(fmt::format("Dropping state change due to slow reader: {}", text));
    }
  }
  ClientState expected = previous;
  state_.compare_exchange_strong(expected, next);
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
      backoff_timer_ = &timer;
      SlotGuard<net::steady_timer> guard{backoff_timer_};
      co_await timer.async_wait(kAsTuple);  // Close cuts the wait short
      if (closed_) {
        co_await RecordState(ClientState::ClientClosed, last);
        co_return last;
      }
    }
    closed_ = false;
    started_notice_.reset();

    last = co_await Attempt();
    log_.Debug(fmt::format("client connect error: {}", last.Text()));
    if (closed_) {
      co_await RecordState(ClientState::ClientClosed, last);
      co_return last;
    }
  }
}

net::awaitable<Error> Client::Close() {
  auto self = shared_from_this();
  closed_ = true;
  // An attempt that has no session yet, or a back-off wait, ends at once.
  if (dialing_) {
    boost::system::error_code ignored;
    dialing_->close(ignored);
  }
  if (backoff_timer_) backoff_timer_->cancel();
  if (!session_) co_return Error("session is not initialized");

  auto session = session_;
  auto executor = co_await net::this_coro::executor;
  struct Drain {
    bool done = false;
    net::steady_timer* timer = nullptr;
  };
  auto drain = std::make_shared<Drain>();
  net::co_spawn(
      executor,
      [self, session, drain]() -> net::awaitable<void> {
        if (Error e = co_await session->GoAway()) {
          self->log_.Debug(fmt::format("Session go away failed: {}", e.Text()));
        }
        co_await self->http_forwards_.Wait();
        drain->done = true;
        if (drain->timer) drain->timer->cancel();
      },
      net::detached);
  if (!drain->done) {
    net::steady_timer timer(executor, kCloseDrainTimeout);
    drain->timer = &timer;
    SlotGuard<net::steady_timer> guard{drain->timer};
    co_await timer.async_wait(kAsTuple);
  }
  if (!drain->done) log_.Info("Timeout waiting for connections to finish");
  session->Close();
  co_return Error{};
}

net::awaitable<void> Client::ForwardTask(std::shared_ptr<mux::MuxStream> stream,
                                         ControlMessage message, bool counted) {
  auto self = shared_from_this();
  const ForwardSettings settings = forward_;
  co_await ForwardStream(stream, message, settings);
  --forwards_;
  if (counted) http_forwards_.Done();
  co_await stream->Close();
}

}  // namespace pravellix::tunnel
