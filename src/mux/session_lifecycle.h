// How a session ends: its one shutdown and the cause it keeps, and the session's own tasks (the
// receive loop, the send loop, the keep-alive), which must all have ended before the session is done.
//
// Contract: used from the session's loop only. A shutdown happens once, in two steps: Shut marks it
// (IsShutdown holds from then on, and the first cause stays; an empty cause reads "session
// shutdown"), and once the session has closed what it owns, WakeShutdownWaiters lets everyone who
// waits on shutdown_list() see it. Done returns once the session is shut down and every task that
// started has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "io/wait_group.h"
#include "io/wait_list.h"

namespace pravellix::mux {

namespace net = boost::asio;

class SessionLifecycle {
 public:
  bool IsShutdown() const { return shutdown_; }
  // Marks the shutdown with `cause`; false (and nothing changes) when it was shut down already.
  bool Shut(const Error& cause);
  const Error& cause() const { return cause_; }
  // Woken at the shutdown: every wait that a shutdown must cut short waits here too.
  io::WaitList& shutdown_list() { return shutdown_list_; }
  void WakeShutdownWaiters() { shutdown_list_.WakeAll(); }

  void TaskStarted() { tasks_.Add(); }
  void TaskEnded() { tasks_.Done(); }
  net::awaitable<void> Done();

 private:
  bool shutdown_ = false;
  Error cause_;
  io::WaitList shutdown_list_;
  io::WaitGroup tasks_;
};

}  // namespace pravellix::mux
