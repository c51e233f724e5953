// One recorded exchange: an HTTP request and its answer (or a WebSocket session after its
// upgrade, or a whole TCP stream), with the first bytes of each body, byte counts and timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "inspect/http_observer.h"

namespace pravellix::inspect {

enum class Outcome {
  kOpen,            // still running
  kAnswered,        // the answer arrived whole (for an upgrade: the session ended normally)
  kNoLocalService,  // the local service could not be reached; the 503 answer was sent
  kReset,           // a read or a write failed on the way
  kCutOff,          // a side ended before the answer was whole
};
const char* OutcomeName(Outcome outcome);

// A gzip body's preview with its coding undone, as far as it decodes.
struct DecodedPreview {
  std::string bytes;
  bool complete = false;  // the gzip stream decoded to its end
};

struct BodyPreview {
  std::string bytes;     // the first bytes, chunk framing removed (content coding kept)
  uint64_t total = 0;    // body bytes seen in all
  bool ended = false;    // the body ended (its message is whole)
  bool dropped = false;  // the preview was given up to keep the store within its memory budget
  // The preview decoded, kept once the body has ended and the exchange was first asked for in
  // full (decoding is the costly part of showing it); given up with the preview.
  std::optional<DecodedPreview> decoded;

  // The whole body is in `bytes`.
  bool Whole() const { return ended && !dropped && bytes.size() == total; }
};

struct HalfExchange {
  bool seen = false;    // a message has started
  bool parsed = false;  // its head was read
  MessageHead head;
  std::string unparsed;         // why the bytes could not be read as HTTP, when they could not
  std::string unparsed_sample;  // the first bytes that failed
  BodyPreview body;
};

struct Exchange {
  using Clock = std::chrono::steady_clock;

  uint64_t id = 0;
  std::string tunnel_name;  // the tunnel it came through
  int protocol = 1;         // 1 HTTP, 2 TCP, 3 WebSocket (the control message's value)
  std::string local_addr;
  std::string remote_addr;
  std::chrono::system_clock::time_point started_at;
  Clock::time_point started;
  std::optional<Clock::duration> first_answer_byte;  // after the start
  std::optional<Clock::duration> duration;           // set once the exchange is over
  HalfExchange request;
  HalfExchange response;
  uint64_t bytes_in = 0;   // towards the local service
  uint64_t bytes_out = 0;  // from the local service
  Outcome outcome = Outcome::kOpen;
  std::string error;      // what ended it, when something failed
  bool upgraded = false;  // the stream switched to another protocol after this exchange
  bool in_store = true;   // false once the store has let it go (nothing is kept for it then)

  // What the store last counted for it (see KeptBytes); the store's own bookkeeping.
  size_t counted_bytes = 0;
  size_t counted_preview_bytes = 0;

  size_t PreviewBytes() const { return request.body.bytes.size() + response.body.bytes.size(); }
  // The memory it holds: the record itself and everything on the heap it owns (heads as they
  // came, parsed fields, previews and their decodings, texts), as allocated.
  size_t KeptBytes() const;
};

}  // namespace pravellix::inspect
