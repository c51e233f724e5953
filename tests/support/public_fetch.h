// A public client of the reference service's public entry point, as the end-to-end and fault tests
// use it: one request on a fresh connection, and what arrived of the answer; plus the deterministic
// bytes the tests' local services send.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

namespace pravellix::testing {

// Deterministic content: byte i is (i * 7 + i / 4096) mod 251.
std::string PatternBytes(size_t n);

struct PublicAnswer {
  boost::system::error_code error;  // of the exchange; a cut-off answer shows here
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;  // what arrived of the body
};

// One request to `host` (the Host header) on a fresh connection to `entry`, bounded by `limit`.
PublicAnswer FetchPublic(const std::string& entry, const std::string& host, boost::beast::http::verb method,
                         const std::string& target, const std::string& body = {},
                         std::chrono::seconds limit = std::chrono::seconds(60));
boost::asio::awaitable<PublicAnswer> FetchPublicAsync(std::string entry, std::string host,
                                                      boost::beast::http::verb method, std::string target,
                                                      std::string body, std::chrono::seconds limit);

}  // namespace pravellix::testing
