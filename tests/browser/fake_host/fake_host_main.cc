// The program's front end with the native-messaging host wired to fake tunnel services, so that
// the host's tunnel handling can be driven through real pipes before the real services exist.
//
// The fake tunnel picks its behaviour by API key:
//   "fail..." -> the error "project 7 has no tunnel"
//   "hold..." -> succeeds once the file named by PRAVELLIX_FAKE_RELEASE exists (at most 20 s)
//   other   -> succeeds at once
// Before answering it prints lines on standard output (as the real tunnel prints its subdomain and
// state changes), and a line "fake tunnel: project=N address=A" on standard error.
// The fake proxy answers "127.0.0.1:40404", or fails with "listen tcp: fake failure" when
// PRAVELLIX_FAKE_PROXY_FAIL is set. It prints a large block on standard output as well.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "browser/native_host.h"
#include "browser/std_out.h"
#include "cli/dispatch.h"
#include "common/output.h"
#include "common/std_log.h"

namespace net = boost::asio;
using pravellix::Error;
using pravellix::browser::ProxyStart;

namespace {

net::awaitable<ProxyStart> FakeProxy() {
  pravellix::PrintLine(std::string(200000, 'p'));  // more than a pipe holds
  if (std::getenv("PRAVELLIX_FAKE_PROXY_FAIL")) {
    co_return ProxyStart{"", Error("listen tcp: fake failure")};
  }
  co_return ProxyStart{"127.0.0.1:40404", Error()};
}

net::awaitable<Error> FakeTunnel(std::string api_key, int32_t project_id, std::string address) {
  pravellix::StdLog("fake tunnel: project=" + std::to_string(project_id) + " address=" + address);
  for (int i = 0; i < 50; ++i) pravellix::PrintLine("subdomain-" + std::to_string(i) + ".example");
  if (api_key.rfind("hold", 0) == 0) {
    const char* release = std::getenv("PRAVELLIX_FAKE_RELEASE");
    net::steady_timer timer(co_await net::this_coro::executor);
    for (int i = 0; i < 1000 && release && ::access(release, F_OK) != 0; ++i) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(net::use_awaitable);
    }
  }
  pravellix::PrintLine("ClientConnected");
  if (api_key.rfind("fail", 0) == 0) co_return Error("project 7 has no tunnel");
  co_return Error();
}

}  // namespace

int main(int argc, char** argv) {
  pravellix::browser::SaveStdOut();
  std::vector<std::string> args(argv, argv + argc);
  pravellix::browser::TunnelServices services{FakeProxy, FakeTunnel};
  pravellix::cli::Commands commands;
  commands.chrome_native_host = [&services] { return pravellix::browser::StartChromeNativeClient(services); };
  ::_exit(pravellix::cli::RunCommandLine(args, commands, "zqv"));
}
