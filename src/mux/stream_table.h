// The streams of one session by ID: the ones this side opens (numbered by its role, each holding an
// open slot until the peer acknowledges it) and the ones the peer opens (in the accept queue until
// Accept takes them).
//
// Contract: used from the session's loop only. IDs are never reused: none is given out once the
// next would reach kFirstExhaustedId. At most `max_open` streams of this side's wait for their
// acknowledgement at once, a slot each; the slot returns when the peer acknowledges the stream or
// the stream leaves the table before that. A bookkeeping mismatch (an acknowledgement without a
// SYN, a slot returned twice) is logged and otherwise harmless. TakeAll empties the table at the
// session's end: the caller closes the streams, then wakes the waiters (WakeAll).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/std_log.h"
#include "io/wait_list.h"
#include "mux/api.h"

namespace pravellix::mux {

class StreamImpl;

class StreamTable {
 public:
  // Opening fails once the next ID would reach this value.
  static constexpr uint32_t kFirstExhaustedId = 0xFFFFFFFE;

  // `log` receives the mismatch lines; it must outlive the table.
  StreamTable(Role role, const LogSink& log);

  // Whether `id` is of the peer's numbering (the client's streams are odd, the server's even).
  bool OpenedByPeer(uint32_t id) const { return (id & 1) != (next_id_ & 1); }
  std::shared_ptr<StreamImpl> Find(uint32_t id) const;
  bool Contains(uint32_t id) const { return streams_.contains(id); }
  size_t Size() const { return streams_.size(); }

  // --- streams this side opens ---
  bool SlotFree(int max_open) const { return open_slots_used_ < max_open; }
  // Woken when a slot returns (and at the session's end).
  io::WaitList& slot_freed() { return slot_freed_; }
  // The next ID of this side's, or nothing once they are exhausted.
  std::optional<uint32_t> TakeId();
  // A stream this side opened, its SYN on the way: it takes a slot.
  void AddOpened(uint32_t id, std::shared_ptr<StreamImpl> stream);
  // The peer acknowledged stream `id`: its slot returns.
  void Establish(uint32_t id);

  // --- streams the peer opens ---
  size_t AcceptQueueSize() const { return accept_queue_.size(); }
  // Woken when a stream joins the accept queue (and at the session's end).
  io::WaitList& accepted() { return accepted_; }
  void AddIncoming(uint32_t id, std::shared_ptr<StreamImpl> stream);
  // The oldest stream of the accept queue, or null when it is empty.
  std::shared_ptr<StreamImpl> PopAccepted();

  // Stream `id` leaves the table (returning its slot if it was still unacknowledged).
  void Remove(uint32_t id);
  // Empties the table and returns its streams.
  std::vector<std::shared_ptr<StreamImpl>> TakeAll();
  void WakeAll();

 private:
  void ReleaseSlot(std::string_view log_when_none);

  const LogSink& log_;
  uint32_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::unordered_set<uint32_t> inflight_;  // this side's streams whose SYN awaits its acknowledgement
  int open_slots_used_ = 0;
  io::WaitList slot_freed_;
  std::deque<std::shared_ptr<StreamImpl>> accept_queue_;
  io::WaitList accepted_;
};

}  // namespace pravellix::mux
