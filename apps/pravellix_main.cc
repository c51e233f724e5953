// The tunnel client's executable: wires the commands to the front end.
#include <string>
#include <unistd.h>
#include <vector>

#include "browser/install_manifest.h"
#include "browser/native_host.h"
#include "browser/std_out.h"
#include "build_settings.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  // First of all: the native-messaging host writes its frames to the standard output the browser
  // gave the process, whatever later replaces descriptor 1.
  pravellix::browser::SaveStdOut();
  std::vector<std::string> args(argv, argv + argc);

  pravellix::cli::Commands commands;
  commands.install = [&args] {
    return pravellix::browser::InstallChromeManifest(args.empty() ? std::string() : args[0]);
  };
  // The project tunnel and the forwarding proxy are not wired yet: "tunnel" messages are answered
  // with an error text.
  pravellix::browser::TunnelServices tunnel_services;
  commands.chrome_native_host = [&tunnel_services] {
    return pravellix::browser::StartChromeNativeClient(tunnel_services);
  };
  int status = pravellix::cli::RunCommandLine(args, commands, pravellix::build::kDefaultApiKey);
  // Output is never buffered, so nothing is lost by leaving at once; background threads blocked
  // in web requests must not hold the exit.
  ::_exit(status);
}
