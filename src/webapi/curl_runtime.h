// libcurl's process-wide state: the one-time global initialisation and the share handle through
// which every request uses one connection pool, one DNS cache and one TLS session cache.
#pragma once

#include <curl/curl.h>

namespace pravellix::webapi {

// Initialises libcurl once (thread-safe) and returns the process-wide share handle. The handle lives
// until the process ends: requests on any thread may hold connections of it at any time.
CURLSH* SharedCurlPool();

}  // namespace pravellix::webapi
