// The session behind MuxSession: one connection, its receive loop, send loop and keep-alive task,
// the stream table and the queue of frames waiting to be written.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mux/api.h"
#include "mux/frame.h"
#include "mux/frame_reader.h"
#include "mux/ping_table.h"
#include "mux/receive_window.h"
#include "mux/send_queue.h"
#include "mux/transport.h"
#include "io/wait_list.h"

namespace pravellix::mux {

class StreamImpl;

class SessionImpl final : public MuxSession, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Transport connection, const MuxConfig& config, Role role, std::string initial_bytes);
  ~SessionImpl() override;

  // Starts the receive loop, the send loop and (if enabled) the keep-alive task.
  void Start();

  net::awaitable<std::pair<std::shared_ptr<MuxStream>, Error>> Open() override;
  net::awaitable<std::pair<std::shared_ptr<MuxStream>, Error>> Accept() override;
  net::awaitable<Error> GoAway() override;
  net::awaitable<std::pair<std::chrono::nanoseconds, Error>> Ping() override;
  void Close() override;
  bool IsClosed() const override { return shutdown_; }
  net::awaitable<void> Done() override;
  Error ShutdownError() const override;
  size_t StreamCount() const override { return streams_.size(); }
  std::string LocalAddr() const override { return local_addr_; }
  std::string RemoteAddr() const override { return remote_addr_; }
  net::any_io_executor get_executor() override { return executor_; }

  // --- used by streams ---

  // Hands one frame to the send loop and waits until it is written, within
  // ConnectionWriteTimeout. `payload` is written from the caller's memory; it stays untouched
  // by the session once this returns.
  net::awaitable<Error> SendAndWait(const MuxFrameHeader& header, net::const_buffer payload);
  // Queues a frame without payload (a window update, an acknowledgement, a FIN) and returns once
  // it is queued, not written: frames queued in one turn then leave in one write. A failure to
  // write it ends the session, which every later operation reports. Waits only for room in the
  // queue, within ConnectionWriteTimeout.
  net::awaitable<Error> QueueNoWait(const MuxFrameHeader& header);
  // Removes a stream from the table (releasing its open slot if it was still unacknowledged).
  void RemoveStream(uint32_t id);
  // The peer acknowledged a stream this side opened.
  void EstablishStream(uint32_t id);
  void Log(std::string_view text) const;
  const MuxConfig& config() const { return config_; }
  WindowBudget& window_budget() { return window_budget_; }
  // The connection's round trip: the smallest seen so far (a stream's SYN to its ACK, a ping to its
  // reply), or zero before the first.
  std::chrono::nanoseconds RoundTrip() const { return round_trip_; }
  void NoteRoundTrip(std::chrono::nanoseconds sample) override;
  io::WaitList& shutdown_list() { return shutdown_list_; }

 private:
  void ExitErr(const Error& err);
  void ReleaseOpenSlot(std::string_view log_when_none);

  static net::awaitable<void> SendLoop(std::shared_ptr<SessionImpl> self);
  static net::awaitable<void> RecvLoop(std::shared_ptr<SessionImpl> self);
  static net::awaitable<void> KeepAlive(std::shared_ptr<SessionImpl> self);

  net::awaitable<Error> RecvFrames();
  net::awaitable<Error> HandleStreamMessage(const MuxFrameHeader& h);
  net::awaitable<Error> IncomingStream(uint32_t id);
  // A stream the peer opened while this side accepts none: reset, and the frame's data dropped.
  net::awaitable<Error> RefuseIncomingStream(const MuxFrameHeader& h);
  // Whether `id` is of the peer's numbering (the client's streams are odd, the server's even).
  bool OpenedByPeer(uint32_t id) const { return (id & 1) != (next_stream_id_ & 1); }
  net::awaitable<Error> HandlePing(const MuxFrameHeader& h);
  Error HandleGoAway(const MuxFrameHeader& h);
  void QueueProtocolGoAway();

  net::any_io_executor executor_;
  Transport connection_;
  const MuxConfig config_;
  std::string local_addr_;
  std::string remote_addr_;

  FrameReader reader_;  // the receive loop's reads of connection_

  uint32_t next_stream_id_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::unordered_set<uint32_t> inflight_;
  int open_slots_used_ = 0;
  io::WaitList open_slot_list_;
  std::deque<std::shared_ptr<StreamImpl>> accept_queue_;
  io::WaitList accept_list_;

  SendQueue sends_;  // what the send loop writes

  WindowBudget window_budget_;
  std::chrono::nanoseconds round_trip_{0};

  PingTable pings_;  // ours awaiting answers, and the replies owed (sent with the next batch)

  io::WaitClock::time_point last_limit_log_{};  // the stream limit's warning, at most once a second
  io::WaitClock::time_point last_refusal_log_{};  // the refused streams' warning, at most once a second
  size_t refusals_unlogged_ = 0;              // refused since that warning

  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool goaway_pending_ = false;  // a protocol-error go-away the receive loop must see written
  FrameTicket goaway_ticket_;

  bool shutdown_ = false;
  Error shutdown_err_;
  io::WaitList shutdown_list_;
  bool recv_done_ = false;
  bool send_done_ = false;
  bool keepalive_done_ = true;
  io::WaitList done_list_;
};

}  // namespace pravellix::mux
