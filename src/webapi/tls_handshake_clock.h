// Times the TLS handshakes of one transfer, so that a handshake can be given a limit of its own
// (libcurl only limits the connect phase as a whole).
//
// A transfer makes one clock and hands it to libcurl through CURLOPT_SSL_CTX_DATA (as a
// std::shared_ptr<TlsHandshakeClock>*) with AttachToContext as CURLOPT_SSL_CTX_FUNCTION. Every TLS
// context that libcurl creates for the transfer's connections then keeps a share of the clock and
// reports handshakes to it. The context may outlive the transfer (its connection goes back to the
// pool); its later reports only reach the clock, never the finished transfer. The clock may be
// written from whichever thread drives a pooled connection later and read by the transfer's loop.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace pravellix::webapi {

class TlsHandshakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  // When the handshake under way began; nullopt while none is.
  std::optional<Clock::time_point> RunningSince() const;

  void Started();
  void Finished();

  // For CURLOPT_SSL_CTX_FUNCTION: attaches the clock that `user` points at (a
  // std::shared_ptr<TlsHandshakeClock>*) to the new TLS context `ssl_ctx` and makes the context
  // report its handshakes to it.
  static CURLcode AttachToContext(CURL* curl, void* ssl_ctx, void* user);

 private:
  static constexpr Clock::rep kIdle = -1;
  // Start of the handshake under way in steady-clock ticks, kIdle when none is.
  std::atomic<Clock::rep> started_{kIdle};
};

}  // namespace pravellix::webapi
