// The frames waiting to be written to a session's connection, and the batch being written.
//
// Contract: used from the session's loop only. Writers queue frames (at most kCapacity wait; a
// writer waits for room until its deadline); the send loop takes everything queued at once as one
// batch, writes it in one gather write in queue order, and reports the outcome back. A frame may
// carry a ticket: its owner waits on it and learns the frame's outcome. An owner that leaves early
// forgets its ticket, and the queue stops referring to it. Once closed, the queue refuses new
// frames and wakes everyone who waits on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/error.h"
#include "mux/frame.h"
#include "io/wait_list.h"

namespace pravellix::mux {

namespace net = boost::asio;

// The outcome of one frame handed to the send loop, owned by the operation that waits for it.
struct FrameTicket {
  enum class Stage { Queued, InFlight, Done };
  Stage stage = Stage::Queued;
  Error error;
  io::WaitList done;
};

class SendQueue {
 public:
  static constexpr size_t kCapacity = 64;

  // Queues a frame, waiting for room until `deadline`; `payload` is the caller's memory and must
  // stay valid until the ticket is done (or, with no ticket, is empty). Fails with the write
  // time-out or, once closed, the session's shutdown.
  net::awaitable<Error> Enqueue(const MuxFrameHeader& header, net::const_buffer payload, FrameTicket* ticket,
                                io::WaitClock::time_point deadline);
  // Queues a frame at once, even beyond the capacity (for the one frame a failing session still owes).
  void PushNow(const MuxFrameHeader& header, FrameTicket* ticket);
  // The owner of `ticket` leaves before the outcome is known.
  void Forget(FrameTicket* ticket);

  bool Empty() const { return queue_.empty(); }
  // Moves everything queued into the batch, behind the ping replies given (in their order), and
  // returns the buffers to write.
  const std::vector<net::const_buffer>& TakeBatch(const std::vector<uint32_t>& ping_replies);
  // The batch's write ended: settles every ticket. Returns the failure and whether it broke off
  // in a frame's header (as opposed to its payload); no failure when the write succeeded.
  std::pair<Error, bool> FinishBatch(const boost::system::error_code& ec, size_t written);

  // Woken when something is queued (or the queue closes): the send loop waits here.
  io::WaitList& ready() { return ready_; }
  void Close();

 private:
  struct OutFrame {
    HeaderBytes header;
    net::const_buffer payload;
    FrameTicket* ticket;  // null: nobody waits for the outcome
  };

  std::deque<OutFrame> queue_;
  std::vector<OutFrame> batch_;  // the frames the send loop is writing
  std::vector<net::const_buffer> gather_;
  io::WaitList ready_;
  io::WaitList space_;  // woken when room frees up
  bool closed_ = false;
};

}  // namespace pravellix::mux
