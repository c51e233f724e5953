// One live tunnel: a multiplexer session with a tunnel client, its control stream, and the pairing
// of announced requests with the streams the client opens for them.
//
// The client answers every control message by opening one stream, in the order of the messages,
// and numbers its streams 1 (the control stream), 3, 5, ...: the stream for the n-th request is the
// one with ID 1 + 2n, and each request is paired with the stream of that ID. A stream the session
// resets at its SYN (the tunnel's stream limit) thus costs its own request only, which fails at
// once, and a request that gives up waiting keeps its place: the stream that arrives for it later
// is reset instead of being handed to the next request.
#pragma once

#include "common/tunnel_protocol.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/log_throttle.h"
#include "io/event.h"
#include "mux/api.h"
#include "server/server_settings.h"

namespace pravellix::server {

namespace net = boost::asio;

// The transport protocols a control message announces.
enum class StreamProtocol {
  Http = tunnel_protocol::kProtocolHTTP,
  Tcp = tunnel_protocol::kProtocolTCP,
  WebSocket = tunnel_protocol::kProtocolWebSocket,
};

// The control message for one request, as the client decodes it.
std::string ControlMessageJson(StreamProtocol protocol, int local_port = 0);

// The most requests one tunnel keeps waiting for their streams (fewer when the tunnel may hold
// fewer streams open). Their control messages then never fill the control stream's window, so
// a client that stops reading costs at most this many entries and messages.
inline constexpr size_t kMaxWaitingRequests = 4096;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_streams` is the most streams the session holds open (0: no limit).
  Tunnel(const Project& project, std::shared_ptr<mux::MuxSession> session,
         std::shared_ptr<mux::MuxStream> control, std::string peer, size_t max_streams = 0);

  // Starts pairing incoming streams and watching the control stream. `on_gone` runs once, when
  // the tunnel ends for any reason.
  void Start(std::function<void(Tunnel*)> on_gone);

  // Announces one request on the control stream and waits (at most `limit`) for the stream the
  // client opens for it; it fails as soon as the session refuses that stream (the tunnel's stream
  // limit). With as many requests waiting as the tunnel takes it fails at once; and when the
  // oldest of them has waited its whole time in vain, the client answers no control messages: the
  // tunnel is closed (the client dials again and starts afresh).
  net::awaitable<std::pair<std::shared_ptr<mux::MuxStream>, Error>> RequestStream(StreamProtocol protocol,
                                                                                  Clock::duration limit);

  // Ends the tunnel: closes the session; waiting requests fail. Safe to call more than once.
  void Close();
  bool IsClosed() const { return closed_; }

  const Project& project() const { return project_; }
  const std::string& peer() const { return peer_; }

 private:
  struct PendingStream {
    explicit PendingStream(uint64_t id) : stream_id(id) {}
    io::Event settled;  // a stream came for the request, or an error: set once, by Settle
    uint64_t stream_id;  // of the stream the client opens for this request
    std::shared_ptr<mux::MuxStream> stream;
    Error error;
    bool abandoned = false;
  };

  net::awaitable<void> PairIncomingStreams();
  net::awaitable<void> WatchControlStream();
  net::awaitable<void> FlushControlMessages();
  void Settle(PendingStream& pending, std::shared_ptr<mux::MuxStream> stream, Error error);
  // The session reset the stream with this ID at its SYN: its request fails now.
  void FailRefused(uint32_t stream_id);
  void LogUnrequested(uint32_t stream_id);

  Project project_;
  std::shared_ptr<mux::MuxSession> session_;
  std::shared_ptr<mux::MuxStream> control_;
  std::string peer_;
  std::function<void(Tunnel*)> on_gone_;
  std::deque<std::shared_ptr<PendingStream>> pending_;  // at most max_waiting_, by stream ID
  size_t max_waiting_;
  uint64_t next_stream_id_;  // of the stream the client opens for the next request announced
  std::string outgoing_;  // control messages not yet handed to the stream
  bool writing_ = false;
  bool closed_ = false;
  LogThrottle unrequested_log_;
};

}  // namespace pravellix::server
