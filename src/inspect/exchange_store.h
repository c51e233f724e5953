// The inspector's memory: the last N exchanges in a ring, their body previews within a per-body
// limit, everything they keep within one memory budget, and the listeners that want to hear of
// every change (the page's live feed). One store serves every tunnel the inspector watches: one
// budget, one list. Nothing is written to disk. Lives on the tunnels' event loop; no locks.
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
  // Everything the exchanges keep (Exchange::KeptBytes: the records, heads as they came, parsed
  // fields, previews and their decodings). 1,000 exchanges with two 64 KiB previews each would
  // take 128 MiB, with two 32 KiB heads each another 128 MiB. Beyond the budget the oldest
  // previews are given up first, then the oldest exchanges.
  size_t memory_budget = 32 * 1024 * 1024;
};

class ExchangeStore {
 public:
  using Listener = std::function<void(const Exchange&)>;

  explicit ExchangeStore(StoreSettings settings = {}) : settings_(settings) {}

  const StoreSettings& Settings() const { return settings_; }

  // A new exchange of the tunnel named `tunnel_name`, kept at the end of the ring (the oldest one
  // leaves when it is full).
  std::shared_ptr<Exchange> Create(int protocol, std::string_view local_addr, std::string_view remote_addr,
                                   std::string_view tunnel_name = {});
  // Keeps the next bytes of `body` of `exchange`, as far as the limits allow; counts them all.
  void AppendBody(Exchange& exchange, BodyPreview& body, std::string_view bytes);
  // Counts what `exchange` keeps now and tells the listeners. Call it after every change of an
  // exchange other than body bytes and byte counts: at the milestones (head read, over), not for
  // every byte. The budget may make the store give up older exchanges, or this one.
  void Changed(Exchange& exchange);
  // Decodes the previews of `exchange`'s ended bodies that are not decoded yet, and keeps the
  // decodings (within the budget): what showing an exchange in full needs, done once.
  void DecodeBodies(Exchange& exchange);

  std::shared_ptr<Exchange> Find(uint64_t id) const;
  const std::deque<std::shared_ptr<Exchange>>& All() const { return ring_; }
  // Bytes of body previews held (as recorded, without their decodings).
  size_t PreviewBytes() const { return preview_bytes_; }
  // All the exchanges keep, as counted against the budget.
  size_t KeptBytes() const { return kept_bytes_; }

  int Subscribe(Listener listener);
  void Unsubscribe(int token);
  size_t Listeners() const { return listeners_.size(); }

 private:
  // Counts `exchange` anew, after a change.
  void Recount(Exchange& exchange);
  // Lets the oldest exchange go.
  void EvictOldest();
  // Gives up previews, the oldest first and `spare`'s never, until `more` bytes fit in the budget;
  // whether they fit.
  bool DropPreviewsFor(size_t more, const Exchange* spare);
  void DropPreviews(Exchange& exchange);
  // Back within the budget after `exchange` grew: previews of others go first, then whole
  // exchanges, the oldest first (`exchange` too, when it comes to that).
  void FitAfterGrowth(Exchange& exchange);

  StoreSettings settings_;
  std::deque<std::shared_ptr<Exchange>> ring_;
  uint64_t next_id_ = 1;
  size_t preview_bytes_ = 0;
  size_t kept_bytes_ = 0;
  std::map<int, Listener> listeners_;
  int next_listener_ = 1;
};

}  // namespace pravellix::inspect
