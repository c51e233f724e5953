/*
 * Judges a request head by counting its framing fields first and reading their values only when
 * the counts allow one interpretation. Nothing is changed or consumed.
 */
#include "server/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <string_view>

namespace pravellix::server {

namespace http = boost::beast::http;

namespace {

// The codings of every Transfer-Encoding field, read as one list, as the parser reads them:
// "chunked" once and last.
bool ChunkedOnceAndLast(const http::request_header<>& head) {
  // Both results are needed: "gzip, chunked" passes, "chunked, gzip" counts one but ends wrongly,
  // and "chunked, chunked" counts two.
  size_t chunked = 0;
  bool last_is_chunked = false;
  auto [first, end] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != end; ++field) {
    for (auto coding : http::token_list(field->value())) {
      last_is_chunked = boost::beast::iequals(coding, "chunked");
      if (last_is_chunked) ++chunked;
    }
  }
  return chunked == 1 && last_is_chunked;
}

bool IsDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool FramingIsUnambiguous(const http::request_header<>& head) {
  const size_t codings = head.count(http::field::transfer_encoding);
  const size_t lengths = head.count(http::field::content_length);
  // Beast encodes the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (codings > 0) return lengths == 0 && head.version() >= 11 && ChunkedOnceAndLast(head);
  if (lengths == 0) return true;
  // The count comes first because operator[] returns just the first matching field and would hide
  // a second.
  return lengths == 1 && IsDecimal(head[http::field::content_length]);
}

}  // namespace pravellix::server
