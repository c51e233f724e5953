// How a standard HTTP client turns a redirect answer into the follow-up request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "webapi/http_client.h"

namespace pravellix::webapi {

// The most requests one call makes, its first included: the redirect that would take one more ends
// the call with "stopped after 10 redirects" (unless the call's redirect policy decides itself).
inline constexpr size_t kMaxRequestsPerCall = 10;

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(long status);

// Resolves `location` (absolute, or relative to `base`) into an absolute URL.
std::pair<std::string, Error> ResolveLocation(const std::string& base, const std::string& location);

// The follow-up of `previous` after a redirect answer with `status` to `url`: 301, 302 and 303
// turn anything but GET and HEAD into a GET without a body; 307 and 308 keep method and body.
// The headers of `first` go along, except "Authorization" when `url` is not of `first`'s origin.
HttpRequest FormFollowUp(const HttpRequest& first, const HttpRequest& previous, long status,
                         const std::string& url);

// Whether two absolute URLs have the same scheme, host (in any letter case) and port, a missing
// port counting as the scheme's default ("https://h" and "https://h:443" are the same origin).
// False when either cannot be parsed.
bool SameOrigin(const std::string& a, const std::string& b);

// Removes every "Authorization" header of `request` unless its URL is of `origin_url`'s origin:
// a credential goes only where it was given for, wherever a redirect points.
void WithholdCredentialsElsewhere(HttpRequest& request, const std::string& origin_url);

// The host (with port, if any) of an absolute URL; empty when it cannot be parsed.
std::string UrlHostPort(const std::string& url);
// The scheme of an absolute URL in lower case; empty when it cannot be parsed.
std::string UrlScheme(const std::string& url);
// The host alone (IPv6 literals in brackets); empty when it cannot be parsed.
std::string UrlHost(const std::string& url);

}  // namespace pravellix::webapi
