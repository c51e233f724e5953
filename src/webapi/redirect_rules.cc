/*
 * Turns a redirect answer into the next request and leaves the splitting and resolving of URLs to
 * libcurl's URL parser. ResolveLocation yields the absolute URL that FormFollowUp takes.
 * FormFollowUp then combines the previous request's method with the first request's headers, and
 * the origin comparison decides whether credentials stay.
 */
#include "webapi/redirect_rules.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace pravellix::webapi {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A URL that does not parse and a part that is absent both give an empty string. UrlHostPort
// relies on the second case to leave out the port.
std::string UrlPart(const std::string& url, CURLUPart part, unsigned int flags = 0) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* value = nullptr;
  if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::pair<std::string, Error> ResolveLocation(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle) return {"", Error("out of memory")};
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) {
    // Setting a URL on a handle that holds one resolves it relative to the old one.
    rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  char* resolved = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0);
  if (rc != CURLUE_OK) {
    return {"", Error("failed to parse Location header \"" + location + "\": " + curl_url_strerror(rc))};
  }
  std::string url(resolved);
  curl_free(resolved);
  return {url, Error()};
}

HttpRequest FormFollowUp(const HttpRequest& first, const HttpRequest& previous, long status,
                         const std::string& url) {
  HttpRequest next;
  next.url = url;
  next.method = previous.method;
  // The body is copied in this branch alone, so a GET that carried one drops it on 301, 302 and
  // 303.
  if (status == 307 || status == 308) {
    next.body = previous.body;
  } else if (previous.method != "GET" && previous.method != "HEAD") {
    next.method = "GET";
  }
  // Taken from the first request, not the previous one: a credential withheld on a hop to another
  // origin is back when a later hop returns to the first.
  next.headers = first.headers;
  WithholdCredentialsElsewhere(next, first.url);
  return next;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  const std::string scheme = UrlScheme(a);
  const std::string host = UrlHost(a);
  const std::string port = UrlPart(a, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Two URLs that cannot be parsed would otherwise compare equal, part by empty part. Checking `a`
  // is enough, since an empty part of `b` cannot match a filled one.
  if (scheme.empty() || host.empty() || port.empty()) return false;
  return strcasecmp(scheme.c_str(), UrlScheme(b).c_str()) == 0 &&
         strcasecmp(host.c_str(), UrlHost(b).c_str()) == 0 &&
         port == UrlPart(b, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

void WithholdCredentialsElsewhere(HttpRequest& request, const std::string& origin_url) {
  if (SameOrigin(request.url, origin_url)) return;
  std::erase_if(request.headers,
                [](const auto& header) { return strcasecmp(header.first.c_str(), "Authorization") == 0; });
}

std::string UrlHostPort(const std::string& url) {
  std::string host = UrlPart(url, CURLUPART_HOST);
  std::string port = UrlPart(url, CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

std::string UrlScheme(const std::string& url) {
  return UrlPart(url, CURLUPART_SCHEME);
}

std::string UrlHost(const std::string& url) {
  return UrlPart(url, CURLUPART_HOST);
}

}  // namespace pravellix::webapi
