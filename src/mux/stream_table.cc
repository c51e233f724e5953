/*
 * Tracks a session's streams in one map, with a set of unacknowledged IDs and a slot counter
 * beside it. AddOpened raises both; Establish or Remove takes the ID out of the set and returns
 * its slot.
 */
#include "mux/stream_table.h"

#include "mux/stream.h"

namespace pravellix::mux {

StreamTable::StreamTable(Role role, const LogSink& log) : log_(log), next_id_(role == Role::Client ? 1 : 2) {}

std::shared_ptr<StreamImpl> StreamTable::Find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Steps of 2 keep the parity OpenedByPeer relies on. A client's last ID is 0xFFFFFFFD; next_id_
// then stays at 0xFFFFFFFF, so it never wraps.
std::optional<uint32_t> StreamTable::TakeId() {
  const uint32_t id = next_id_;
  if (id >= kFirstExhaustedId) return std::nullopt;
  next_id_ = id + 2;
  return id;
}

void StreamTable::AddOpened(uint32_t id, std::shared_ptr<StreamImpl> stream) {
  ++open_slots_used_;
  streams_.emplace(id, std::move(stream));
  inflight_.insert(id);
}

void StreamTable::Establish(uint32_t id) {
  if (!inflight_.erase(id)) {
    StdLogTo(log_, "[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  }
  ReleaseSlot("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
}

// `id` must be new to the table: emplace would keep the stream already there, while the queue
// still got this one.
void StreamTable::AddIncoming(uint32_t id, std::shared_ptr<StreamImpl> stream) {
  streams_.emplace(id, stream);
  accept_queue_.push_back(std::move(stream));
  accepted_.WakeAll();
}

std::shared_ptr<StreamImpl> StreamTable::PopAccepted() {
  if (accept_queue_.empty()) return nullptr;
  auto stream = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return stream;
}

void StreamTable::Remove(uint32_t id) {
  // Only an unacknowledged ID is still in the set, so removing an established stream returns no
  // second slot. The accept queue is left alone: a removed stream can still be popped from it.
  if (inflight_.erase(id)) ReleaseSlot("[ERR] yamux: SYN tracking out of sync");
  streams_.erase(id);
}

std::vector<std::shared_ptr<StreamImpl>> StreamTable::TakeAll() {
  std::vector<std::shared_ptr<StreamImpl>> streams;
  streams.reserve(streams_.size());
  for (auto& [id, stream] : streams_) streams.push_back(std::move(stream));
  streams_.clear();
  inflight_.clear();
  accept_queue_.clear();
  return streams;
}

void StreamTable::WakeAll() {
  slot_freed_.WakeAll();
  accepted_.WakeAll();
}

void StreamTable::ReleaseSlot(std::string_view log_when_none) {
  if (open_slots_used_ > 0) {
    --open_slots_used_;
    // One free slot wakes all waiters, so each must check SlotFree again.
    slot_freed_.WakeAll();
  } else {
    StdLogTo(log_, log_when_none);
  }
}

}  // namespace pravellix::mux
