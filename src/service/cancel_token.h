// A cancellation flag shared between whoever may abort a blocking request (a signal handler's
// task, for example) and the thread that runs it. Copies share one flag, so the token stays valid
// for as long as any holder keeps it.
#pragma once

#include <atomic>
#include <memory>

namespace pravellix::service {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void Cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace pravellix::service
