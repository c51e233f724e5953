// The tunnel client's executable: wires the commands to the front end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "browser/install_manifest.h"
#include "browser/native_host.h"
#include "browser/std_out.h"
#include "build_settings.h"
#include "cli/dispatch.h"
#include "proxy/proxy_server.h"
#include "command/tunnel_by_project.h"
#include "command/config_command.h"
#include "command/tunnel_command.h"
#include "command/up_command.h"
#include "tunnel/logger.h"

namespace {

namespace net = boost::asio;
using namespace pravellix;

// What the native-messaging host uses to start tunnels on the extension's request.
browser::TunnelServices BrowserTunnelServices() {
  browser::TunnelServices services;
  services.generate_proxy_server = []() -> net::awaitable<browser::ProxyStart> {
    auto [address, error] = proxy::GenerateProxyServer(co_await net::this_coro::executor);
    co_return browser::ProxyStart{address, error};
  };
  services.tunnel_by_project_id = [](std::string api_key, int32_t project_id,
                                     std::string local_address) -> net::awaitable<Error> {
    auto [connection, error] =
        co_await command::TunnelByProjectID(api_key, project_id, local_address, /*daemon=*/true);
    co_return error;
  };
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: the native-messaging host writes its frames to the standard output the browser
  // gave the process, whatever later replaces descriptor 1.
  browser::SaveStdOut();
  std::vector<std::string> args(argv, argv + argc);
  tunnel::SetProgramName(args.empty() ? std::string() : args[0]);

  cli::Commands commands;
  commands.tunnel = [](const cli::Options& options) { return command::RunTunnelCommand(options); };
  commands.up = [](const cli::Options& options, config::ConfigFile file) {
    return command::RunUpCommand(options, std::move(file));
  };
  commands.config = [](const std::vector<std::string>& words) { return command::RunConfigCommand(words); };
  commands.install = [&args] {
    return browser::InstallChromeManifest(args.empty() ? std::string() : args[0]);
  };
  browser::TunnelServices tunnel_services = BrowserTunnelServices();
  commands.chrome_native_host = [&tunnel_services] {
    return browser::StartChromeNativeClient(tunnel_services);
  };
  int status = cli::RunCommandLine(args, commands, build::kDefaultApiKey);
  // Output is never buffered, so nothing is lost by leaving at once; background threads blocked
  // in web requests must not hold the exit.
  ::_exit(status);
}
