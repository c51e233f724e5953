// The list's search, done where the exchanges are (the page holds only their summaries): a text
// is found in an exchange when its request target or one of its header lines ("Name: value", the
// request's or the answer's) contains it, ASCII letters compared without case.
#pragma once

#include <string>
#include <string_view>

#include "inspect/exchange.h"

namespace pravellix::inspect {

class ExchangeSearch {
 public:
  explicit ExchangeSearch(std::string_view text);

  // An empty text finds every exchange.
  bool Finds(const Exchange& exchange) const;

 private:
  bool In(std::string_view haystack) const;

  std::string text_;          // lowered
  mutable std::string line_;  // the header line being looked at
};

// The value of `name` in a URL query ("a=1&search=x%20y"), percent-escapes and '+' decoded; ""
// when it is not there.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace pravellix::inspect
