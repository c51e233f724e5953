// Runs libcurl transfers on the caller's event loop: each io_context gets one multi handle, whose
// sockets and timer the loop itself watches (libcurl's "multi socket" interface), so that any
// number of transfers share the loop's thread and none waits for another. All multi handles use
// the process-wide connection pool (curl_runtime.h).
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "webapi/tls_handshake_clock.h"

namespace pravellix::webapi {

struct TransferLimits {
  using Clock = std::chrono::steady_clock;

  // Ends the transfer with "request time limit exceeded" at this instant.
  std::optional<Clock::time_point> deadline;
  // Ends the transfer with "TLS handshake timeout" once a handshake that this clock reports has
  // run longer than `handshake_limit`. Null: no limit.
  std::shared_ptr<const TlsHandshakeClock> handshakes;
  Clock::duration handshake_limit{};
};

struct TransferEnd {
  // Why the loop ended the transfer itself (one of the texts above, or a failure to run it at
  // all); empty when libcurl finished it.
  std::string stopped;
  // libcurl's result, when `stopped` is empty.
  CURLcode result = CURLE_OK;
};

// Performs `easy` on the multi handle of the calling coroutine's io_context and resumes the caller
// on its own executor when the transfer has ended. The caller keeps `easy` and everything its
// callbacks use alive until then; the transfer owns the handle's CURLOPT_PRIVATE meanwhile. The
// coroutine must run on an io_context (directly or through a strand): elsewhere the transfer ends
// at once with a `stopped` text saying so.
//
// Should the io_context be destroyed first, the transfer is taken off the multi handle and the
// waiting coroutine destroyed without being resumed, as for any pending operation of the loop.
boost::asio::awaitable<TransferEnd> PerformTransfer(CURL* easy, TransferLimits limits);

}  // namespace pravellix::webapi
