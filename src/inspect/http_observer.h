// A passive HTTP/1 reader for one direction of a relayed stream. It is handed copies of the bytes
// the relay moves and reports what it recognises (heads, body pieces, message ends) to a sink; it
// never holds the relay up and never changes a byte. Memory is bounded: a head that does not end
// within the head limit, or bytes that are not HTTP, turn the direction opaque ("unparsed"), and
// from then on bytes are only counted.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pravellix::inspect {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct MessageHead {
  // Request line, or status line.
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  int version = 11;  // 10 or 11
  HeaderFields fields;
  std::string raw;  // the head's bytes as they came (requests keep them for a replay)
  bool chunked = false;
  std::optional<uint64_t> content_length;
  bool upgrade = false;  // a request asking for another protocol, or a 101 answer

  // The first value of `name` (case-insensitive), or "".
  std::string_view Field(std::string_view name) const;
};

class MessageSink {
 public:
  // A new message's first byte has arrived.
  virtual void MessageStarted(bool is_request) = 0;
  virtual void HeadParsed(bool is_request, MessageHead head) = 0;
  // Body bytes with any chunk framing removed.
  virtual void BodyBytes(bool is_request, std::string_view decoded) = 0;
  virtual void MessageDone(bool is_request) = 0;
  // The direction cannot be read as HTTP from here on: `why`, and the first bytes that failed.
  virtual void Unparsed(bool is_request, std::string_view why, std::string_view sample) = 0;
  // The source ended while a message was incomplete.
  virtual void CutOff(bool is_request) = 0;

 protected:
  ~MessageSink() = default;
};

class HttpObserver {
 public:
  static constexpr size_t kDefaultHeadLimit = 64 * 1024;

  HttpObserver(bool is_request, MessageSink& sink, size_t head_limit = kDefaultHeadLimit);
  ~HttpObserver();
  HttpObserver(const HttpObserver&) = delete;
  HttpObserver& operator=(const HttpObserver&) = delete;

  void Feed(std::string_view bytes);
  // The source ended: a body that runs to the end of the connection is complete now.
  void End();
  // The next answer is to a HEAD request (or a CONNECT): it has no body.
  void ExpectNoBody(bool no_body) { next_no_body_ = no_body; }
  // From here on the bytes are another protocol's (an upgrade): count, do not parse.
  void StopParsing() { opaque_ = true; }
  bool Opaque() const { return opaque_; }

 public:
  class ParserApi;  // Beast's parser behind a small interface (requests and answers alike)

 private:
  void Fail(std::string_view why, std::string_view sample);
  void Run(std::string_view in);

  bool is_request_;
  MessageSink& sink_;
  size_t head_limit_;
  bool opaque_ = false;
  bool next_no_body_ = false;
  std::unique_ptr<ParserApi> parser_;  // the message in progress
  std::string carry_;                  // bytes the parser needs more of (a split head or chunk line)
};

}  // namespace pravellix::inspect
