#include "inspect/exchange.h"

#include <memory>
#include <utility>

namespace pravellix::inspect {

namespace {

// What a string holds on the heap: nothing while its text fits inside the object itself.
size_t HeapBytes(const std::string& text) {
  static const size_t inline_capacity = std::string().capacity();
  return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}

size_t HeadBytes(const MessageHead& head) {
  size_t bytes =
      HeapBytes(head.method) + HeapBytes(head.target) + HeapBytes(head.reason) + HeapBytes(head.raw);
  bytes += head.fields.capacity() * sizeof(HeaderFields::value_type);
  for (const auto& [name, value] : head.fields) bytes += HeapBytes(name) + HeapBytes(value);
  return bytes;
}

size_t HalfBytes(const HalfExchange& half) {
  size_t bytes = HeadBytes(half.head) + HeapBytes(half.unparsed) + HeapBytes(half.unparsed_sample) +
                 HeapBytes(half.body.bytes);
  if (half.body.decoded) bytes += HeapBytes(half.body.decoded->bytes);
  return bytes;
}

// The block std::make_shared allocates holds the record and its two reference counts; the
// store's ring holds a shared pointer to it.
constexpr size_t kSharedOverhead = 2 * sizeof(long) + sizeof(std::shared_ptr<Exchange>);

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOpen:
      return "open";
    case Outcome::kAnswered:
      return "answered";
    case Outcome::kNoLocalService:
      return "no-local-service";
    case Outcome::kReset:
      return "reset";
    case Outcome::kCutOff:
      return "cut-off";
  }
  return "open";
}

size_t Exchange::KeptBytes() const {
  return sizeof(Exchange) + kSharedOverhead + HeapBytes(tunnel_name) + HeapBytes(local_addr) +
         HeapBytes(remote_addr) + HeapBytes(error) + HalfBytes(request) + HalfBytes(response);
}

}  // namespace pravellix::inspect
