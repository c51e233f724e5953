// The inspector's memory: the last N exchanges in a ring, their body previews within a per-body
// limit and a total budget, and the listeners that want to hear of every change (the page's live
// feed). Nothing is written to disk. Lives on the tunnel's event loop; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "inspect/exchange.h"

namespace pravellix::inspect {

struct StoreSettings {
  size_t capacity = 1000;         // exchanges kept
  size_t body_limit = 64 * 1024;  // preview bytes per body
  // All previews together: with 1,000 exchanges and two large bodies each the previews alone
  // would take 128 MiB; beyond this budget the oldest previews are given up first.
  size_t preview_budget = 32 * 1024 * 1024;
};

class ExchangeStore {
 public:
  using Listener = std::function<void(const Exchange&)>;

  explicit ExchangeStore(StoreSettings settings = {}) : settings_(settings) {}

  const StoreSettings& Settings() const { return settings_; }

  // A new exchange, kept at the end of the ring (the oldest one leaves when it is full).
  std::shared_ptr<Exchange> Create(int protocol, std::string_view local_addr, std::string_view remote_addr);
  // Keeps the next bytes of `body` of `exchange`, as far as the limits allow; counts them all.
  void AppendBody(Exchange& exchange, BodyPreview& body, std::string_view bytes);
  // Tells the listeners; called at the milestones (new, head read, over), not for every byte.
  void Changed(const Exchange& exchange);

  std::shared_ptr<Exchange> Find(uint64_t id) const;
  const std::deque<std::shared_ptr<Exchange>>& All() const { return ring_; }
  size_t PreviewBytes() const { return preview_bytes_; }

  int Subscribe(Listener listener);
  void Unsubscribe(int token);

 private:
  void Release(Exchange& exchange);
  bool MakeRoom(size_t bytes, const Exchange& keep);

  StoreSettings settings_;
  std::deque<std::shared_ptr<Exchange>> ring_;
  uint64_t next_id_ = 1;
  size_t preview_bytes_ = 0;
  std::map<int, Listener> listeners_;
  int next_listener_ = 1;
};

}  // namespace pravellix::inspect
