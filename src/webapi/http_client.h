// An HTTP(S) client on libcurl that follows redirects itself, so that each call's redirect policy
// sees and shapes every follow-up request. Calls are coroutines on the caller's event loop (an
// io_context), whose thread drives every transfer (curl_loop.h): no call blocks the loop or waits
// for another. All calls share the process-wide connection pool (curl_runtime.h).
//
// Behaviour every call gets:
// - TCP connect limit 30 s, TCP keep-alive probes every 30 s, TLS handshake limit 10 s, peer
//   certificate and host name verified against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR
//   replace them when set), idle pooled connections reused for up to 90 s (at most 100 kept),
//   proxies from the environment (proxy_environment.h), only http and https URLs.
// - No header besides the request's own, a User-Agent and what the body needs (Content-Length).
// - An "Authorization" header is never sent over plain http: a secret does not travel unencrypted.
//   On a redirect it goes along only to the scheme, host and port of the call's first request,
//   whatever the call's redirect policy sets: a credential is not handed to whoever the service
//   redirects to.
// - Errors read "<Method> <url>: <cause>", the method with only its first letter in capitals.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pravellix::webapi {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "PUT", ...
  std::string url;
  HttpHeaders headers;              // the request's own headers
  std::optional<std::string> body;  // sent with a Content-Length when present
};

struct HttpAnswer {
  long status = 0;
  std::string status_line;     // "404 Not Found": code and reason phrase as received
  std::string body;            // at most HttpCallOptions::body_limit bytes
  bool body_complete = false;  // false when reading the body failed or hit the limit
};

// Called before each follow-up request with the request that the standard redirect rules formed
// and the requests already made for this call, oldest first. It may change the request; an error
// refuses the redirect and ends the call with "<Method> <new url>: <error text>".
using RedirectPolicy = std::function<Error(HttpRequest& next, const std::vector<HttpRequest>& via)>;

struct HttpCallOptions {
  // A limit on the whole call, redirects included; zero for none.
  std::chrono::milliseconds total_limit{0};
  // Bodies beyond this many bytes are not read (the answer is then incomplete).
  size_t body_limit = 1 << 20;
};

// Sends `request`, following redirects under `policy` (when empty, redirects are followed without
// limit checks beyond a hard stop at 10). Returns the final answer, or an error when no answer
// arrived (connection, TLS, policy refusal, cancellation, time limit). A cancellation of the
// awaiting coroutine (Asio's per-operation cancellation, any type) ends the call at once with the
// cause "request canceled". Runs on, and resumes the
// caller on, the caller's executor, which must belong to an io_context.
boost::asio::awaitable<std::pair<HttpAnswer, Error>> SendHttpRequest(HttpRequest request,
                                                                     RedirectPolicy policy,
                                                                     HttpCallOptions options = {});

// "Get", "Put": the method as the error texts print it.
std::string MethodForErrors(const std::string& method);

}  // namespace pravellix::webapi
