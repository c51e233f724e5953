// A TLS server for tests of what a client puts into its handshake. It accepts connections on
// 127.0.0.1, runs the server's side of the handshake with a certificate made at test time, records
// the server name the client indicated (OpenSSL's server-name callback) and how the handshake
// ended, and then closes the connection: a client meets a server that goes away right after the
// handshake. Its protocol versions and ciphers can be those of an outdated server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pravellix::testing {

class TestCertificate;

struct TlsProbeOptions {
  int min_version = 0;  // e.g. TLS1_1_VERSION; 0: OpenSSL's default
  int max_version = 0;  // 0: the newest OpenSSL speaks
  // The cipher list for TLS 1.2 and older; empty: OpenSSL's default. "...:@SECLEVEL=0" lets the
  // server offer what the default security level refuses (TLS 1.1 and older).
  std::string ciphers;
};

struct TlsHandshakeRecord {
  bool name_indicated = false;  // the client sent the server name extension
  std::string server_name;      // what it named
  bool completed = false;       // the handshake succeeded
  std::string version;          // the protocol agreed on ("TLSv1.3"), when it succeeded
};

class TlsProbeServer {
 public:
  // Serves with `cert` (read at once; the object need not outlive this call). Fails the test
  // program when the server cannot be set up.
  explicit TlsProbeServer(const TestCertificate& cert, TlsProbeOptions options = {});
  ~TlsProbeServer();  // stops accepting and joins its thread
  TlsProbeServer(const TlsProbeServer&) = delete;
  TlsProbeServer& operator=(const TlsProbeServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The handshakes so far, in the order they ended.
  std::vector<TlsHandshakeRecord> Handshakes() const;
  // Waits until `n` handshakes have ended; false when `limit` passes first.
  bool WaitForHandshakes(size_t n, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  void Serve();

  std::unique_ptr<Impl> impl_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<TlsHandshakeRecord> handshakes_;
  std::thread thread_;
};

}  // namespace pravellix::testing
