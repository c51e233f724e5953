// Watches TLS handshakes of the transfer that the current thread runs, so that a handshake can be
// given a time limit of its own (libcurl only limits the connect phase as a whole). Handshakes are
// tracked per thread: a thread runs one transfer at a time, and OpenSSL reports a handshake on the
// thread that drives it, so no pointer into a finished transfer can ever be used.
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace pravellix::service {

class TlsHandshakeWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes this watch receive the reports of the calling thread until destroyed.
  TlsHandshakeWatch();
  ~TlsHandshakeWatch();
  TlsHandshakeWatch(const TlsHandshakeWatch&) = delete;
  TlsHandshakeWatch& operator=(const TlsHandshakeWatch&) = delete;

  // True while a handshake that began more than `limit` ago has not finished.
  bool Overdue(Clock::duration limit) const;

  // For CURLOPT_SSL_CTX_FUNCTION: installs the reporting callback on a new TLS context.
  static CURLcode InstallOnContext(CURL* curl, void* ssl_ctx, void* user);

  void Started();
  void Finished();

 private:
  bool in_progress_ = false;
  Clock::time_point started_;
  TlsHandshakeWatch* previous_ = nullptr;
};

}  // namespace pravellix::service
