// The tunnel client: keeps one tunnel to the tunnel server alive, reconnecting forever with an
// exponential back-off, reports every change of its state on a channel, and forwards each
// stream the server announces to the local service.
//
// Threading: a client lives on one executor; Start, Close and every internal task run there.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/descriptor_limit.h"
#include "common/error.h"
#include "common/log_throttle.h"
#include "common/tunnel_protocol.h"
#include "common/std_log.h"
#include "mux/api.h"
#include "mux/transport.h"
#include "tunnel/client_state.h"
#include "tunnel/control_message.h"
#include "tunnel/forward.h"
#include "tunnel/logger.h"
#include "tunnel/reconnect_schedule.h"
#include "tunnel/traffic_tap.h"
#include "io/wait_group.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

// Unbuffered (zero capacity): a change reaches the reader only if it is waiting at that moment.
using StateChangeChannel =
    net::experimental::channel<void(boost::system::error_code, std::shared_ptr<ClientStateChange>)>;

struct ClientConfig {
  std::string Identifier;  // sent in the identifier header; copied into every state change
  std::string ServerAddr;  // "host:port" of the tunnel server
  bool TLS = false;        // the connection to the server runs over TLS, verified for ServerAddr's host
  bool Debug = false;      // the client's logger writes DEBUG lines
  std::string LocalAddr;   // where HTTP and WebSocket streams are forwarded
  std::shared_ptr<StateChangeChannel> StateChanges;  // may be null

  // Limits; the defaults are the product's behaviour.
  // Streams forwarded at once; the stream for a request beyond it is closed at once.
  int MaxForwards = kMostForwards;
  // The descriptors forwards may hold, shared with the other tunnels of the process
  // (common/descriptor_limit.h): each forward takes DescriptorsPerForward of them for as long as it
  // runs, and a request that finds too few left is refused like one beyond MaxForwards. Null:
  // MaxForwards alone limits.
  std::shared_ptr<DescriptorBudget> Descriptors;
  int DescriptorsPerForward = kDescriptorsPerForward;
  // The tunnel server's time to answer the CONNECT request (its whole header).
  std::chrono::nanoseconds ConnectAnswerLimit = std::chrono::seconds(30);
  // The TLS handshake with the server (when TLS is set).
  std::chrono::nanoseconds TlsHandshakeLimit = std::chrono::seconds(10);
  // How long Close waits for HTTP forwards in flight before it closes the session.
  std::chrono::nanoseconds CloseDrainLimit = std::chrono::seconds(10);

  // Hooks for embedding and tests; the defaults are the product's behaviour.
  ReconnectSettings Reconnect;             // back-off settings
  ReconnectSchedule::RandomSource Random;  // empty: a seeded generator
  LogSink LogOutput;  // the client's log lines and its multiplexer's; empty: standard error
  // The forwards' "http" and "tcp" log lines; empty: the process-wide loggers of those names.
  LogSink ForwardLogOutput;
  LineSink ProgressOutput;                 // forwarding progress lines; empty: standard output
  std::shared_ptr<TrafficTap> Tap;         // a local inspector's view; null: none
};

using tunnel_protocol::kControlGreeting;
using tunnel_protocol::kControlReply;
inline constexpr std::chrono::seconds kControlOpenTimeout{10};

// The multiplexer settings of every tunnel session.
mux::MuxConfig TunnelMuxConfig();

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig config);

  // Runs connection attempts until the client is closed; returns the last attempt's error.
  net::awaitable<Error> Start();
  // Graceful stop: go-away, up to 10 seconds for HTTP forwards in flight, then the session is
  // closed; Start then returns with ClientClosed. The closed flag is set in every case.
  net::awaitable<Error> Close();

  ClientState State() const { return state_.load(); }
  const ReconnectSchedule& Schedule() const { return schedule_; }
  // Takes the started notice posted after a successful greeting, if any.
  std::optional<bool> TakeStartedNotice();
  const Logger& Log() const { return log_; }

 private:
  // Offers the change without waiting, then moves the state on; returns the previous state.
  // A delivered change lets the reader run once before the client goes on, so a reader that
  // waits again at once also sees the change that follows immediately.
  net::awaitable<ClientState> RecordState(ClientState next, Error error = {});
  void PostStartedNotice();

  // The part of an attempt before the multiplexer: the connection to the server, its CONNECT
  // request and the accepted answer (with what followed it), or the error that ended it.
  struct ServerConnection {
    std::optional<mux::Transport> transport;  // set once dialled (and, with TLS, the handshake done)
    std::string trailing_bytes;
  };
  net::awaitable<std::pair<ServerConnection, Error>> ConnectToServer();
  // One connection attempt; always ends with an error (attempt.cc, with the control loop and the
  // per-stream task).
  net::awaitable<Error> Attempt();
  net::awaitable<Error> ControlLoop(std::shared_ptr<mux::MuxSession> session, ControlDecoder& decoder);
  // Go-away, then the wait for HTTP forwards in flight.
  net::awaitable<bool> Drain(std::shared_ptr<mux::MuxSession> session);
  // Whether one more forward may run: under MaxForwards, and its descriptors taken from the budget.
  bool TakeForwardSlot();
  void GiveForwardSlot();
  // A request beyond the forwards allowed: one warning a second at most says why its stream is
  // closed.
  void RefuseStream(uint32_t stream_id);
  net::awaitable<void> ForwardTask(std::shared_ptr<mux::MuxStream> stream, ControlMessage message,
                                   bool counted);

  ClientConfig config_;
  mux::MuxConfig mux_config_;
  // With ForwardLogOutput set, the forwards' own loggers (the process-wide ones otherwise).
  std::optional<Logger> http_log_;
  std::optional<Logger> tcp_log_;
  ForwardSettings forward_;
  Logger log_;
  std::atomic<ClientState> state_{ClientState::ClientUnknown};
  bool closed_ = false;
  std::optional<bool> started_notice_;
  ReconnectSchedule schedule_;
  io::WaitGroup http_forwards_;                                   // HTTP forwards in flight
  int forwards_ = 0;                                          // forwards of every protocol in flight
  LogThrottle refusal_log_;  // at most one warning a second
  int control_loops_ = 0;                                     // raised while a control loop runs
  std::shared_ptr<mux::MuxSession> session_;
  // Close emits here: it cuts short the back-off wait and the way to the server (the session, once
  // there is one, is closed instead).
  net::cancellation_signal stop_;
};

// Validates the configuration and sets up a client; connects nothing.
std::pair<std::shared_ptr<Client>, Error> NewClient(ClientConfig config);

}  // namespace pravellix::tunnel
