#include "webapi/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/tls_client_context.h"
#include "webapi/curl_loop.h"
#include "webapi/curl_runtime.h"
#include "webapi/proxy_environment.h"
#include "webapi/redirect_rules.h"
#include "webapi/tls_handshake_clock.h"

namespace pravellix::webapi {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kConnectLimitMs = 30'000;
constexpr auto kTlsHandshakeLimit = 10s;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleReuseSeconds = 90;
constexpr char kUserAgent[] = "Pravellix-Client/1.0";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks of one transfer fill in.
struct Transfer {
  const std::string* upload = nullptr;
  size_t upload_offset = 0;
  size_t body_limit = 0;
  std::string body;
  bool body_overflow = false;
  long status = 0;  // from the latest status line
  std::string status_line;
  std::string location;
  bool final_headers_done = false;
  // Times the handshakes of the connections this transfer opens; handed to libcurl by address.
  std::shared_ptr<TlsHandshakeClock> handshakes = std::make_shared<TlsHandshakeClock>();
  ProxyChoice proxy;  // the proxy the environment names for this URL
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->body_limit) {
    t->body_overflow = true;
    return 0;  // ends the transfer: the rest is not read
  }
  t->body.append(data, n);
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found"; a missing reason phrase (HTTP/2 has none) is filled
// in with the standard one.
std::string StatusLineOf(std::string_view line, long* status) {
  size_t space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? "" : TrimSpace(line.substr(space + 1));
  *status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
  if (rest.size() > 3) return std::string(rest);
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(*status));
  std::string text(rest);
  text += ' ';
  if (reason != "<unknown-status>") text.append(reason.data(), reason.size());
  return text;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx answer may come before the final one).
    t->status_line = StatusLineOf(TrimSpace(line), &t->status);
    t->location.clear();
    t->final_headers_done = false;
  } else if (TrimSpace(line).empty()) {
    if (t->status >= 200) t->final_headers_done = true;
  } else if (t->location.empty() && line.size() > 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
    t->location = std::string(TrimSpace(line.substr(9)));  // the first Location header counts
  }
  return n;
}

size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = std::min(size * count, t->upload->size() - t->upload_offset);
  std::memcpy(buffer, t->upload->data() + t->upload_offset, n);
  t->upload_offset += n;
  return n;
}

// libcurl rewinds the body when it has to send the request again on a fresh connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->upload->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->upload_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Header fields must not carry control characters: a CR or LF would let a value (an API key from
// the command line or a browser extension) inject further header lines.
bool ValidHeaderField(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct HopOutcome {
  HttpAnswer answer;
  std::string location;
  std::string cause;  // set when no answer arrived
};

struct CallLimits {
  const HttpCallOptions& options;
  std::optional<Clock::time_point> deadline;

  std::string Exceeded(bool cancelled) const {
    if (cancelled) return "request canceled";
    if (deadline && Clock::now() >= *deadline) return "request time limit exceeded";
    return {};
  }
};

// How the hop's connection is made: the shared connection pool, time limits and keep-alive, TLS
// verification and trusted roots, and the proxy the environment names for the URL.
void ConfigureTransport(CURL* e, const std::string& url, Transfer& transfer, char* error_buffer) {
  curl_easy_setopt(e, CURLOPT_SHARE, SharedCurlPool());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleReuseSeconds);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &TlsHandshakeClock::AttachToContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &transfer.handshakes);
  // The roots the environment names replace the system's, for the service and proxies (libcurl
  // copies the texts).
  const TrustedRoots roots = TrustedRootsFromEnvironment();
  if (!roots.file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, roots.file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, roots.file.c_str());
  }
  if (!roots.dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, roots.dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, roots.dir.c_str());
  }
  transfer.proxy = ProxyFromEnvironment(UrlScheme(url), UrlHost(url));
  // Set both explicitly: libcurl's own environment rules differ from the ones the program follows.
  curl_easy_setopt(e, CURLOPT_PROXY, transfer.proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, transfer.proxy.no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// What the hop sends: method, header fields and body, and where the answer goes. Returns why the
// request cannot be sent, or nothing.
std::optional<std::string> ConfigureRequest(CURL* e, const HttpRequest& request, Transfer& transfer,
                                            std::unique_ptr<curl_slist, SlistDeleter>& headers) {
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  add_header("Accept:");  // libcurl would add "Accept: */*"; the requests carry no accept header
  if (request.body) add_header("Expect:");
  const bool in_clear = UrlScheme(request.url) == "http";
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderField(name) || !ValidHeaderField(value) || name.empty()) {
      return "invalid header field value for \"" + name + "\"";
    }
    if (in_clear && strcasecmp(name.c_str(), "Authorization") == 0) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  if (request.body) {
    transfer.upload = &*request.body;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return std::nullopt;
}

// Runs the configured transfer on the event loop and turns its end into the hop's outcome.
net::awaitable<HopOutcome> Perform(CURL* e, Transfer& transfer, const char* error_buffer,
                                   const CallLimits& limits) {
  HopOutcome outcome;
  TransferLimits transfer_limits;
  transfer_limits.deadline = limits.deadline;
  transfer_limits.handshakes = transfer.handshakes;
  transfer_limits.handshake_limit = kTlsHandshakeLimit;
  auto performing = PerformTransfer(e, std::move(transfer_limits));
  TransferEnd end = co_await std::move(performing);

  if (!end.stopped.empty()) {
    outcome.cause = std::move(end.stopped);
    co_return outcome;
  }
  const CURLcode code = end.result;
  if (code != CURLE_OK && !transfer.final_headers_done) {
    outcome.cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    co_return outcome;
  }
  // An answer arrived; the body may still have failed part-way.
  outcome.answer.status = transfer.status;
  outcome.answer.status_line = std::move(transfer.status_line);
  outcome.answer.body = std::move(transfer.body);
  outcome.answer.body_complete = code == CURLE_OK && !transfer.body_overflow;
  outcome.location = std::move(transfer.location);
  co_return outcome;
}

// One request and its answer, without following redirects. `request` and `limits` belong to the
// awaiting caller.
net::awaitable<HopOutcome> RunHop(const HttpRequest& request, const CallLimits& limits) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    HopOutcome outcome;
    outcome.cause = "out of memory";
    co_return outcome;
  }
  Transfer transfer;
  transfer.body_limit = limits.options.body_limit;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  ConfigureTransport(easy.get(), request.url, transfer, error_buffer);
  if (auto refused = ConfigureRequest(easy.get(), request, transfer, headers)) {
    HopOutcome outcome;
    outcome.cause = std::move(*refused);
    co_return outcome;
  }
  co_return co_await Perform(easy.get(), transfer, error_buffer, limits);
}

Error CallError(const std::string& method, const std::string& url, const std::string& cause) {
  return Error(MethodForErrors(method) + " " + url + ": " + cause);
}

}  // namespace

std::string MethodForErrors(const std::string& method) {
  std::string text = method.empty() ? "Get" : method;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 0 && c >= 'a' && c <= 'z') text[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') text[i] = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

net::awaitable<std::pair<HttpAnswer, Error>> SendHttpRequest(HttpRequest request, RedirectPolicy policy,
                                                             HttpCallOptions options) {
  SharedCurlPool();  // initialises libcurl before the first handle is made
  // Errors name the first request's method, whichever method a follow-up used.
  const std::string method = request.method;
  CallLimits limits{options, std::nullopt};
  if (options.total_limit > 0ms) limits.deadline = Clock::now() + options.total_limit;

  std::vector<HttpRequest> via;
  HttpRequest current = std::move(request);
  for (;;) {
    const bool cancelled =
        (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
    if (std::string stop = limits.Exceeded(cancelled); !stop.empty()) {
      co_return std::pair{HttpAnswer{}, CallError(method, current.url, stop)};
    }
    HopOutcome outcome = co_await RunHop(current, limits);
    if (!outcome.cause.empty()) {
      co_return std::pair{HttpAnswer{}, CallError(method, current.url, outcome.cause)};
    }
    via.push_back(current);
    if (!IsRedirectStatus(outcome.answer.status) || outcome.location.empty()) {
      co_return std::pair{std::move(outcome.answer), Error()};
    }
    auto [url, parse_error] = ResolveLocation(current.url, outcome.location);
    if (parse_error) co_return std::pair{HttpAnswer{}, CallError(method, current.url, parse_error.Text())};
    HttpRequest next = FormFollowUp(via.front(), current, outcome.answer.status, url);
    Error refused;
    if (policy) {
      refused = policy(next, via);
    } else if (via.size() >= kMaxRequestsPerCall) {
      refused = Error("stopped after 10 redirects");
    }
    if (refused) co_return std::pair{HttpAnswer{}, CallError(method, url, refused.Text())};
    // Whatever headers the policy gave the follow-up, the account's credential does not leave
    // the origin it was given for.
    WithholdCredentialsElsewhere(next, via.front().url);
    current = std::move(next);
  }
}

}  // namespace pravellix::webapi
