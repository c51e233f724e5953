#include "webapi/curl_loop.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "webapi/curl_runtime.h"

namespace pravellix::webapi {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Completion = net::any_completion_handler<void(TransferEnd)>;

constexpr long kMaxPooledConnections = 100;
constexpr char kCanceled[] = "request canceled";
constexpr char kTimeLimit[] = "request time limit exceeded";
constexpr char kHandshakeTimeout[] = "TLS handshake timeout";

// One io_context's multi handle and what drives it: a watch on each socket that libcurl names, one
// timer for libcurl's own timeouts, and the transfers under way with their limits. Apart from
// Begin, every member function runs on strand_, and so does every libcurl call on the multi handle
// (libcurl's callbacks included): the loop may be run by several threads.
class CurlLoop : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit CurlLoop(net::io_context& loop);
  ~CurlLoop() override;

  // Any thread: queues `easy` for the multi handle; `handler` gets its end. A cancellation emitted
  // on the handler's cancellation slot ends the transfer with "request canceled".
  void Begin(CURL* easy, TransferLimits limits, Completion handler, net::any_io_executor caller);

 private:
  using Strand = net::strand<net::io_context::executor_type>;

  struct Job;

  // Ends a transfer when its caller is cancelled (on the cancelling thread, hence the post). It
  // names the job by its id, so a cancellation that comes after the end finds nothing to stop.
  struct CancelWake {
    CurlLoop* loop;
    std::uint64_t id;
    void operator()(net::cancellation_type type) const {
      if (type == net::cancellation_type::none) return;
      net::post(loop->strand_, [loop = loop, id = id] { loop->Stop(id, kCanceled); });
    }
  };

  struct Job {
    // Moved in at construction: Boost 1.81's move assignment of any_completion_handler wraps the
    // handler in itself instead of taking it over.
    explicit Job(Completion completion) : handler(std::move(completion)) {}

    std::uint64_t id = 0;
    CURL* easy = nullptr;
    bool added = false;  // on the multi handle
    TransferLimits limits;
    Completion handler;
    net::any_io_executor work;  // keeps the caller's loop running until the handler has run
    std::optional<net::steady_timer> deadline_timer;
    std::optional<net::steady_timer> handshake_timer;
    std::optional<Clock::time_point> handshake_watched;  // the start handshake_timer is set for
  };

  // A socket of libcurl's, watched by the loop. The descriptor never closes it: libcurl does, after
  // telling us to stop watching.
  struct SocketWatch {
    explicit SocketWatch(const Strand& strand) : descriptor(strand) {}
    ~SocketWatch() { Release(); }
    void Release() {
      released = true;
      if (descriptor.is_open()) (void)descriptor.release();  // ends pending waits, keeps the fd
    }
    net::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool released = false;
  };

  void shutdown() override;

  void Add(std::unique_ptr<Job> job);
  void Stop(std::uint64_t id, const char* cause);
  void Finish(Job* job, TransferEnd end);
  void Complete(std::unique_ptr<Job> job, TransferEnd end);

  void Act(curl_socket_t socket, int events);
  void CollectFinished();
  void WatchHandshakes();
  void WatchHandshake(Job& job);

  int OnSocket(CURL* easy, curl_socket_t socket, int what);
  int OnTimer(long timeout_ms);
  void Arm(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket);
  void OnReady(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket, int direction,
               const boost::system::error_code& ec);

  static Job* JobOf(CURL* easy);

  Strand strand_;
  net::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> last_id_{0};  // handed out by Begin, on any thread
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
};

CurlLoop::CurlLoop(net::io_context& loop)
    : net::execution_context::service(loop), strand_(net::make_strand(loop)), timer_(strand_) {
  // The loop's services for descriptors (like those for strands and timers above) must exist
  // before this one: the context shuts services down newest first, and this one's shutdown still
  // releases descriptors and destroys timers.
  { net::posix::stream_descriptor registers_the_service(strand_); }
  SharedCurlPool();  // initialises libcurl before the first handle is made
  multi_ = curl_multi_init();
  if (!multi_) return;
  // No exception may cross libcurl's C frames: a callback that fails (out of memory) returns -1,
  // and libcurl ends the transfer concerned.
  curl_multi_setopt(
      multi_, CURLMOPT_SOCKETFUNCTION, +[](CURL* easy, curl_socket_t s, int what, void* self, void*) {
        try {
          return static_cast<CurlLoop*>(self)->OnSocket(easy, s, what);
        } catch (...) {
          return -1;
        }
      });
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(
      multi_, CURLMOPT_TIMERFUNCTION, +[](CURLM*, long timeout_ms, void* self) {
        try {
          return static_cast<CurlLoop*>(self)->OnTimer(timeout_ms);
        } catch (...) {
          return -1;
        }
      });
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Connections are shared with the multi handles of other loops, possibly on other threads: a
  // connection in use must never take a second, concurrent stream from one of them. HTTP/2 is
  // still negotiated; its connections carry one request at a time.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  // The most idle connections a transfer of this handle leaves in the pool when it ends (inside a
  // multi handle the easy handles' own setting is not used; libcurl would otherwise keep four per
  // transfer under way at that moment).
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
}

CurlLoop::~CurlLoop() {
  if (multi_) curl_multi_cleanup(multi_);
}

void CurlLoop::shutdown() {
  if (!multi_) return;
  // Transfers leave the multi handle first, while the socket callback still releases their watches.
  for (auto& [id, job] : jobs_) {
    if (job->added) curl_multi_remove_handle(multi_, job->easy);
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [socket, watch] : sockets_) watch->Release();
  sockets_.clear();
  timer_.cancel();
  // Transfers that never ended are dropped with their handlers, like any pending operation's.
  auto jobs = std::move(jobs_);
  jobs.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void CurlLoop::Begin(CURL* easy, TransferLimits limits, Completion handler, net::any_io_executor caller) {
  auto slot = net::get_associated_cancellation_slot(handler);
  auto job = std::make_unique<Job>(std::move(handler));
  job->id = ++last_id_;
  if (slot.is_connected()) slot.assign(CancelWake{this, job->id});
  job->easy = easy;
  job->limits = std::move(limits);
  job->work = net::prefer(caller, net::execution::outstanding_work.tracked);
  net::post(strand_, [this, job = std::move(job)]() mutable { Add(std::move(job)); });
}

void CurlLoop::Add(std::unique_ptr<Job> job) {
  if (!multi_) return Complete(std::move(job), {"out of memory", CURLE_OK});
  const TransferLimits& limits = job->limits;
  if (limits.deadline && Clock::now() >= *limits.deadline) {
    return Complete(std::move(job), {kTimeLimit, CURLE_OK});
  }
  Job* j = job.get();
  jobs_.emplace(j->id, std::move(job));
  curl_easy_setopt(j->easy, CURLOPT_PRIVATE, j);
  if (limits.deadline) {
    j->deadline_timer.emplace(strand_);
    j->deadline_timer->expires_at(*limits.deadline);
    j->deadline_timer->async_wait([this, id = j->id](const boost::system::error_code& ec) {
      if (!ec) Stop(id, kTimeLimit);
    });
  }
  if (curl_multi_add_handle(multi_, j->easy) != CURLM_OK) {
    return Finish(j, {"out of memory", CURLE_OK});
  }
  j->added = true;
}

void CurlLoop::Stop(std::uint64_t id, const char* cause) {
  auto found = jobs_.find(id);
  if (found != jobs_.end()) Finish(found->second.get(), {cause, CURLE_OK});
}

void CurlLoop::Finish(Job* job, TransferEnd end) {
  auto found = jobs_.find(job->id);
  if (found == jobs_.end()) return;
  std::unique_ptr<Job> owned = std::move(found->second);
  jobs_.erase(found);
  if (owned->added) curl_multi_remove_handle(multi_, owned->easy);
  Complete(std::move(owned), std::move(end));
}

void CurlLoop::Complete(std::unique_ptr<Job> job, TransferEnd end) {
  // Nothing of the job may wake again: the timers' waits end as aborted, finding no job, and a
  // late cancellation names an id that is gone.
  job->deadline_timer.reset();
  job->handshake_timer.reset();
  // The caller resumes on its own executor (the one it awaited on), never inside this strand's
  // call stack. The work guard goes with the job, once the completion is queued.
  net::post(job->work, [handler = std::move(job->handler), end = std::move(end)]() mutable {
    std::move(handler)(std::move(end));
  });
}

void CurlLoop::Act(curl_socket_t socket, int events) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  CollectFinished();
  WatchHandshakes();
}

void CurlLoop::CollectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode result = message->data.result;
    if (Job* job = JobOf(easy)) Finish(job, {{}, result});
  }
}

// Handshakes start inside libcurl's calls, all of which Act makes, so looking after each of them
// finds every start.
void CurlLoop::WatchHandshakes() {
  for (auto& [id, job] : jobs_) WatchHandshake(*job);
}

void CurlLoop::WatchHandshake(Job& job) {
  if (!job.limits.handshakes) return;
  std::optional<Clock::time_point> since = job.limits.handshakes->RunningSince();
  if (!since || job.handshake_watched == since) return;
  job.handshake_watched = since;
  if (!job.handshake_timer) job.handshake_timer.emplace(strand_);
  job.handshake_timer->expires_at(*since + job.limits.handshake_limit);
  job.handshake_timer->async_wait([this, id = job.id](const boost::system::error_code& ec) {
    if (ec) return;
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    Job& j = *found->second;
    std::optional<Clock::time_point> now_since = j.limits.handshakes->RunningSince();
    if (now_since && Clock::now() - *now_since >= j.limits.handshake_limit) {
      return Stop(id, kHandshakeTimeout);
    }
    j.handshake_watched.reset();
    WatchHandshake(j);  // a later handshake, if one is under way, gets its own limit
  });
}

int CurlLoop::OnSocket(CURL* easy, curl_socket_t socket, int what) {
  auto found = sockets_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    // libcurl is about to close the socket or keeps it idle in the pool: the fd must be off the
    // loop before its number can be handed out again.
    if (found != sockets_.end()) {
      found->second->Release();  // pending waits hold the watch: release it now, not when they end
      sockets_.erase(found);
    }
    return 0;
  }
  std::shared_ptr<SocketWatch> watch;
  if (found != sockets_.end()) {
    watch = found->second;
  } else {
    watch = std::make_shared<SocketWatch>(strand_);
    boost::system::error_code ec;
    watch->descriptor.assign(socket, ec);
    if (ec) {
      // Unwatched, the transfer would never move again: end it (outside this callback).
      watch->released = true;
      if (Job* job = JobOf(easy)) {
        net::post(strand_, [this, id = job->id] { Stop(id, "cannot watch the connection's socket"); });
      }
      return 0;
    }
    sockets_.emplace(socket, watch);
  }
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  Arm(watch, socket);
  return 0;
}

int CurlLoop::OnTimer(long timeout_ms) {
  if (timeout_ms < 0) {
    timer_.cancel();
    return 0;
  }
  // Even a zero timeout is acted on from the loop: libcurl must not be called from its callback.
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlLoop::Arm(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket) {
  if (watch->released) return;
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                                 [this, watch, socket](const boost::system::error_code& ec) {
                                   watch->reading = false;
                                   OnReady(watch, socket, CURL_POLL_IN, ec);
                                 });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(net::posix::descriptor_base::wait_write,
                                 [this, watch, socket](const boost::system::error_code& ec) {
                                   watch->writing = false;
                                   OnReady(watch, socket, CURL_POLL_OUT, ec);
                                 });
  }
}

void CurlLoop::OnReady(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket, int direction,
                       const boost::system::error_code& ec) {
  if (watch->released || ec == net::error::operation_aborted) return;
  if (ec) {
    // libcurl learns of the failure and ends what uses the socket; waiting again would only spin.
    Act(socket, CURL_CSELECT_ERR);
    return;
  }
  if (watch->wanted & direction) {
    Act(socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  }
  Arm(watch, socket);  // for what libcurl wants now, unless it let go of the socket meanwhile
}

CurlLoop::Job* CurlLoop::JobOf(CURL* easy) {
  char* job = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job) != CURLE_OK) return nullptr;
  return reinterpret_cast<Job*>(job);
}

template <std::uintptr_t Bits>
net::io_context* ContextOfPlain(const net::any_io_executor& executor) {
  const auto* plain = executor.target<net::io_context::basic_executor_type<std::allocator<void>, Bits>>();
  return plain ? &plain->context() : nullptr;
}

template <std::uintptr_t... Bits>
net::io_context* ContextOfPlain(const net::any_io_executor& executor,
                                std::integer_sequence<std::uintptr_t, Bits...>) {
  net::io_context* context = nullptr;
  ((context = context ? context : ContextOfPlain<Bits>(executor)), ...);
  return context;
}

// The io_context behind an executor of one (whatever properties it carries) or a strand over one;
// null for executors of other contexts.
net::io_context* IoContextOf(const net::any_io_executor& executor) {
  // The property bits of io_context executors: blocking.never, relationship.continuation and
  // outstanding_work.tracked.
  if (auto* context = ContextOfPlain(executor, std::make_integer_sequence<std::uintptr_t, 8>())) {
    return context;
  }
  if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  if (const auto* strand = executor.target<net::strand<net::any_io_executor>>()) {
    return IoContextOf(strand->get_inner_executor());
  }
  return nullptr;
}

}  // namespace

net::awaitable<TransferEnd> PerformTransfer(CURL* easy, TransferLimits limits) {
  net::any_io_executor executor = co_await net::this_coro::executor;
  net::io_context* loop = IoContextOf(executor);
  if (!loop) co_return TransferEnd{"requests run only on an io_context", CURLE_OK};
  CurlLoop& curl_loop = net::use_service<CurlLoop>(*loop);
  auto initiation = [&curl_loop, executor](auto handler, CURL* easy, TransferLimits limits) {
    curl_loop.Begin(easy, std::move(limits), Completion(std::move(handler)), executor);
  };
  // Named, not a temporary inside the co_await expression: GCC 12 copies such temporaries into the
  // coroutine frame bitwise, which corrupts members like the executor and the token.
  auto transfer = net::async_initiate<decltype(net::use_awaitable), void(TransferEnd)>(
      std::move(initiation), net::use_awaitable, easy, std::move(limits));
  co_return co_await std::move(transfer);
}

}  // namespace pravellix::webapi
