/*
 * Accepts connections one at a time on a background thread, attempts a server-side TLS handshake
 * on each, and stores one record of the outcome. The record lives on the serving thread's stack
 * during the handshake, where the server-name callback fills in part of it, and moves into the
 * shared list under the mutex at the end. Tests read that list through copies, or poll it until
 * enough handshakes have ended.
 */
#include "support/tls_probe_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/test_certificate.h"

namespace pravellix::testing {

namespace {

// Prints OpenSSL's queued errors as well, which name the reason for a refused setting or file.
[[noreturn]] void ProbeStepFailed(const char* what) {
  std::fprintf(stderr, "tls probe server: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The server-name callback: OpenSSL calls it for every ClientHello, with the extension or without.
int NoteServerName(SSL* ssl, int*, void*) {
  // Serve attaches the record before SSL_accept, so the pointer is set whenever this runs. The
  // name is copied because its memory belongs to the SSL object.
  auto* record = static_cast<TlsHandshakeRecord*>(SSL_get_app_data(ssl));
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    record->name_indicated = true;
    record->server_name = name;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Owns the context from the moment it is assigned; SSL_CTX_free accepts null.
struct TlsProbeServer::Impl {
  SSL_CTX* context = nullptr;
  ~Impl() { SSL_CTX_free(context); }
};

TlsProbeServer::TlsProbeServer(const TestCertificate& cert, TlsProbeOptions options)
    : impl_(std::make_unique<Impl>()) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) ProbeStepFailed("SSL_CTX_new");
  impl_->context = context;
  // The security level first: an older protocol's settings are refused at the default one.
  if (!options.ciphers.empty() && SSL_CTX_set_cipher_list(context, options.ciphers.c_str()) != 1) {
    ProbeStepFailed("SSL_CTX_set_cipher_list");
  }
  if (options.min_version != 0 && SSL_CTX_set_min_proto_version(context, options.min_version) != 1) {
    ProbeStepFailed("SSL_CTX_set_min_proto_version");
  }
  if (options.max_version != 0 && SSL_CTX_set_max_proto_version(context, options.max_version) != 1) {
    ProbeStepFailed("SSL_CTX_set_max_proto_version");
  }
  if (SSL_CTX_use_certificate_chain_file(context, cert.CertPath().c_str()) != 1) {
    ProbeStepFailed("SSL_CTX_use_certificate_chain_file");
  }
  if (SSL_CTX_use_PrivateKey_file(context, cert.KeyPath().c_str(), SSL_FILETYPE_PEM) != 1) {
    ProbeStepFailed("SSL_CTX_use_PrivateKey_file");
  }
  SSL_CTX_set_tlsext_servername_callback(context, NoteServerName);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port makes bind choose a free one; getsockname then overwrites `address` with the
  // port actually taken.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ProbeStepFailed("listening on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since Serve uses the context and the listener at once.
  thread_ = std::thread([this] { Serve(); });
}

// The thread notices the flag between connections, within about 50 ms when idle, or after the
// handshake in progress. The listener is closed only after the join, so the thread never polls a
// closed descriptor.
TlsProbeServer::~TlsProbeServer() {
  stop_.store(true);
  thread_.join();
  ::close(listener_);
}

void TlsProbeServer::Serve() {
  while (!stop_.load()) {
    pollfd ready{listener_, POLLIN, 0};
    // The timeout is what lets the loop look at `stop_` again when no client comes.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops in the middle of its handshake must not hold the server for long.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // One record is stored per accepted connection: a client that leaves without a ClientHello
    // still adds one, with its fields at their defaults.
    TlsHandshakeRecord record;
    SSL* ssl = SSL_new(impl_->context);
    if (ssl != nullptr) {
      SSL_set_app_data(ssl, &record);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        record.completed = true;
        record.version = SSL_get_version(ssl);
      }
      // A failed handshake leaves entries in this thread's error queue, which could confuse
      // OpenSSL's error reporting for the next connection.
      ERR_clear_error();
      // SSL_set_fd does not pass ownership of the descriptor, so freeing the SSL object leaves
      // `fd` open for the close below. No close_notify is sent.
      SSL_free(ssl);
    }
    ::close(fd);
    // The lock is taken only now, so readers never wait for a handshake. As the connection is
    // already closed, a client may see its end shortly before the record appears;
    // WaitForHandshakes bridges that gap.
    std::lock_guard lock(mutex_);
    handshakes_.push_back(std::move(record));
  }
}

std::vector<TlsHandshakeRecord> TlsProbeServer::Handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

// Checks the count every 10 ms, and before the deadline, so records already present succeed even
// with a limit of zero. Failed handshakes count towards `n` too.
bool TlsProbeServer::WaitForHandshakes(size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Handshakes().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pravellix::testing
