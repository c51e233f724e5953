// Public interface of the stream multiplexer (yamux, protocol version 0), shared by the tunnel
// client (client role) and the reference tunnel service (server role).
//
// Threading: a session and its streams live on one executor (the program's single event loop);
// every operation must be awaited from a coroutine running on that executor. Nothing here blocks
// a thread.
//
// Error texts are those of the protocol's error table ("session shutdown", "stream closed", ...);
// a read that reaches the end of a stream returns {0, EofError()}.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/std_log.h"

namespace pravellix::mux {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Which side of the connection a session plays: the client opens odd stream IDs (1, 3, 5, ...),
// the server even ones (2, 4, 6, ...).
enum class Role { Client, Server };

struct MuxConfig {
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  std::chrono::nanoseconds KeepAliveInterval = 30s;
  std::chrono::nanoseconds ConnectionWriteTimeout = 10s;
  uint32_t MaxStreamWindowSize = 262144;
  LogSink LogOutput;  // empty: standard error
  // At most this many streams open at once: a SYN beyond it is refused with RST. 0: no limit (the
  // tunnel client's setting); the service sets one so that no client can make it hold streams
  // without bound.
  size_t MaxStreams = 0;
  // Whether the peer may open streams. Off (the tunnel client, which only ever opens streams), a
  // stream the peer opens is reset at once and nothing of it is kept, its data included; on, it
  // waits for Accept in the accept queue (AcceptBacklog of them at most).
  bool AcceptStreams = true;
  // Receive windows that grow on long links (mux/receive_window.h says when): one stream's window
  // up to MaxGrownStreamWindow, the windows of a session together at most GrownWindowBudget beyond
  // their initial size. A ceiling at or below MaxStreamWindowSize turns growth off. Where the link's
  // bandwidth-delay product fits in the initial window, windows never grow.
  uint32_t MaxGrownStreamWindow = 16 << 20;
  uint64_t GrownWindowBudget = 64 << 20;
};

// The first rule a configuration breaks, or no error.
Error VerifyConfig(const MuxConfig& config);

class MuxStream;
class Transport;  // mux/transport.h

class MuxSession {
 public:
  virtual ~MuxSession() = default;

  // Starts a session over a connected socket: validates `config` (nullptr: the defaults), starts
  // the receive loop, the send loop and the keep-alive task, and writes nothing. `initial_bytes`
  // are bytes already read from the connection that belong to the multiplexer (they are parsed
  // before anything read from the socket).
  static std::pair<std::shared_ptr<MuxSession>, Error> Create(net::ip::tcp::socket socket,
                                                              const MuxConfig* config, Role role,
                                                              std::string initial_bytes = {});
  // The same over a connection that may be a TLS stream (its handshake done).
  static std::pair<std::shared_ptr<MuxSession>, Error> Create(Transport&& connection,
                                                              const MuxConfig* config, Role role,
                                                              std::string initial_bytes = {});

  // Opens a stream; returns once its SYN has been written (it does not wait for the ACK).
  virtual net::awaitable<std::pair<std::shared_ptr<MuxStream>, Error>> Open() = 0;
  // Waits for a stream the peer opened, sends its ACK and returns it.
  virtual net::awaitable<std::pair<std::shared_ptr<MuxStream>, Error>> Accept() = 0;
  // Sends a go-away with code Normal and waits until it is written.
  virtual net::awaitable<Error> GoAway() = 0;
  // One ping and its reply; the round-trip time.
  virtual net::awaitable<std::pair<std::chrono::nanoseconds, Error>> Ping() = 0;
  // Ends the session: closes the connection, wakes every waiter, marks every stream closed.
  // Sends no frame. Safe to call more than once.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Completes once the session has ended and its receive and send loops have finished.
  virtual net::awaitable<void> Done() = 0;
  // The error that ended the session ("session shutdown" after a plain Close).
  virtual Error ShutdownError() const = 0;
  // The streams the session holds: open or half-closed, and those waiting to be accepted.
  virtual size_t StreamCount() const = 0;

  virtual std::string LocalAddr() const = 0;  // "127.0.0.1:1234"
  virtual std::string RemoteAddr() const = 0;
  virtual net::any_io_executor get_executor() = 0;
  // A round trip of the connection measured outside the session (a handshake before it); windows
  // grow only on links whose round trip is known. The session also measures it itself: a stream's
  // SYN to its ACK, a ping to its reply.
  virtual void NoteRoundTrip(std::chrono::nanoseconds sample) = 0;
};

class MuxStream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~MuxStream() = default;

  // Returns buffered bytes at once, else waits for data, a close, a reset or the read deadline.
  virtual net::awaitable<std::pair<size_t, Error>> Read(net::mutable_buffer buffer) = 0;
  // Sends all bytes (as many frames as the send window allows, waiting for window updates).
  // Concurrent writes on one stream do not interleave. The bytes are not copied.
  virtual net::awaitable<std::pair<size_t, Error>> Write(net::const_buffer bytes) = 0;
  // Close: sends FIN once; a second close does nothing. Never fails. From then on a read
  // returns what is already buffered and then the end of the stream, without waiting for the
  // peer's FIN, so whoever reads this stream learns at once that it is done with.
  virtual net::awaitable<void> Close() = 0;
  // A true half-close, for relays that pass one on: sends FIN like Close, but reads go on
  // delivering what the peer sends until its own FIN. A later Close ends the reading too.
  virtual net::awaitable<void> CloseWrite() = 0;
  // Aborts the stream: sends RST, drops what is buffered and forgets the stream at once. Reads and
  // writes fail with "connection reset" from then on. For a peer's stream that must not cost
  // anything (the service refusing streams it never asked for); never needed by the tunnel client.
  virtual net::awaitable<void> Reset() = 0;

  // A zero time_point means no deadline. A deadline is read when a wait begins.
  virtual void SetDeadline(Clock::time_point when) = 0;
  virtual void SetReadDeadline(Clock::time_point when) = 0;
  virtual void SetWriteDeadline(Clock::time_point when) = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual uint32_t StreamID() const = 0;
  // Calls `on_end` once if the stream is reset by the peer or its session ends, so that work
  // blocked outside the stream (a write to a peer that does not read) can let go. An orderly
  // close does not call it. Calls it at once if that has already happened; replaces an earlier
  // callback; an empty function removes it.
  virtual void SetEndHook(std::function<void()> on_end) = 0;
};

}  // namespace pravellix::mux
