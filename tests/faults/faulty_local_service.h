// The developer's local service for fault tests: a small HTTP/1.1 server on 127.0.0.1 with its own
// event loop thread, whose paths misbehave on purpose.
//   GET  /hello       "hello world"
//   GET  /bytes/<n>   n bytes of PatternBytes
//   POST /echo        the request body back
//   GET  /reset       the connection is reset once the request head has arrived
//   GET  /half/<n>    announces n bytes of PatternBytes, sends the first half, then closes
//   *    /stuck...    reads the request head and nothing more, never answers, and keeps the
//                     connection open until ReleaseStuck()
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/public_fetch.h"

namespace pravellix::faults {

using testing::PatternBytes;

class FaultyLocalService {
 public:
  FaultyLocalService();
  ~FaultyLocalService();
  FaultyLocalService(const FaultyLocalService&) = delete;
  FaultyLocalService& operator=(const FaultyLocalService&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"

  // Requests whose head arrived, by path prefix (for example "/stuck" or "/bytes/").
  size_t Requests(const std::string& prefix) const;
  // Bytes of answers to /hello, /bytes and /echo written to their connections so far.
  uint64_t AnswerBytesWritten() const;
  size_t Stuck() const;  // connections held by /stuck now
  void ReleaseStuck();   // closes them all

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pravellix::faults
