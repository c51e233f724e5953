#include "inspect/exchange_store.h"

#include <algorithm>
#include <vector>

namespace pravellix::inspect {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOpen:
      return "open";
    case Outcome::kAnswered:
      return "answered";
    case Outcome::kNoLocalService:
      return "no-local-service";
    case Outcome::kReset:
      return "reset";
    case Outcome::kCutOff:
      return "cut-off";
  }
  return "open";
}

std::shared_ptr<Exchange> ExchangeStore::Create(int protocol, std::string_view local_addr,
                                                std::string_view remote_addr) {
  auto exchange = std::make_shared<Exchange>();
  exchange->id = next_id_++;
  exchange->protocol = protocol;
  exchange->local_addr = local_addr;
  exchange->remote_addr = remote_addr;
  exchange->started_at = std::chrono::system_clock::now();
  exchange->started = Exchange::Clock::now();
  if (settings_.capacity == 0) {
    exchange->in_store = false;
    return exchange;
  }
  while (ring_.size() >= settings_.capacity) {
    Release(*ring_.front());
    ring_.pop_front();
  }
  ring_.push_back(exchange);
  return exchange;
}

void ExchangeStore::Release(Exchange& exchange) {
  preview_bytes_ -= exchange.PreviewBytes();
  exchange.in_store = false;
  // The forwarding may still hold the exchange; it keeps counting, but its previews go now.
  for (BodyPreview* body : {&exchange.request.body, &exchange.response.body}) {
    body->bytes.clear();
    body->bytes.shrink_to_fit();
  }
}

bool ExchangeStore::MakeRoom(size_t bytes, const Exchange& keep) {
  for (auto& older : ring_) {
    if (preview_bytes_ + bytes <= settings_.preview_budget) break;
    if (older.get() == &keep || older->PreviewBytes() == 0) continue;
    preview_bytes_ -= older->PreviewBytes();
    for (BodyPreview* body : {&older->request.body, &older->response.body}) {
      if (body->bytes.empty()) continue;
      body->bytes.clear();
      body->bytes.shrink_to_fit();
      body->dropped = true;
    }
  }
  return preview_bytes_ + bytes <= settings_.preview_budget;
}

void ExchangeStore::AppendBody(Exchange& exchange, BodyPreview& body, std::string_view bytes) {
  body.total += bytes.size();
  if (!exchange.in_store || body.dropped || body.bytes.size() >= settings_.body_limit) return;
  const size_t take = std::min(bytes.size(), settings_.body_limit - body.bytes.size());
  if (!MakeRoom(take, exchange)) {
    body.dropped = true;
    preview_bytes_ -= body.bytes.size();
    body.bytes.clear();
    body.bytes.shrink_to_fit();
    return;
  }
  body.bytes.append(bytes.substr(0, take));
  preview_bytes_ += take;
}

void ExchangeStore::Changed(const Exchange& exchange) {
  if (listeners_.empty() || !exchange.in_store) return;
  // A listener may unsubscribe (its connection failed) while being told.
  std::vector<Listener> current;
  current.reserve(listeners_.size());
  for (auto& [token, listener] : listeners_) current.push_back(listener);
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
