/*
 * Creates one libcurl share handle on first use and gives that same pointer to every later caller.
 * Transfers on different threads reach the shared caches through it, so libcurl calls back into
 * the mutex functions here around its accesses.
 */
#include "webapi/curl_runtime.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pravellix::webapi {
namespace {

// One lock per kind of shared data, so a DNS look-up never waits for the connection pool.
std::array<std::mutex, CURL_LOCK_DATA_LAST + 1>& ShareLocks() {
  static std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
  return locks;
}

// The access argument is ignored, so even a read-only request takes the mutex exclusively.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  ShareLocks()[static_cast<size_t>(data)].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void*) {
  ShareLocks()[static_cast<size_t>(data)].unlock();
}

CURLSH* CreateShare() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("libcurl initialisation failed\n", stderr);
    std::abort();
  }
  CURLSH* share = curl_share_init();
  if (!share) {
    std::fputs("libcurl share initialisation failed\n", stderr);
    std::abort();
  }
  // Both callbacks must be in place before an easy handle uses the share.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

}  // namespace

CURLSH* SharedCurlPool() {
  // Static initialisation runs CreateShare once; threads arriving meanwhile wait for it.
  static CURLSH* const share = CreateShare();
  return share;
}

}  // namespace pravellix::webapi
