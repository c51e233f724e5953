/*
 * Records a session's single shutdown, then holds Done until the session's tasks have ended too.
 */
#include "mux/session_lifecycle.h"

#include "mux/errors.h"

namespace pravellix::mux {

bool SessionLifecycle::Shut(const Error& cause) {
  if (shutdown_) return false;
  // Wakes nobody by itself: a Done already waiting sleeps on until WakeShutdownWaiters.
  shutdown_ = true;
  cause_ = cause ? cause : MuxError::SessionShutdown;
  return true;
}

net::awaitable<void> SessionLifecycle::Done() {
  while (!shutdown_) co_await io::WaitOn(&shutdown_list_, nullptr);
  co_await tasks_.Wait();
}

}  // namespace pravellix::mux
