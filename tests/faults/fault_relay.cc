/*
 * Relays TCP connections from a loopback port to one target and, on command, cuts them, freezes
 * them, stops reading from one side or slips extra bytes between two frames. One thread runs the
 * loop that owns the connections; the commands that change them go through Run, which posts to
 * that loop and waits. Each connection has two directions, each with a Reader that fills a queue
 * and a Writer that drains it, and both sleep on a shared timer that is cancelled when state
 * changes. Counters and times are kept apart, as atomics or under a mutex, so that callers can
 * read them from their own thread.
 */
#include "faults/fault_relay.h"
#include "support/loopback_listener.h"

#include "common/as_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

namespace pravellix::faults {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kChunk = 64 * 1024;
// Version (1 byte), type (1), flags (2), stream id (4) and length (4), the numbers in big-endian
// order.
constexpr size_t kHeaderBytes = 12;
// Limits memory only: frames beyond it are still followed and relayed, just not recorded.
constexpr size_t kMaxFramesKept = 1000000;

// Follows one direction's bytes: first an HTTP head up to its empty line, then frames. It tells
// where one unit (the head, a frame header, a frame's payload) ends, so that injected bytes can go
// between two frames.
class FrameTracker {
 public:
  explicit FrameTracker(bool enabled) : enabled_(enabled) {}

  // Whether the bytes consumed so far end exactly between two frames (always, without framing).
  bool AtBoundary() const { return !enabled_ || (phase_ == Phase::kHeader && header_.size() == 0); }

  // Consumes bytes up to the end of the current unit at most; returns how many it took.
  size_t Consume(std::string_view data, std::vector<FrameHeader>& seen) {
    // Without framing the whole piece counts as one unit and no phase is ever left.
    if (!enabled_) return data.size();
    switch (phase_) {
      case Phase::kHead: {
        for (size_t i = 0; i < data.size(); ++i) {
          // Holds the last four bytes, the oldest shifted out, so the empty line is found even
          // when one read ends in CR LF and the next begins with CR LF.
          tail_ = (tail_ << 8) | static_cast<uint8_t>(data[i]);
          if (tail_ == 0x0d0a0d0a) {
            phase_ = Phase::kHeader;
            // Bytes after the head already belong to the first frame; the caller passes them in
            // again.
            return i + 1;
          }
        }
        return data.size();
      }
      case Phase::kHeader: {
        // A header may be split over reads: with 5 bytes kept, at most 7 more are taken.
        size_t take = std::min(data.size(), kHeaderBytes - header_.size());
        header_.append(data.substr(0, take));
        if (header_.size() == kHeaderBytes) {
          // The step through uint8_t matters where char is signed: 0xff would otherwise widen to
          // 0xffffffff and overwrite the neighbouring bytes when combined.
          auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(header_[i])); };
          FrameHeader h;
          h.version = static_cast<uint8_t>(byte(0));
          h.type = static_cast<uint8_t>(byte(1));
          h.flags = static_cast<uint16_t>(byte(2) << 8 | byte(3));
          h.stream_id = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
          h.length = byte(8) << 24 | byte(9) << 16 | byte(10) << 8 | byte(11);
          header_.clear();
          if (seen.size() < kMaxFramesKept) seen.push_back(h);
          // Only a data frame's length counts bytes that follow. An empty data frame stays in the
          // header phase, so the boundary right after it is seen at once.
          if (h.type == kFrameData && h.length > 0) {
            phase_ = Phase::kPayload;
            payload_left_ = h.length;
          }
        }
        return take;
      }
      case Phase::kPayload: {
        // A payload may span reads: of 100000 bytes, a full 65536-byte read leaves 34464 for the
        // next ones.
        size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), payload_left_));
        payload_left_ -= take;
        if (payload_left_ == 0) phase_ = Phase::kHeader;
        return take;
      }
    }
    return data.size();
  }

 private:
  enum class Phase { kHead, kHeader, kPayload };
  bool enabled_;
  Phase phase_ = Phase::kHead;
  uint32_t tail_ = 0;
  std::string header_;
  uint64_t payload_left_ = 0;
};

// The mutex guards the vectors, which the loop appends to while other threads copy them; the
// atomics are read without it.
struct Stats {
  mutable std::mutex mutex;
  std::vector<FaultRelay::Clock::time_point> accepted, ended;
  std::vector<FrameHeader> frames[2];
  std::atomic<uint64_t> passed[2] = {0, 0};
  std::atomic<size_t> open{0};
};

size_t Index(Toward toward) {
  return toward == Toward::kTarget ? 0 : 1;
}

// One way through a connection. It is touched only on the relay's loop and therefore needs no
// lock.
struct Direction {
  Direction(Toward t, bool framing) : toward(t), tracker(framing) {}
  Toward toward;
  FrameTracker tracker;
  std::deque<std::string> queue;  // bytes to write, in order
  // Includes the piece being written, since Writer subtracts it only after the write. Reader waits
  // for zero before it reads again.
  size_t queued_bytes = 0;
  std::deque<std::string> pending;  // injections waiting for the end of the current frame
  bool holding = false;             // read bytes held back by a freeze, not yet queued
  bool stalled = false;             // the source is not read (its peer's sends back up)
  bool end_after_queue = false;     // the source ended: shut down the destination once drained
  bool writer_done = false;
};

// Shared by the relay's list and the running coroutines, so it outlives its removal from the list
// until the last coroutine ends.
struct Connection {
  Connection(tcp::socket accepted, bool framing)
      : dialer(std::move(accepted)),
        target(dialer.get_executor()),
        changed(dialer.get_executor(), net::steady_timer::time_point::max()),
        up(Toward::kTarget, framing),
        down(Toward::kDialer, framing) {}

  tcp::socket dialer, target;
  net::steady_timer changed;  // cancelled whenever something a waiting coroutine checks changes
  Direction up, down;         // dialer -> target, target -> dialer
  bool frozen = false;
  bool closed = false;
  bool counted_end = false;

  // Wakes those waiting now and leaves no mark for later ones. Waiters therefore test their
  // condition in a loop, with no suspension between the test and the wait.
  void Notify() { changed.cancel(); }
  net::awaitable<void> Wait() { co_await changed.async_wait(kAsTuple); }
  // Compares addresses, so `d` must be this connection's own `up` or `down`, not a copy.
  tcp::socket& From(const Direction& d) { return &d == &up ? dialer : target; }
  tcp::socket& To(const Direction& d) { return &d == &up ? target : dialer; }
};

}  // namespace

// Gives the twelve header bytes only; the payload of a data frame is for the caller to append.
std::string EncodeFrame(const FrameHeader& h) {
  std::string out(kHeaderBytes, '\0');
  auto put = [&](size_t at, uint32_t value, int bytes) {
    // Highest byte first: 0x0102 in two bytes is shifted by 8 to give 1, then by 0 to give 2.
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  };
  put(0, h.version, 1);
  put(1, h.type, 1);
  put(2, h.flags, 2);
  put(4, h.stream_id, 4);
  put(8, h.length, 4);
  return out;
}

struct FaultRelay::Impl {
  Impl(const std::string& target, Options opts) : options(opts), acceptor(io) {
    auto colon = target.rfind(':');
    // The host part must be a numeric address: make_address resolves no names and throws on them.
    target_endpoint = tcp::endpoint(net::ip::make_address(target.substr(0, colon)),
                                    static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
  }

  Options options;
  // Declared before the acceptor and the connections, so it is destroyed after the sockets that
  // belong to it.
  net::io_context io;
  // Keeps run() from returning while nothing is pending; the destructor lets go of it.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor;
  tcp::endpoint target_endpoint;
  std::list<std::shared_ptr<Connection>> connections;
  Stats stats;
  std::thread thread;
  uint16_t port = 0;

  // Runs `command` on the relay's loop and waits for it.
  void Run(std::function<void()> command) {
    std::promise<void> done;
    // Capturing by reference works because the caller blocks until the command is done. Called
    // from the loop's own thread, this would wait for itself forever.
    net::post(io, [&] {
      command();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Ended(Connection& c) {
    if (c.counted_end) return;
    c.counted_end = true;
    --stats.open;
    std::lock_guard lock(stats.mutex);
    stats.ended.push_back(Clock::now());
  }

  // Ends a connection once, whatever calls it first. `closed` is set before the wake-up, so each
  // coroutine that resumes sees it and returns.
  void Abort(const std::shared_ptr<Connection>& c, CutHow how) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ignored;
    for (tcp::socket* s : {&c->dialer, &c->target}) {
      // The target socket is not open until Start has begun to connect.
      if (!s->is_open()) continue;
      if (how == CutHow::kReset) {
        // Lingering for zero seconds makes close send a reset and drop unsent data, instead of an
        // orderly end.
        s->set_option(net::socket_base::linger(true, 0), ignored);
      } else {
        s->shutdown(tcp::socket::shutdown_both, ignored);
      }
      s->close(ignored);
    }
    c->Notify();
    Ended(*c);
    connections.remove(c);
  }

  // Queues bytes read from the source, putting waiting injections at the first frame boundary.
  void Queue(Connection& c, Direction& d, std::string_view data) {
    // The data is cut at unit ends. If an injection waits while 60 payload bytes are outstanding,
    // those 60 are queued first, then the injection, then the next header.
    auto& seen = stats.frames[Index(d.toward)];
    std::vector<FrameHeader> frames;
    size_t at = 0;
    while (at < data.size()) {
      if (!d.pending.empty() && d.tracker.AtBoundary()) FlushPending(d);
      size_t n = d.tracker.Consume(data.substr(at), frames);
      d.queue.emplace_back(data.substr(at, n));
      d.queued_bytes += n;
      at += n;
    }
    // The boundary may fall exactly at the end of the data; without this check the injection would
    // wait for the next read.
    if (!d.pending.empty() && d.tracker.AtBoundary()) FlushPending(d);
    if (!frames.empty()) {
      std::lock_guard lock(stats.mutex);
      for (const auto& f : frames) {
        if (seen.size() < kMaxFramesKept) seen.push_back(f);
      }
    }
    c.Notify();
  }

  // Injected bytes bypass the tracker: they leave its position unchanged and do not show up in
  // FramesSeen.
  void FlushPending(Direction& d) {
    for (auto& bytes : d.pending) {
      d.queued_bytes += bytes.size();
      d.queue.push_back(std::move(bytes));
    }
    d.pending.clear();
  }

  net::awaitable<void> Reader(std::shared_ptr<Connection> c, Direction& d) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      // One chunk in flight at a time: a slow receiver slows the sender down.
      while (!c->closed && (c->frozen || d.stalled || d.queued_bytes > 0)) co_await c->Wait();
      if (c->closed) co_return;
      auto [ec, n] = co_await c->From(d).async_read_some(net::buffer(buffer.get(), kChunk), kAsTuple);
      if (c->closed) co_return;
      if (n > 0) {
        // A freeze may have come during the read. The tracker has not seen these bytes yet, so
        // Inject leaves its own to Queue while this is set.
        d.holding = true;
        while (!c->closed && c->frozen) co_await c->Wait();
        d.holding = false;
        if (c->closed) co_return;
        Queue(*c, d, std::string_view(buffer.get(), n));
      }
      if (ec) {
        if (ec == net::error::eof) {
          // An end is passed on as a half-close after the queue has drained; the other direction
          // keeps running.
          d.end_after_queue = true;
          c->Notify();
        } else {
          Abort(c, CutHow::kReset);  // a reset on one side is passed on as a reset
        }
        co_return;
      }
    }
  }

  net::awaitable<void> Writer(std::shared_ptr<Connection> c, Direction& d) {
    for (;;) {
      while (!c->closed && (c->frozen || (d.queue.empty() && !d.end_after_queue))) co_await c->Wait();
      if (c->closed) co_return;
      // Empty here means the source has ended, the only other way out of the wait above.
      if (d.queue.empty()) {
        boost::system::error_code ignored;
        c->To(d).shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      std::string piece = std::move(d.queue.front());
      d.queue.pop_front();
      auto [ec, n] = co_await net::async_write(c->To(d), net::buffer(piece), kAsTuple);
      // Lowered only after the write, which is what holds Reader to one chunk. On a failed write
      // `n` may be smaller than the piece, and only `n` counts as passed.
      d.queued_bytes -= piece.size();
      stats.passed[Index(d.toward)] += n;
      c->Notify();
      if (c->closed) co_return;
      if (ec) {
        Abort(c, CutHow::kReset);
        co_return;
      }
    }
    d.writer_done = true;
    // The later of the two writers closes the connection; by then both readers have seen the end
    // of their source.
    if (c->up.writer_done && c->down.writer_done) Abort(c, CutHow::kClose);
  }

  net::awaitable<void> Start(std::shared_ptr<Connection> c) {
    auto [ec] = co_await c->target.async_connect(target_endpoint, kAsTuple);
    // CutAll may have closed the connection during the dial; Abort then does nothing. If the
    // target refuses, the dialer, already accepted, gets a reset.
    if (ec || c->closed) {
      Abort(c, CutHow::kReset);
      co_return;
    }
    boost::system::error_code ignored;
    // Headers and payloads are written as separate small pieces, which should not wait for earlier
    // ones to be acknowledged.
    c->target.set_option(tcp::no_delay(true), ignored);
    auto ex = io.get_executor();
    net::co_spawn(ex, Reader(c, c->up), net::detached);
    net::co_spawn(ex, Writer(c, c->up), net::detached);
    net::co_spawn(ex, Reader(c, c->down), net::detached);
    net::co_spawn(ex, Writer(c, c->down), net::detached);
  }

  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(std::move(socket), options.mux_framing);
      // Listed before the dial, so that a cut also reaches a connection still being set up.
      connections.push_back(c);
      ++stats.open;
      {
        std::lock_guard lock(stats.mutex);
        stats.accepted.push_back(Clock::now());
      }
      net::co_spawn(io, Start(c), net::detached);
    }
  }

  void Inject(Toward toward, const std::string& bytes) {
    for (auto& c : connections) {
      Direction& d = toward == Toward::kTarget ? c->up : c->down;
      // Once the source has ended, Writer shuts down after what is queued, so nothing more is
      // added.
      if (c->closed || d.writer_done || d.end_after_queue) continue;
      // Goes out directly only between frames and with nothing waiting, which keeps injections in
      // order. With framing on, one made before the HTTP head is complete waits for its end.
      if (!d.holding && d.pending.empty() && d.tracker.AtBoundary()) {
        d.queue.push_back(bytes);
        d.queued_bytes += bytes.size();
        c->Notify();
      } else {
        d.pending.push_back(bytes);
      }
    }
  }
};

FaultRelay::FaultRelay(const std::string& target_host_port, Options options)
    : impl_(std::make_unique<Impl>(target_host_port, options)) {
  // Done before the thread starts, so the port can be read later without a lock.
  impl_->port = testing::ListenOnLoopback(impl_->acceptor);
  net::co_spawn(impl_->io, impl_->AcceptLoop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultRelay::~FaultRelay() {
  // Everything is closed on the loop, so that every coroutine ends on its own; the loop is stopped
  // outright only if something still runs after that.
  impl_->Run([impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    auto all = impl->connections;
    for (auto& c : all) impl->Abort(c, CutHow::kClose);
  });
  impl_->work.reset();
  // The join runs on a helper thread because a join itself has no time limit; the second wait
  // makes sure the thread is gone before Impl is destroyed.
  auto finished = std::async(std::launch::async, [impl = impl_.get()] { impl->thread.join(); });
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->io.stop();
  finished.wait();
}

std::string FaultRelay::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

size_t FaultRelay::Accepted() const {
  std::lock_guard lock(impl_->stats.mutex);
  return impl_->stats.accepted.size();
}

size_t FaultRelay::Open() const {
  return impl_->stats.open.load();
}

uint64_t FaultRelay::Passed(Toward toward) const {
  return impl_->stats.passed[Index(toward)].load();
}

std::vector<FaultRelay::Clock::time_point> FaultRelay::AcceptTimes() const {
  std::lock_guard lock(impl_->stats.mutex);
  return impl_->stats.accepted;
}

std::vector<FaultRelay::Clock::time_point> FaultRelay::EndTimes() const {
  std::lock_guard lock(impl_->stats.mutex);
  return impl_->stats.ended;
}

void FaultRelay::CutAll(CutHow how) {
  impl_->Run([impl = impl_.get(), how] {
    // A copy, because Abort removes the connection from the list being walked.
    auto all = impl->connections;
    for (auto& c : all) impl->Abort(c, how);
  });
}

// Sockets stay open, so both ends see silence rather than an end. A write under way still
// finishes, and nothing here clears the flag; connections accepted later are not frozen.
void FaultRelay::FreezeAll() {
  impl_->Run([impl = impl_.get()] {
    for (auto& c : impl->connections) {
      c->frozen = true;
      c->Notify();
    }
  });
}

// A read already waiting can still deliver one chunk, after which the source's sends back up.
// Clearing the flag resumes reading, with the wake-up below getting Reader to look again.
void FaultRelay::StallReading(Toward toward, bool stalled) {
  impl_->Run([impl = impl_.get(), toward, stalled] {
    for (auto& c : impl->connections) {
      (toward == Toward::kTarget ? c->up : c->down).stalled = stalled;
      c->Notify();
    }
  });
}

void FaultRelay::Inject(Toward toward, const std::string& bytes) {
  impl_->Run([impl = impl_.get(), toward, &bytes] { impl->Inject(toward, bytes); });
}

std::vector<FrameHeader> FaultRelay::FramesSeen(Toward toward) const {
  std::lock_guard lock(impl_->stats.mutex);
  return impl_->stats.frames[Index(toward)];
}

}  // namespace pravellix::faults
