// The session's pings: the ones this side sent and waits on, and the one reply owed to the peer.
//
// Contract: used from the session's loop only. A reply owed is a single slot: a newer ping from
// the peer replaces a reply not yet sent, so a peer that floods pings and reads nothing costs
// nothing. Each waiting ping has an entry keyed by its value, holding the waiter's flag; the
// waiter removes its entry however its wait ends.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "mux/wait_list.h"

namespace pravellix::mux {

class PingTable {
 public:
  // The peer's ping with `value`: a reply is owed.
  void OweReply(uint32_t value) { reply_ = value; }
  bool OwesReply() const { return reply_.has_value(); }
  // The reply to send now, if one is owed; it is no longer owed afterwards.
  std::optional<uint32_t> TakeReply() { return std::exchange(reply_, std::nullopt); }

  // A ping of ours is about to go out: its value, whose answer sets `*replied`.
  uint32_t Start(bool* replied) {
    uint32_t value = next_value_++;
    waiting_[value] = replied;
    return value;
  }
  // The waiter of `value` is gone (answered, failed or destroyed).
  void Forget(uint32_t value, const bool* replied) {
    auto it = waiting_.find(value);
    if (it != waiting_.end() && it->second == replied) waiting_.erase(it);
  }
  // The peer answered `value`: its waiter (if any) is marked and woken.
  void Answer(uint32_t value) {
    auto it = waiting_.find(value);
    if (it == waiting_.end()) return;
    *it->second = true;
    waiting_.erase(it);
    answered_.WakeAll();
  }
  // Woken on every answer, and by the session when it ends.
  WaitList& answered() { return answered_; }

 private:
  std::optional<uint32_t> reply_;
  std::unordered_map<uint32_t, bool*> waiting_;
  uint32_t next_value_ = 0;
  WaitList answered_;
};

}  // namespace pravellix::mux
