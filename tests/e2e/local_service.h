// The developer's local service for end-to-end tests: a small HTTP/1.1 server on 127.0.0.1 with
// its own event loop thread.
//   GET  /hello          "hello world"
//   GET  /bytes/<n>      n bytes of PatternBytes
//   POST /echo           the request body back
//   GET  /chunked        a chunked answer of several chunks
//   GET  /ws             WebSocket echo
//   GET  /slow/<ms>      kSlowAnswerSize bytes of PatternBytes, after a wait of <ms> milliseconds
// Every answer carries "X-Seen-Forwarded-Host" etc. with what the request's forwarding headers
// were, so tests can check what reached the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/public_fetch.h"

namespace pravellix::testing {

inline constexpr size_t kSlowAnswerSize = 1u << 20;

class LocalService {
 public:
  LocalService();
  ~LocalService();
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t Requests() const { return requests_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

}  // namespace pravellix::testing
