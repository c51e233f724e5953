#include "webapi/tls_handshake_clock.h"

#include <openssl/ssl.h>

#include <memory>

namespace pravellix::webapi {
namespace {

using ClockShare = std::shared_ptr<TlsHandshakeClock>;

// Frees a context's share of its clock together with the context, on whichever thread that is.
void FreeClockShare(void*, void* share, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClockShare*>(share);
}

int ClockIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeClockShare);
  return index;
}

void ReportHandshake(const SSL* ssl, int where, int) {
  SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  auto* share = context ? static_cast<ClockShare*>(SSL_CTX_get_ex_data(context, ClockIndex())) : nullptr;
  if (!share || !*share) return;
  if (where & SSL_CB_HANDSHAKE_START) (*share)->Started();
  if (where & SSL_CB_HANDSHAKE_DONE) (*share)->Finished();
}

}  // namespace

std::optional<TlsHandshakeClock::Clock::time_point> TlsHandshakeClock::RunningSince() const {
  Clock::rep started = started_.load(std::memory_order_acquire);
  if (started == kIdle) return std::nullopt;
  return Clock::time_point(Clock::duration(started));
}

void TlsHandshakeClock::Started() {
  // A handshake already under way keeps its start: only its end resets the clock.
  Clock::rep idle = kIdle;
  started_.compare_exchange_strong(idle, Clock::now().time_since_epoch().count(), std::memory_order_acq_rel);
}

void TlsHandshakeClock::Finished() {
  started_.store(kIdle, std::memory_order_release);
}

CURLcode TlsHandshakeClock::AttachToContext(CURL*, void* ssl_ctx, void* user) {
  const auto* clock = static_cast<const ClockShare*>(user);
  if (!clock || !*clock) return CURLE_OK;
  int index = ClockIndex();
  if (index < 0) return CURLE_OUT_OF_MEMORY;
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  auto share = std::make_unique<ClockShare>(*clock);
  if (!SSL_CTX_set_ex_data(context, index, share.get())) return CURLE_OUT_OF_MEMORY;
  (void)share.release();  // the context owns it now
  SSL_CTX_set_info_callback(context, ReportHandshake);
  return CURLE_OK;
}

}  // namespace pravellix::webapi
