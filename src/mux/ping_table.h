// The session's pings: the ones this side sent and waits on, and the replies owed to the peer.
//
// Contract: used from the session's loop only. Every ping of the peer's gets its reply, in the
// order the pings came. Owed replies are bounded: once kMaxOwedReplies wait to be written, the
// receive loop waits for room before it reads on, so a peer that floods pings and reads nothing
// stalls its own connection instead of growing our memory. Each waiting ping of ours has an entry
// keyed by its value; the waiter removes its entry however its wait ends.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "io/wait_list.h"

namespace pravellix::mux {

class PingTable {
 public:
  static constexpr size_t kMaxOwedReplies = 256;

  // The outcome of one ping of ours, shared between the table and the waiting coroutine so that
  // neither refers into the other's memory.
  struct Waiter {
    bool replied = false;
  };

  // The peer's ping with `value`: a reply is owed. The caller made sure there is room.
  void OweReply(uint32_t value) { owed_.push_back(value); }
  bool OwesReply() const { return !owed_.empty(); }
  bool ReplyRoom() const { return owed_.size() < kMaxOwedReplies; }
  // The replies to send now, oldest first; they are no longer owed afterwards.
  std::vector<uint32_t> TakeReplies() {
    std::vector<uint32_t> out;
    out.swap(owed_);
    room_.WakeAll();
    return out;
  }
  // Woken when owed replies were handed to the writer (and by the session when it ends).
  io::WaitList& room() { return room_; }

  // A ping of ours is about to go out: its value and the waiter its answer marks.
  std::pair<uint32_t, std::shared_ptr<Waiter>> Start() {
    uint32_t value = next_value_++;
    auto waiter = std::make_shared<Waiter>();
    waiting_[value] = waiter;
    return {value, waiter};
  }
  // The waiter of `value` is gone (answered, failed or destroyed).
  void Forget(uint32_t value, const std::shared_ptr<Waiter>& waiter) {
    auto it = waiting_.find(value);
    if (it != waiting_.end() && it->second == waiter) waiting_.erase(it);
  }
  // The peer answered `value`: its waiter (if any) is marked and woken.
  void Answer(uint32_t value) {
    auto it = waiting_.find(value);
    if (it == waiting_.end()) return;
    it->second->replied = true;
    waiting_.erase(it);
    answered_.WakeAll();
  }
  // Woken on every answer, and by the session when it ends.
  io::WaitList& answered() { return answered_; }

 private:
  std::vector<uint32_t> owed_;
  io::WaitList room_;
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiting_;
  uint32_t next_value_ = 0;
  io::WaitList answered_;
};

}  // namespace pravellix::mux
