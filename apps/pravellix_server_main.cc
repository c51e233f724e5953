// pravellix-server: the self-hostable reference service (web API, tunnel server, public entry).
// Prints one "<what> listening on <address>" line per listener, serves until SIGINT or SIGTERM,
// then exits with status 0.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <string>
#include <vector>

#include "common/output.h"
#include "common/std_log.h"
#include "server/connection_limits.h"
#include "server/server.h"
#include "server/server_settings.h"

namespace net = boost::asio;
namespace srv = pravellix::server;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [options, err] = srv::ParseServerOptions(args);
  if (err) {
    pravellix::WriteAll(2, "pravellix-server: " + err.Text() + "\n" + srv::ServerUsage());
    return 2;
  }
  if (options.help) {
    pravellix::WriteAll(1, srv::ServerUsage());
    return 0;
  }

  // Every descriptor the system allows: the listeners' caps are shares of them.
  const size_t descriptors = srv::RaiseDescriptorLimit();
  net::io_context loop;
  srv::Server server(loop.get_executor(), options.settings, descriptors);
  if (pravellix::Error start_err = server.Start()) {
    pravellix::StdLog("pravellix-server: " + start_err.Text());
    return 1;
  }
  if (options.settings.cert_file.empty() && !options.settings.cert_out.empty())
    pravellix::PrintLine("certificate written to " + options.settings.cert_out);
  pravellix::PrintLine("api listening on " + server.addresses().api);
  pravellix::PrintLine("tunnel listening on " + server.addresses().tunnel);
  pravellix::PrintLine("public listening on " + server.addresses().public_entry);

  net::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    pravellix::StdLog("pravellix-server: stopping on signal " + std::to_string(signal_number));
    server.Stop();
    loop.stop();
  });
  pravellix::RunBatchingLines(loop);  // the log lines of one turn leave in one write
  return 0;
}
