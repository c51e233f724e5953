/*
 * Turns exchanges and tunnels into JSON objects for reading, changing neither. ExchangeDetail
 * starts from ExchangeSummary and adds a HalfJson for the request and one for the response;
 * HalfJson hands the body to BodyJson, which prefers the gunzipped bytes, asks TextLength whether
 * they read as text and falls back to Base64. A decoding already kept in the exchange is reused;
 * otherwise one is made for the call and not stored. TunnelsJson builds both its list and its
 * overall fields through the TunnelJson overloads.
 */
#include "inspect/exchange_json.h"

#include <boost/json/array.hpp>

#include "common/utf8.h"
#include "inspect/preview_decoding.h"

namespace pravellix::inspect {

namespace json = boost::json;

namespace {

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

const char* ProtocolName(int protocol) {
  switch (protocol) {
    case 2:
      return "tcp";
    case 3:
      return "websocket";
    default:
      return "http";
  }
}

// An array of pairs rather than an object, so that repeated names (two Set-Cookie lines, say) and
// their order survive.
json::array HeadersJson(const HeaderFields& fields) {
  json::array out;
  for (const auto& [name, value] : fields)
    out.push_back(json::array{json::string(name), json::string(value)});
  return out;
}

json::object HalfJson(const HalfExchange& half, bool request) {
  json::object out;
  out["seen"] = half.seen;
  out["parsed"] = half.parsed;
  if (half.parsed) {
    const MessageHead& head = half.head;
    if (request) {
      out["method"] = head.method;
      out["target"] = head.target;
    } else {
      out["status"] = head.status;
      out["reason"] = head.reason;
    }
    out["version"] = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    out["headers"] = HeadersJson(head.fields);
    // An ended body was decoded once and kept (ExchangeStore::DecodeBodies); a body still
    // arriving is decoded for this view only.
    const BodyPreview& body = half.body;
    out["body"] = BodyJson(head, body.bytes, body.total, body.Whole(), body.dropped,
                           body.decoded ? body.decoded : DecodePreview(head, body.bytes));
  }
  // Checked apart from `parsed`, so a half can carry both its head and the reason why bytes could
  // not be read.
  if (!half.unparsed.empty()) {
    out["unparsed"] = half.unparsed;
    // The sample must be text to its last byte: one that stops inside a UTF-8 sequence gets a
    // smaller length than its size and goes out as base64, so no byte is lost.
    if (const size_t text = TextLength(half.unparsed_sample); text == half.unparsed_sample.size()) {
      out["unparsedText"] = half.unparsed_sample;
    } else {
      out["unparsedBase64"] = Base64(half.unparsed_sample);
    }
  }
  return out;
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit letters, with '=' filling up the
// last group. The single byte "M" (0x4D) gives v = 0x4D0000, hence indexes 19 and 16: "TQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter: a plain char may be signed, and a byte from 0x80 up would then
    // spread its sign bits over the whole value.
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Walks the bytes rune by rune and gives the length of the readable prefix. Empty input gives 0
// and counts as text, so compare the result with npos rather than with zero.
size_t TextLength(std::string_view bytes) {
  const size_t size = bytes.size();
  while (!bytes.empty()) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    // Control bytes other than white space mean binary data, even where they are valid UTF-8.
    if ((lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r' && lead != '\f') || lead == 0x7f)
      return std::string_view::npos;
    Utf8Rune rune = DecodeUtf8(bytes);
    // The longest UTF-8 sequence has four bytes, so one that was cut short leaves at most three;
    // only 0xC2 to 0xF4 can start a sequence of several bytes.
    if (!rune.valid) {
      // A preview may end inside a sequence: a lead byte and continuation bytes only, at the end.
      if (bytes.size() >= 4 || lead < 0xc2 || lead > 0xf4) return std::string_view::npos;
      for (char c : bytes.substr(1)) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) return std::string_view::npos;
      }
      // What came before the cut sequence: for "ab" followed by 0xE2 0x82 this is 4 - 2 = 2.
      return size - bytes.size();
    }
    bytes.remove_prefix(rune.length);
  }
  return size;
}

json::object BodyJson(const MessageHead& head, std::string_view bytes, uint64_t total, bool whole,
                      bool dropped) {
  return BodyJson(head, bytes, total, whole, dropped, DecodePreview(head, bytes));
}

json::object BodyJson(const MessageHead& head, std::string_view bytes, uint64_t total, bool whole,
                      bool dropped, const std::optional<DecodedPreview>& gunzipped) {
  json::object out;
  out["size"] = total;
  // Counts the bytes as recorded, before gzip is undone, so it compares with "size" and not with
  // the length of "text".
  out["recorded"] = bytes.size();
  out["whole"] = whole;
  out["dropped"] = dropped;
  out["contentType"] = std::string(head.Field("Content-Type"));
  // Names the codings already removed from what is shown; chunk framing was taken off while
  // recording, so here it is only reported.
  json::array decoded;
  if (head.chunked) decoded.push_back("chunked");
  std::string_view view = bytes;
  if (gunzipped) {
    view = gunzipped->bytes;
    decoded.push_back("gzip");
    out["decodedWhole"] = gunzipped->complete;
  }
  out["decoded"] = std::move(decoded);
  if (const size_t text = TextLength(view); text != std::string_view::npos) {
    // May be a few bytes shorter than the view, when the preview ends in the middle of a
    // character.
    out["text"] = view.substr(0, text);
  } else {
    out["base64"] = Base64(view);
  }
  return out;
}

// Whole() alone is not enough: an exchange that left the store has lost its previews without being
// marked as dropped, and an empty body (0 of 0 bytes) would still pass as whole. Hence the
// separate look at in_store.
bool Replayable(const Exchange& exchange) {
  return exchange.protocol == 1 && exchange.in_store && exchange.request.parsed &&
         exchange.request.unparsed.empty() && exchange.request.body.Whole() && !exchange.request.head.upgrade;
}

json::object ExchangeSummary(const Exchange& exchange) {
  json::object out;
  out["id"] = exchange.id;
  out["tunnel"] = exchange.tunnel_name;
  out["protocol"] = ProtocolName(exchange.protocol);
  const auto& request = exchange.request;
  const auto& response = exchange.response;
  // Null marks a head that has not been read, which the reader can tell from an empty string.
  out["method"] = request.parsed ? json::value(request.head.method) : json::value(nullptr);
  out["path"] = request.parsed ? json::value(request.head.target) : json::value(nullptr);
  out["host"] = std::string(request.head.Field("Host"));
  out["status"] = response.parsed ? json::value(response.head.status) : json::value(nullptr);
  out["size"] = response.body.total;
  out["bytesIn"] = exchange.bytes_in;
  out["bytesOut"] = exchange.bytes_out;
  // Wall-clock milliseconds since the epoch, while the two times below are spans of the steady
  // clock and stay null until they are known.
  out["startedAt"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(exchange.started_at.time_since_epoch()).count();
  out["firstByteMs"] =
      exchange.first_answer_byte ? json::value(Millis(*exchange.first_answer_byte)) : json::value(nullptr);
  out["durationMs"] = exchange.duration ? json::value(Millis(*exchange.duration)) : json::value(nullptr);
  out["outcome"] = OutcomeName(exchange.outcome);
  out["upgraded"] = exchange.upgraded;
  out["unparsed"] = !request.unparsed.empty() || !response.unparsed.empty();
  if (!exchange.error.empty()) out["error"] = exchange.error;
  return out;
}

json::object TunnelJson(const TunnelView& view) {
  json::object out;
  out["state"] = tunnel::ClientStateName(view.state);
  out["subdomain"] = view.subdomain;
  out["hostname"] = view.hostname;
  return out;
}

json::object TunnelJson(const TunnelRecord& record) {
  json::object out = TunnelJson(record.view);
  out["name"] = record.name;
  out["localAddr"] = record.local_addr;
  return out;
}

json::object TunnelsJson(const InspectedTunnels& tunnels) {
  const InspectedTunnels::Records& running = tunnels.Running();
  // Stays as constructed when no tunnel runs; the loop below then has nothing to do.
  TunnelView overall;
  if (!running.empty()) overall.state = tunnel::ClientState::ClientConnected;
  json::array list;
  for (const auto& [name, record] : running) {
    list.push_back(TunnelJson(*record));
    // Connected serves as "nothing else found yet": the first other state replaces it and then
    // stays, whatever later tunnels report.
    if (overall.state == tunnel::ClientState::ClientConnected) overall.state = record->view.state;
  }
  // With a single tunnel its whole view is taken, which also fills in subdomain and hostname; with
  // several they stay empty.
  if (running.size() == 1) overall = running.begin()->second->view;
  json::object out = TunnelJson(overall);
  out["tunnels"] = std::move(list);
  return out;
}

json::object ExchangeDetail(const Exchange& exchange) {
  json::object out = ExchangeSummary(exchange);
  out["localAddr"] = exchange.local_addr;
  out["remoteAddr"] = exchange.remote_addr;
  out["replayable"] = Replayable(exchange);
  // A TCP stream has no HTTP messages, so both halves are left out altogether.
  if (exchange.protocol != 2) {
    out["request"] = HalfJson(exchange.request, true);
    out["response"] = HalfJson(exchange.response, false);
  }
  return out;
}

}  // namespace pravellix::inspect
