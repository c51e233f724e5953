// A TCP relay that stands for a long network link, for bench/long_link_bench.sh: everything that
// crosses it is paced at the link's rate and arrives half a round trip after the link sent it, so
// that programs on one machine see what they would see across a continent.
//
// Usage: link_relay --listen HOST:PORT --target HOST:PORT --rtt-ms MS --rate-mbit MBIT
//                   [--queue-bytes N]
//
// HOST is an IP literal; --listen port 0 picks a free one. Prints "listening on HOST:PORT" once
// bound; stops on SIGINT or SIGTERM. Each accepted connection gets one to the target, and each
// direction of the pair is a link of its own:
//
// - Serialization: a piece of S bytes (at most kPieceBytes) leaves at
//   max(now, previous departure) + S / rate and arrives one-way delay (rtt / 2) later.
// - Bottleneck queue: bytes accepted but not yet serialized are at most --queue-bytes (default the
//   larger of 256 KiB and one bandwidth-delay product, the usual size of a router's buffer, plus at
//   most one read). While it is full the relay does not read its source, so the sender's TCP sees
//   back-pressure as it would see a full path. There are no losses: the model is a link with an
//   ideal TCP on it, and what it brings out is the windows above TCP.
// - Propagation: bytes between departure and arrival are held in memory (rate x delay). Bytes that
//   arrived but that the receiver does not take yet count too; a direction holds at most the queue,
//   one one-way delay's worth of bytes and two reads, and stops reading its source past that.
// - Handshake: a new connection costs a round trip before the client's first byte leaves (the
//   client's data goes with the ACK of the SYN/SYN-ACK exchange) and a round trip and a half before
//   the server's, so a new connection plus a request and its answer take two round trips.
// - Ends: EOF from one side is passed on as shutdown(send) to the other once the bytes before it
//   arrived; once both directions ended, both sockets close. A read error (a reset) closes both
//   sockets with a reset once the bytes before it arrived, a write error (the receiver is gone) at
//   once.
//
// Socket buffers: every socket of the relay has SO_RCVBUF and SO_SNDBUF of kSocketBufferBytes
// (the kernel doubles it), so that loopback buffering adds little to the link's own: the link's
// queue and propagation are the relay's memory, bounded as above. Every socket has TCP_NODELAY.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/output.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr size_t kReadBytes = 64 << 10;   // one read from a source
constexpr size_t kPieceBytes = 16 << 10;  // the unit the link paces
constexpr size_t kMaxWriteBytes = 256 << 10;
constexpr size_t kMaxWritePieces = 32;
constexpr int kSocketBufferBytes = 64 << 10;
constexpr size_t kMinQueueBytes = 256 << 10;

struct LinkProfile {
  Clock::duration rtt{};
  Clock::duration one_way{};
  double bytes_per_second = 0;
  size_t queue_bytes = 0;
  size_t hold_bytes = 0;  // the most one direction holds before it stops reading

  Clock::duration SerializeTime(size_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_second));
  }
  size_t BytesIn(Clock::duration span) const {
    return static_cast<size_t>(std::chrono::duration<double>(span).count() * bytes_per_second);
  }
};

// Bytes of one read, shared by the pieces cut from it.
using Chunk = std::shared_ptr<char[]>;

// Chunks are used again rather than freed (and never zeroed): a gigabit per second of fresh ones
// costs more in page faults and zeroing than the relay's copies do. One loop, so one pool for
// every connection.
class ChunkPool {
 public:
  Chunk Take() {
    if (free_.empty()) return Chunk(new char[kReadBytes]);
    Chunk chunk = std::move(free_.back());
    free_.pop_back();
    return chunk;
  }
  // Keeps `chunk` if no piece holds it any more.
  void Give(Chunk chunk) {
    if (chunk.use_count() == 1 && free_.size() < kMaxFreeChunks) free_.push_back(std::move(chunk));
  }

 private:
  static constexpr size_t kMaxFreeChunks = 256;
  std::vector<Chunk> free_;
};
ChunkPool chunk_pool;

struct Piece {
  Chunk chunk;
  size_t offset = 0;
  size_t size = 0;
  Clock::time_point arrival;
};

// One direction of a connection: bytes read from `from` cross the link and are written to `to`.
struct Direction {
  Direction(tcp::socket& source, tcp::socket& sink, Clock::time_point opens)
      : from(source),
        to(sink),
        reader_timer(source.get_executor()),
        writer_timer(source.get_executor()),
        opens_at(opens),
        last_departure(opens) {}

  tcp::socket& from;
  tcp::socket& to;
  net::steady_timer reader_timer;
  net::steady_timer writer_timer;
  Clock::time_point opens_at;        // no byte leaves earlier (the handshake)
  Clock::time_point last_departure;  // when the link has serialized every byte accepted so far
  std::deque<Piece> pieces;          // accepted, not yet written to `to`
  size_t held = 0;                   // their bytes
  bool eof = false;                  // the source ended after the last piece
  bool reset = false;                // ... with an error rather than EOF
  Clock::time_point eof_arrival;
  bool writer_idle = false;
  bool reader_blocked = false;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(tcp::socket client, tcp::socket server, const LinkProfile& profile, Clock::time_point accepted)
      : client_(std::move(client)),
        server_(std::move(server)),
        profile_(profile),
        up_(client_, server_, accepted + profile.rtt),
        down_(server_, client_, accepted + profile.rtt + profile.one_way) {}

  void Start() {
    auto self = shared_from_this();
    auto executor = client_.get_executor();
    for (Direction* d : {&up_, &down_}) {
      net::co_spawn(executor, Read(*d, self), net::detached);
      net::co_spawn(executor, Write(*d, self), net::detached);
    }
  }

 private:
  static net::awaitable<void> WaitUntil(net::steady_timer& timer, Clock::time_point when) {
    timer.expires_at(when);
    co_await timer.async_wait(kNoThrow);
  }

  // Reads the source while the link has room, stamping each piece with its arrival.
  net::awaitable<void> Read(Direction& d, std::shared_ptr<Link> self) {
    for (;;) {
      if (closed_) co_return;
      auto base = std::max(Clock::now(), d.opens_at);
      // The bottleneck queue is what the link has accepted but not yet serialized.
      auto room_at = d.last_departure - profile_.SerializeTime(profile_.queue_bytes);
      if (room_at > base) {
        co_await WaitUntil(d.reader_timer, room_at);
        continue;
      }
      if (d.held >= profile_.hold_bytes) {
        d.reader_blocked = true;
        co_await WaitUntil(d.reader_timer, Clock::time_point::max());
        d.reader_blocked = false;
        continue;
      }
      Chunk chunk = chunk_pool.Take();
      auto [ec, n] = co_await d.from.async_read_some(net::buffer(chunk.get(), kReadBytes), kNoThrow);
      if (closed_) co_return;
      auto now = Clock::now();
      base = std::max(now, d.opens_at);
      if (ec) {  // the end or a reset travels behind the bytes before it
        d.eof = true;
        d.reset = ec != net::error::eof;
        d.eof_arrival = std::max(base, d.last_departure) + profile_.one_way;
        if (d.writer_idle) d.writer_timer.cancel();
        co_return;
      }
      if (n == 0) {
        chunk_pool.Give(std::move(chunk));
        continue;
      }
      for (size_t offset = 0; offset < n; offset += kPieceBytes) {
        size_t size = std::min(kPieceBytes, n - offset);
        d.last_departure = std::max(base, d.last_departure) + profile_.SerializeTime(size);
        d.pieces.push_back(Piece{chunk, offset, size, d.last_departure + profile_.one_way});
        d.held += size;
      }
      if (d.writer_idle) d.writer_timer.cancel();
    }
  }

  // Writes every piece that has arrived, and passes the source's end on after the last one.
  net::awaitable<void> Write(Direction& d, std::shared_ptr<Link> self) {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(kMaxWritePieces);
    for (;;) {
      if (closed_) co_return;
      auto now = Clock::now();
      if (d.pieces.empty()) {
        if (!d.eof) {
          d.writer_idle = true;
          co_await WaitUntil(d.writer_timer, Clock::time_point::max());
          d.writer_idle = false;
          continue;
        }
        if (d.eof_arrival > now) {
          co_await WaitUntil(d.writer_timer, d.eof_arrival);
          continue;
        }
        if (d.reset) {
          Close();
          co_return;
        }
        boost::system::error_code ignored;
        d.to.shutdown(tcp::socket::shutdown_send, ignored);
        if (++ended_ == 2) Close(false);
        co_return;
      }
      if (d.pieces.front().arrival > now) {
        co_await WaitUntil(d.writer_timer, d.pieces.front().arrival);
        continue;
      }
      buffers.clear();
      size_t bytes = 0;
      for (const Piece& piece : d.pieces) {
        if (piece.arrival > now || buffers.size() == kMaxWritePieces || bytes >= kMaxWriteBytes) break;
        buffers.emplace_back(piece.chunk.get() + piece.offset, piece.size);
        bytes += piece.size;
      }
      auto [ec, written] = co_await net::async_write(d.to, buffers, kNoThrow);
      if (closed_) co_return;
      if (ec) {
        Close();
        co_return;
      }
      for (size_t i = 0; i < buffers.size(); ++i) {
        chunk_pool.Give(std::move(d.pieces.front().chunk));
        d.pieces.pop_front();
      }
      d.held -= bytes;
      if (d.reader_blocked) d.reader_timer.cancel();
    }
  }

  // Closes both sockets (with a reset unless both directions ended) and wakes every task.
  void Close(bool reset = true) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    for (tcp::socket* socket : {&client_, &server_}) {
      if (reset) socket->set_option(net::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
    }
    for (Direction* d : {&up_, &down_}) {
      d->reader_timer.cancel();
      d->writer_timer.cancel();
    }
  }

  tcp::socket client_;
  tcp::socket server_;
  const LinkProfile& profile_;
  Direction up_;
  Direction down_;
  bool closed_ = false;
  int ended_ = 0;  // directions whose end was passed on
};

void SetOptions(tcp::socket& socket, boost::system::error_code& ec) {
  socket.set_option(net::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  if (!ec) socket.set_option(net::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
}

net::awaitable<void> Connect(tcp::socket client, tcp::endpoint target, const LinkProfile& profile) {
  auto accepted = Clock::now();
  boost::system::error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  tcp::socket server(client.get_executor());
  server.open(target.protocol(), ec);
  if (!ec) SetOptions(server, ec);
  if (!ec) std::tie(ec) = co_await server.async_connect(target, kNoThrow);
  if (ec) {  // the target refused: so does the link
    client.set_option(net::socket_base::linger(true, 0), ec);
    co_return;
  }
  std::make_shared<Link>(std::move(client), std::move(server), profile, accepted)->Start();
}

net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, tcp::endpoint target, const LinkProfile& profile) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors, for a moment: wait instead of spinning
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    net::co_spawn(acceptor.get_executor(), Connect(std::move(socket), target, profile), net::detached);
  }
}

std::optional<double> ParseNumber(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= 0)) {
    return std::nullopt;
  }
  return value;
}

std::optional<tcp::endpoint> ParseEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = ParseNumber(text.substr(colon + 1));
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = net::ip::make_address(std::string(host), ec);
  if (!port || *port > 65535 || *port != static_cast<unsigned short>(*port) || ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(*port));
}

struct Options {
  tcp::endpoint listen;
  tcp::endpoint target;
  LinkProfile profile;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  std::optional<tcp::endpoint> listen, target;
  std::optional<double> rtt_ms, rate_mbit, queue_bytes;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    if (name == "--listen") {
      listen = ParseEndpoint(value);
    } else if (name == "--target") {
      target = ParseEndpoint(value);
    } else if (name == "--rtt-ms") {
      rtt_ms = ParseNumber(value);
    } else if (name == "--rate-mbit") {
      rate_mbit = ParseNumber(value);
    } else if (name == "--queue-bytes") {
      queue_bytes = ParseNumber(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || !listen || !target || !rtt_ms || !rate_mbit || *rate_mbit <= 0) return std::nullopt;
  Options options{*listen, *target, {}};
  auto& p = options.profile;
  p.rtt = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(*rtt_ms));
  p.one_way = p.rtt / 2;
  p.bytes_per_second = *rate_mbit * 1e6 / 8;
  p.queue_bytes =
      queue_bytes ? static_cast<size_t>(*queue_bytes) : std::max(kMinQueueBytes, p.BytesIn(p.rtt));
  p.hold_bytes = p.queue_bytes + p.BytesIn(p.one_way) + 2 * kReadBytes;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    pravellix::WriteAll(
        2,
        "usage: link_relay --listen HOST:PORT --target HOST:PORT --rtt-ms MS --rate-mbit MBIT "
        "[--queue-bytes N]\n");
    return 2;
  }
  net::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(options->listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit the buffer sizes; they must be set before listen to shape the window.
  if (!ec) acceptor.set_option(net::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  if (!ec) acceptor.set_option(net::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  if (!ec) acceptor.bind(options->listen, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    pravellix::WriteAll(2, "link_relay: cannot listen: " + ec.message() + "\n");
    return 1;
  }
  auto bound = acceptor.local_endpoint(ec);
  pravellix::PrintLine("listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()));

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  net::co_spawn(io, AcceptLoop(acceptor, options->target, options->profile), net::detached);
  io.run();
  return 0;
}
