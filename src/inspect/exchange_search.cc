/*
 * Matches a search text against an exchange's target and header lines, and reads such a text out
 * of a URL query. The text is lowered once on construction, so In lowers only the side being
 * searched. QueryValue stands apart from the class.
 */
#include "inspect/exchange_search.h"

#include <algorithm>

namespace pravellix::inspect {

namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Before percent-escapes, and in one pass: "%2B" thus yields a real '+' that is not turned
      // into a space again.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      // A '%' without two hex digits after it, as in "100%", is kept as it stands.
      out += text[i];
    }
  }
  return out;
}

}  // namespace

ExchangeSearch::ExchangeSearch(std::string_view text) : text_(text) {
  std::transform(text_.begin(), text_.end(), text_.begin(), Lower);
}

bool ExchangeSearch::In(std::string_view haystack) const {
  return std::search(haystack.begin(), haystack.end(), text_.begin(), text_.end(),
                     [](char a, char b) { return Lower(a) == b; }) != haystack.end();
}

bool ExchangeSearch::Finds(const Exchange& exchange) const {
  // Needed apart from In, which would not find an empty text in an empty haystack.
  if (text_.empty()) return true;
  const MessageHead& request = exchange.request.head;
  if (In(request.target)) return true;
  for (const MessageHead* head : {&request, &exchange.response.head}) {
    for (const auto& [name, value] : head->fields) {
      // The buffer is reused from line to line, so one ExchangeSearch must not be used from two
      // threads at once, although Finds is const.
      line_.assign(name).append(": ").append(value);
      if (In(line_)) return true;
    }
  }
  return false;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const size_t equals = pair.find('=');
    // Names are compared undecoded, and the first match wins.
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string() : Unescape(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace pravellix::inspect
