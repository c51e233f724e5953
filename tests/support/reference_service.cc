/*
 * Launches the server binary as a child process, learns from its output which addresses it listens
 * on, and turns those texts into endpoints and a Host value for tests. The three address fields
 * are filled together, after all the listening lines have appeared, so PublicHost is meaningful
 * only once Start has returned true.
 */
#include "support/reference_service.h"

#include <chrono>
#include <vector>

namespace pravellix::testing {

namespace {

std::string LastWord(const std::string& line) {
  // Without a space rfind gives npos, and npos + 1 wraps to 0, so the whole line is returned.
  return line.substr(line.rfind(' ') + 1);
}

}  // namespace

boost::asio::ip::tcp::endpoint EndpointOf(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  return {boost::asio::ip::make_address(host_port.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))};
}

bool ReferenceService::Start(const std::string& server_binary, const std::string& cert_out,
                             const std::string& target, const std::string& api_listen,
                             const std::string& tunnel_listen, const std::string& public_listen) {
  using namespace std::chrono_literals;
  std::vector<std::string> argv{server_binary,   "--api-listen", api_listen, "--tunnel-listen", tunnel_listen,
                                "--public-listen", public_listen, "--cert-out", cert_out};
  if (!target.empty()) argv.insert(argv.end(), {"--target", target});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  ChildProcessOptions options;
  if (descriptor_limit > 0) options.open_files = descriptor_limit;
  process = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, options);
  auto api_line = process->WaitForOutLine("^api listening on ", 30s);
  auto tunnel_line = process->WaitForOutLine("^tunnel listening on ", 30s);
  auto public_line = process->WaitForOutLine("^public listening on ", 30s);
  // On failure the address fields keep their earlier values, and `process` stays set so that the
  // caller can still look at its output.
  if (!api_line || !tunnel_line || !public_line) return false;
  api = LastWord(*api_line);
  tunnel = LastWord(*tunnel_line);
  public_entry = LastWord(*public_line);
  return true;
}

std::string ReferenceService::PublicHost() const {
  return "demo.localhost:" + public_entry.substr(public_entry.rfind(':') + 1);
}

}  // namespace pravellix::testing
