// What the fault tests share: the reference service and `pravellix tunnel` as child processes, a
// public client for the service's public entry point, and readings of a process's descriptors and
// memory from /proc.
//
// Every test checks the same things after its faults: the client still runs and serves, its open
// descriptors are back to about their level before the fault, and when it is stopped at the end
// (SIGINT, a graceful stop) it exits with status 0 and neither process printed a sanitizer report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults/faulty_local_service.h"
#include "support/child_process.h"
#include "support/public_fetch.h"
#include "support/reference_service.h"

namespace pravellix::faults {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// An event loop of the test's own on a thread of its own, for a crowd of public clients that the
// test drives while it watches the processes; stopped and joined when the object goes.
class CrowdLoop {
 public:
  CrowdLoop() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~CrowdLoop() {
    io.stop();
    thread_.join();
  }
  CrowdLoop(const CrowdLoop&) = delete;
  CrowdLoop& operator=(const CrowdLoop&) = delete;

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

int OpenDescriptors(pid_t pid);  // entries of /proc/<pid>/fd; -1 when unreadable
long ResidentKiB(pid_t pid);     // VmRSS of /proc/<pid>/status; -1 when unreadable
// The highest VmRSS of a process while the object lives, sampled every few milliseconds by a
// thread of its own: a reading after a fault misses what the process held during it.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid);
  ~PeakResident();
  PeakResident(const PeakResident&) = delete;
  PeakResident& operator=(const PeakResident&) = delete;
  long KiB() const { return peak_.load(); }

 private:
  std::atomic<long> peak_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
// ASAN_OPTIONS with a small quarantine. Under AddressSanitizer freed memory is held back in a
// quarantine (256 MiB by default) before it is reused, so a process that frees as fast as it
// allocates still grows by that much while megabytes pass through it: a small quarantine lets
// resident memory show what the processes keep, not what they churned through.
std::string SmallQuarantine();
// The first line of a sanitizer report in a process's standard error, or empty.
std::string SanitizerReport(const std::string& stderr_text);
// Lines of `text` that contain a match of `pattern`.
size_t CountLines(const std::string& text, const std::string& pattern);
// Polls `done` until it holds or `limit` passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

using testing::FetchPublic;
using testing::FetchPublicAsync;
using testing::PatternBytes;
using testing::PublicAnswer;

class TunnelFaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the service again, on fresh ports, with `extra_args` added to its command line.
  void RestartService(std::vector<std::string> extra_args);
  // Starts `pravellix tunnel <local_addr>` with the tunnel server reached at `tunnel_host` (the
  // service's own listener, or a relay in front of it), and waits (at most `limit`) until it is
  // connected. `extra_env` and `open_files` (a soft and hard limit on descriptors) as for ChildProcess.
  void StartClient(const std::string& tunnel_host, const std::string& local_addr,
                   std::vector<std::string> extra_env = {}, std::optional<unsigned long> open_files = {},
                   std::chrono::seconds limit = 60s);
  // Waits until the client has reported `count` connections in all and the service has taken the
  // last of them as the project's tunnel.
  void WaitForConnections(size_t count, std::chrono::seconds limit);
  size_t ClientConnections() const;

  PublicAnswer Fetch(http::verb method, const std::string& target, const std::string& body = {},
                     std::chrono::seconds limit = 60s) const;
  // A small and a large answer both arrive whole.
  void ExpectServes() const;
  // Waits (bounded) until the client's open descriptors are back to at most `level` + `slack`.
  void ExpectDescriptorsBackTo(int level, int slack = 2) const;

  pid_t ClientPid() const { return client_->pid(); }
  // The end of both processes' outputs, for failure messages.
  std::string Outputs() const;

  std::filesystem::path dir_;
  std::string cert_;
  FaultyLocalService local_;
  testing::ReferenceService service_;
  std::unique_ptr<testing::ChildProcess> client_;
};

}  // namespace pravellix::faults
