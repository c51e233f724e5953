/*
 * Times TLS handshakes by letting OpenSSL's info callback, which carries no user pointer, find the
 * current watch through a thread-local variable.
 */
#include "service/tls_handshake_watch.h"

#include <openssl/ssl.h>

namespace pravellix::service {
namespace {

thread_local TlsHandshakeWatch* t_current_watch = nullptr;

void ReportHandshake(const SSL*, int where, int) {
  TlsHandshakeWatch* watch = t_current_watch;
  if (!watch) return;
  if (where & SSL_CB_HANDSHAKE_START) watch->Started();
  if (where & SSL_CB_HANDSHAKE_DONE) watch->Finished();
}

}  // namespace

// Watches nest: each saves the one before it, so they must be destroyed in reverse order on the
// thread that created them.
TlsHandshakeWatch::TlsHandshakeWatch() : previous_(t_current_watch) { t_current_watch = this; }

TlsHandshakeWatch::~TlsHandshakeWatch() { t_current_watch = previous_; }

bool TlsHandshakeWatch::Overdue(Clock::duration limit) const {
  return in_progress_ && Clock::now() - started_ > limit;
}

void TlsHandshakeWatch::Started() {
  // A repeated start report keeps the first time, so the limit covers the whole handshake.
  if (in_progress_) return;
  in_progress_ = true;
  started_ = Clock::now();
}

void TlsHandshakeWatch::Finished() { in_progress_ = false; }

CURLcode TlsHandshakeWatch::InstallOnContext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), ReportHandshake);
  return CURLE_OK;
}

}  // namespace pravellix::service
