/*
 * Reads and raises the soft descriptor limit, turns a limit into a number of forwards, and counts
 * descriptors taken without a lock. The process budget is sized once, at its first use, so a raise
 * of the limit has to come earlier to count.
 */
#include "common/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace pravellix {

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

int ForwardCap(std::uint64_t soft_limit, int per_forward, int most) {
  // Compared first because the unsigned subtraction would wrap below the reserve. With 139
  // reserved, a limit of 1024 leaves 885, or 295 forwards at three descriptors each.
  const std::uint64_t left = soft_limit > kReservedDescriptors ? soft_limit - kReservedDescriptors : 0;
  const std::uint64_t cap = left / static_cast<std::uint64_t>(std::max(per_forward, 1));
  return static_cast<int>(std::clamp<std::uint64_t>(cap, 1, static_cast<std::uint64_t>(std::max(most, 1))));
}

bool DescriptorBudget::Take(int n) {
  std::int64_t used = in_use_.load();
  do {
    // A failed exchange reloads `used`, so each retry checks the capacity against the current
    // count.
    if (used + n > capacity_) return false;
  } while (!in_use_.compare_exchange_weak(used, used + n));
  return true;
}

void DescriptorBudget::Give(int n) {
  in_use_.fetch_sub(n);
}

std::shared_ptr<DescriptorBudget> ProcessForwardBudget() {
  // Room for one forward of either kind, however small the limit.
  static const std::shared_ptr<DescriptorBudget> budget = std::make_shared<DescriptorBudget>(
      std::max(ForwardCap(DescriptorLimit(), 1, std::numeric_limits<int>::max()), kDescriptorsPerProxiedForward));
  return budget;
}

}  // namespace pravellix
