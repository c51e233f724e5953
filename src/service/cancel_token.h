// A cancellation flag shared between whoever may abort a request (a signal handler's task, for
// example) and the request itself. Copies share one flag, so the token stays valid for as long as
// any holder keeps it. Cancel may be called from any thread, any number of times.
#pragma once

#include <stop_token>

namespace pravellix::service {

class CancelToken {
 public:
  void Cancel() const { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

  // For a std::stop_callback that wakes a waiting request the moment the token is cancelled
  // (the callback then runs on the cancelling thread).
  std::stop_token StopToken() const { return source_.get_token(); }

 private:
  // mutable: cancelling changes the shared state, not the token.
  mutable std::stop_source source_;
};

}  // namespace pravellix::service
