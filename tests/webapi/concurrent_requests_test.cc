// Web API requests never wait for one another: requests that the service holds open forever take
// nothing away from later ones, and many requests at once run on the caller's event loop without
// any thread of their own.
#include <gtest/gtest.h>
#include <dirent.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "webapi/api_requests.h"
#include "webapi/service_fixture.h"

namespace pravellix::webapi {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = std::pair<HostRegistration, Error>;

class ConcurrentRequestsTest : public ServiceApiTest {
 protected:
  // Runs the loop until `done` holds or `limit` passes; returns whether `done` held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      loop_.run_for(10ms);
      loop_.restart();
    }
    return true;
  }

  // Starts a lookup whose result lands in `slot`; a cancellation emitted on `stop` aborts it.
  void StartLookup(std::int32_t project, RequestControls controls, std::optional<Result>& slot,
                   net::cancellation_slot stop = {}) {
    net::co_spawn(
        loop_, LookupHostRegistration("k", project, std::move(controls)),
        net::bind_cancellation_slot(stop, [&slot](std::exception_ptr, Result r) { slot = std::move(r); }));
  }

  // Lookups of one of `projects` are held open without an answer; everything else is answered.
  void StartServiceHolding(std::vector<int> projects) {
    StartService([projects](const RecordedRequest& request) {
      CannedResponse r;
      for (int id : projects) {
        if (request.method == "GET" && request.target == "/api/projects/" + std::to_string(id) + "/tunnel") {
          r.never_answer = true;
        }
      }
      r.body = R"({"identifier":")" + request.method + request.target + R"("})";
      return r;
    });
  }

  // Ends the held lookups through their signals and waits (bounded) for all of them to return.
  void CancelAll(std::vector<net::cancellation_signal>& stops, std::vector<std::optional<Result>>& results) {
    for (auto& stop : stops) stop.emit(net::cancellation_type::terminal);
    ASSERT_TRUE(RunUntil(
        [&] {
          for (const auto& r : results) {
            if (!r) return false;
          }
          return true;
        },
        10s));
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i]->second.Text(),
                "Get " + ResourceUrl(static_cast<int>(i) + 1) + ": request canceled");
    }
  }

  net::io_context loop_;
};

// The threads of this process, as the kernel lists them.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

TEST_F(ConcurrentRequestsTest, HungLookupsDoNotHoldUpLaterRequests) {
  StartServiceHolding({1, 2, 3, 4});
  // As in native-messaging mode: no time limit, only a way to abort.
  std::vector<net::cancellation_signal> stops(4);
  std::vector<std::optional<Result>> hung(4);
  for (int i = 0; i < 4; ++i) StartLookup(i + 1, RequestControls{}, hung[i], stops[i].slot());
  ASSERT_TRUE(RunUntil([&] { return service_->RequestCount() == 4; }, 20s))
      << "held lookups that reached the service: " << service_->RequestCount();

  // A fifth project's lookup and a registration update, while the four still hang. Their own
  // limits are far beyond what "at once" means here, so only a request that waited for the hung
  // ones could come near them.
  const auto started = Clock::now();
  std::optional<Result> lookup, update;
  StartLookup(5, Bounded(), lookup);
  TunnelConnection connection{{"id6", "s", "h", 6}, "k", 6};
  net::co_spawn(loop_, connection.UpdateHostRegistration(Bounded()),
                [&](std::exception_ptr, Result r) { update = std::move(r); });
  const bool answered = RunUntil([&] { return lookup && update; }, 15s);
  const auto took = Clock::now() - started;

  EXPECT_TRUE(answered) << "the fifth lookup and the update waited for the hung lookups";
  EXPECT_LT(took, 5s);
  if (lookup) {
    EXPECT_FALSE(lookup->second) << lookup->second.Text();
    EXPECT_EQ(lookup->first.Identifier, "GET/api/projects/5/tunnel");
  }
  if (update) {
    EXPECT_FALSE(update->second) << update->second.Text();
    EXPECT_EQ(update->first.Identifier, "PUT/api/projects/6/tunnel");
  }
  for (const auto& r : hung) EXPECT_FALSE(r.has_value()) << "a held lookup returned early";

  CancelAll(stops, hung);
  // Whatever was still waiting behind the hung lookups has returned by now too.
  EXPECT_TRUE(RunUntil([&] { return lookup && update; }, 25s));
}

TEST_F(ConcurrentRequestsTest, ManyRequestsAtOnceStartNoThreads) {
  constexpr int kRequests = 24;
  std::vector<int> projects;
  for (int i = 1; i <= kRequests; ++i) projects.push_back(i);
  StartServiceHolding(projects);
  const size_t before = ThreadCount();

  std::vector<net::cancellation_signal> stops(kRequests);
  std::vector<std::optional<Result>> results(kRequests);
  for (int i = 0; i < kRequests; ++i) StartLookup(i + 1, Bounded(), results[i], stops[i].slot());
  // Every request is in flight at the same time: the service holds each one it received.
  ASSERT_TRUE(RunUntil([&] { return service_->RequestCount() == kRequests; }, 15s))
      << "requests in flight at once: " << service_->RequestCount();
  EXPECT_LE(ThreadCount(), before);

  CancelAll(stops, results);
}

}  // namespace
}  // namespace pravellix::webapi
