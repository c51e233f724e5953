/*
 * Builds heads, chunk lines and small complete answers as strings and does no I/O. For a chunked
 * body the caller sends the head, the size line, bytes and CR LF of each chunk, and LastChunkText
 * once at the end.
 */
#include "proxy/wire_format.h"

#include <cstdio>
#include <iterator>

namespace pravellix::proxy {

namespace http = boost::beast::http;

namespace {

// Also writes the blank line that ends a head, so a caller may append the body directly.
void AppendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out.append("\r\n");
}

// The standard phrase wins over the given one: 200 with "Fine" yields "OK", while 299, which has
// no standard phrase, keeps what was given.
std::string_view ReasonFor(unsigned status, std::string_view given) {
  std::string_view standard = http::obsolete_reason(static_cast<http::status>(status));
  if (standard != "<unknown-status>") return standard;
  return given;
}

}  // namespace

std::string RequestHeadText(const http::request_header<>& head) {
  std::string out;
  out.append(head.method_string()).append(" ").append(head.target()).append(" HTTP/1.1\r\n");
  AppendFields(out, head);
  return out;
}

std::string ResponseHeadText(const http::response_header<>& head) {
  std::string out = "HTTP/1.1 " + std::to_string(head.result_int()) + " ";
  out.append(ReasonFor(head.result_int(), head.reason())).append("\r\n");
  AppendFields(out, head);
  return out;
}

std::string ChunkSizeLine(size_t size) {
  char line[32];
  // A 64-bit size needs at most 16 hex digits, so with CR LF and the terminator 19 bytes suffice;
  // 6699 gives "1a2b".
  int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<size_t>(n));
}

std::string LastChunkText(const http::fields& message, size_t first_trailer) {
  std::string out = "0\r\n";
  auto it = message.begin();
  // Stops early if there are fewer fields. With 7 fields and first_trailer 5, the last two are
  // written.
  for (size_t i = 0; i < first_trailer && it != message.end(); ++i) ++it;
  for (; it != message.end(); ++it) {
    out.append(it->name_string()).append(": ").append(it->value()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

size_t FieldCount(const http::fields& fields) {
  return static_cast<size_t>(std::distance(fields.begin(), fields.end()));
}

// The body must stay the last thing appended, because RedirectTo cuts it off the end for HEAD.
std::string SimpleResponse(unsigned status, std::string_view extra_lines, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(ReasonFor(status, "")).append("\r\n");
  out.append(extra_lines);
  if (close) out.append("Connection: close\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace pravellix::proxy
