/*
 * Carries encoded frames from writers to the send loop: Enqueue and PushNow add them, TakeBatch
 * moves them into the batch, and FinishBatch settles their tickets once the write ends. Each batch
 * must be finished before the next is taken, because TakeBatch clears the previous one.
 */
#include "mux/send_queue.h"

#include <algorithm>
#include <iterator>

#include "mux/errors.h"

namespace pravellix::mux {

net::awaitable<Error> SendQueue::Enqueue(const MuxFrameHeader& header, net::const_buffer payload,
                                         FrameTicket* ticket, io::WaitClock::time_point deadline) {
  while (!closed_ && queue_.size() >= kCapacity) {
    bool woken = co_await io::WaitOn(&space_, nullptr, deadline);
    // Room may have appeared just as the deadline passed, so the state is checked again. A woken
    // writer loops, since another may have taken the room first.
    if (!woken && !closed_ && queue_.size() >= kCapacity) co_return MuxError::WriteTimeout;
  }
  if (closed_) co_return MuxError::SessionShutdown;
  queue_.push_back(OutFrame{header.Encode(), payload, ticket});
  ready_.WakeAll();
  co_return Error();
}

void SendQueue::PushNow(const MuxFrameHeader& header, FrameTicket* ticket) {
  queue_.push_back(OutFrame{header.Encode(), {}, ticket});
  ready_.WakeAll();
}

void SendQueue::Forget(FrameTicket* ticket) {
  if (ticket->stage == FrameTicket::Stage::Queued) {
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const OutFrame& f) { return f.ticket == ticket; });
    // A ticket also reads Queued while its writer still waits for room, and then there is no frame
    // to find.
    if (it != queue_.end()) {
      queue_.erase(it);
      space_.WakeAll();
    }
  } else if (ticket->stage == FrameTicket::Stage::InFlight) {
    // The write in progress points into this frame, so it stays in the batch and only loses its
    // ticket.
    for (OutFrame& f : batch_) {
      if (f.ticket == ticket) f.ticket = nullptr;
    }
  }
}

const std::vector<net::const_buffer>& SendQueue::TakeBatch(const std::vector<uint32_t>& ping_replies) {
  batch_.clear();
  for (uint32_t value : ping_replies) {
    batch_.push_back(OutFrame{MuxFrameHeader::Make(MuxFrameType::Ping, FlagACK, 0, value).Encode(), {}, nullptr});
  }
  batch_.insert(batch_.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  space_.WakeAll();
  gather_.clear();
  // gather_ points at headers inside batch_, so it is filled after the last insertion; growing the
  // vector later could move them.
  for (OutFrame& f : batch_) {
    if (f.ticket) f.ticket->stage = FrameTicket::Stage::InFlight;
    gather_.emplace_back(f.header.data(), f.header.size());
    if (f.payload.size() > 0) gather_.push_back(f.payload);
  }
  return gather_;
}

std::pair<Error, bool> SendQueue::FinishBatch(const boost::system::error_code& ec, size_t written) {
  Error failure;
  bool in_header = false;
  size_t offset = 0;
  for (OutFrame& f : batch_) {
    Error result;
    if (ec) {
      size_t header_end = offset + f.header.size();
      size_t body_end = header_end + f.payload.size();
      // Take frames of 112 and 62 bytes with 115 written: the first succeeds, while the second,
      // whose header ends at 124, broke off in its header. Frames after it get the same error.
      if (!failure && written < body_end) {
        // This frame is the one the write broke off in.
        in_header = written < header_end;
        failure = Error::From(ec);
      }
      if (failure) result = failure;
      offset = body_end;
    }
    if (f.ticket) {
      f.ticket->stage = FrameTicket::Stage::Done;
      f.ticket->error = result;
      f.ticket->done.WakeAll();
    }
  }
  batch_.clear();
  return {failure, in_header};
}

void SendQueue::Close() {
  // Set before the wake-ups so that woken writers see it. Frames already queued stay there for
  // TakeBatch.
  closed_ = true;
  ready_.WakeAll();
  space_.WakeAll();
}

}  // namespace pravellix::mux
