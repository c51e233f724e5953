/*
 * Keeps recent exchanges in a ring and their memory within a budget. Each exchange remembers what
 * was last counted for it, and the store's totals are the sums of those counts, so a change is
 * booked by Recount as a difference. AppendBody makes room only by dropping previews, while Create
 * and Changed may also evict whole exchanges. Changed is what tells the listeners; body bytes and
 * evictions are silent.
 */
#include "inspect/exchange_store.h"

#include <algorithm>
#include <vector>

#include "inspect/preview_decoding.h"

namespace pravellix::inspect {

namespace {

void ClearPreview(BodyPreview& body) {
  body.bytes.clear();
  // clear() keeps the buffer, and KeptBytes counts capacity, so the memory has to be released too.
  body.bytes.shrink_to_fit();
  body.decoded.reset();
}

}  // namespace

std::shared_ptr<Exchange> ExchangeStore::Create(int protocol, std::string_view local_addr,
                                                std::string_view remote_addr, std::string_view tunnel_name) {
  auto exchange = std::make_shared<Exchange>();
  exchange->id = next_id_++;
  exchange->tunnel_name = tunnel_name;
  exchange->protocol = protocol;
  exchange->local_addr = local_addr;
  exchange->remote_addr = remote_addr;
  exchange->started_at = std::chrono::system_clock::now();
  exchange->started = Exchange::Clock::now();
  // The caller still gets a usable record with an id, but it never enters the ring or the totals.
  if (settings_.capacity == 0) {
    exchange->in_store = false;
    return exchange;
  }
  while (ring_.size() >= settings_.capacity) EvictOldest();
  ring_.push_back(exchange);
  Recount(*exchange);
  FitAfterGrowth(*exchange);
  return exchange;
}

void ExchangeStore::Recount(Exchange& exchange) {
  const size_t bytes = exchange.KeptBytes();
  const size_t previews = exchange.PreviewBytes();
  // Takes the old count out before adding the new one: a total of 1000 with an exchange that went
  // from 300 to 500 becomes 1200.
  kept_bytes_ = kept_bytes_ - exchange.counted_bytes + bytes;
  preview_bytes_ = preview_bytes_ - exchange.counted_preview_bytes + previews;
  exchange.counted_bytes = bytes;
  exchange.counted_preview_bytes = previews;
}

void ExchangeStore::EvictOldest() {
  Exchange& oldest = *ring_.front();
  kept_bytes_ -= oldest.counted_bytes;
  preview_bytes_ -= oldest.counted_preview_bytes;
  oldest.counted_bytes = oldest.counted_preview_bytes = 0;
  oldest.in_store = false;
  // The forwarding may still hold the exchange and read its heads; it keeps counting, but its
  // previews go now.
  ClearPreview(oldest.request.body);
  ClearPreview(oldest.response.body);
  // Last, because the ring may hold the final reference and `oldest` would then dangle.
  ring_.pop_front();
}

void ExchangeStore::DropPreviews(Exchange& exchange) {
  for (BodyPreview* body : {&exchange.request.body, &exchange.response.body}) {
    // A body with nothing recorded is not marked as dropped: it can still start recording later,
    // and an empty one still counts as whole.
    if (body->bytes.empty() && !body->decoded) continue;
    ClearPreview(*body);
    body->dropped = true;
  }
  Recount(exchange);
}

bool ExchangeStore::DropPreviewsFor(size_t more, const Exchange* spare) {
  for (auto& older : ring_) {
    if (kept_bytes_ + more <= settings_.memory_budget) break;
    if (older.get() == spare ||
        (older->PreviewBytes() == 0 && !older->request.body.decoded && !older->response.body.decoded)) {
      continue;
    }
    DropPreviews(*older);
  }
  return kept_bytes_ + more <= settings_.memory_budget;
}

// Eviction starts only when the previews of all others were not enough. The caller needs its own
// shared pointer to `exchange`, since the ring's may go here.
void ExchangeStore::FitAfterGrowth(Exchange& exchange) {
  if (kept_bytes_ <= settings_.memory_budget) return;
  if (DropPreviewsFor(0, &exchange)) return;
  while (kept_bytes_ > settings_.memory_budget && !ring_.empty()) EvictOldest();
}

// `body` must be one of the two bodies of `exchange`, as Recount measures those. A dropped body
// takes no more bytes, so a preview is always an unbroken beginning.
void ExchangeStore::AppendBody(Exchange& exchange, BodyPreview& body, std::string_view bytes) {
  body.total += bytes.size();
  if (!exchange.in_store || body.dropped || body.bytes.size() >= settings_.body_limit) return;
  // With a limit of 64 KiB and 60 KiB recorded, a piece of 10 KiB adds 4 KiB.
  const size_t take = std::min(bytes.size(), settings_.body_limit - body.bytes.size());
  // A preview never pushes exchanges out: when the older previews do not make room, it goes.
  if (!DropPreviewsFor(take, &exchange)) {
    ClearPreview(body);
    body.dropped = true;
    Recount(exchange);
    return;
  }
  body.bytes.append(bytes.substr(0, take));
  // The string may have grown by more than `take`.
  Recount(exchange);
  if (!DropPreviewsFor(0, &exchange)) {
    ClearPreview(body);
    body.dropped = true;
    Recount(exchange);
  }
}

void ExchangeStore::DecodeBodies(Exchange& exchange) {
  if (!exchange.in_store) return;
  for (HalfExchange* half : {&exchange.request, &exchange.response}) {
    BodyPreview& body = half->body;
    // Only ended bodies: a decoding kept earlier would not cover the bytes still to come.
    if (!half->parsed || !body.ended || body.dropped || body.decoded) continue;
    body.decoded = DecodePreview(half->head, body.bytes);
    if (!body.decoded) continue;
    Recount(exchange);
    if (!DropPreviewsFor(0, &exchange)) {
      body.decoded.reset();  // shown decoded this time, not kept
      Recount(exchange);
    }
  }
}

void ExchangeStore::Changed(Exchange& exchange) {
  if (!exchange.in_store) return;
  Recount(exchange);
  FitAfterGrowth(exchange);
  // The exchange itself may just have been evicted, and then nobody is told.
  if (listeners_.empty() || !exchange.in_store) return;
  // A listener may unsubscribe (its connection failed) while being told.
  std::vector<Listener> current;
  current.reserve(listeners_.size());
  for (auto& [token, listener] : listeners_) current.push_back(listener);
  // Called from the copy, so a listener removed during this round may still be called once more
  // and must bear it.
  for (auto& listener : current) listener(exchange);
}

std::shared_ptr<Exchange> ExchangeStore::Find(uint64_t id) const {
  if (ring_.empty() || id < ring_.front()->id || id > ring_.back()->id) return nullptr;
  // Ids rise by one along the ring.
  const auto& candidate = ring_[static_cast<size_t>(id - ring_.front()->id)];
  return candidate->id == id ? candidate : nullptr;
}

int ExchangeStore::Subscribe(Listener listener) {
  const int token = next_listener_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void ExchangeStore::Unsubscribe(int token) {
  listeners_.erase(token);
}

}  // namespace pravellix::inspect
