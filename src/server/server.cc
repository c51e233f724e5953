/*
 * Runs the service on one executor. Start sets up the certificate, binds the three listeners,
 * fills the contexts the connection handlers share and only then spawns the accept loops, so no
 * connection meets a half-built server. The tunnel and public contexts point at the same project
 * directory and tunnel registry. Loops and handlers reach members through `this`, so the Server
 * has to outlive them. Stop closes the acceptors and the tunnels, and the destructor calls it too.
 */
#include "server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <fstream>
#include <sys/stat.h>

#include "common/loopback.h"
#include "common/tls_cert.h"
#include "server/api_server.h"
#include "server/listener.h"

namespace pravellix::server {

namespace {

// A file of exactly 1048576 bytes is accepted, one byte more is refused. An empty file is no error
// here and comes back as empty text.
std::pair<std::string, Error> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error("cannot read \"" + path + "\"")};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > (1 << 20)) return {{}, Error("\"" + path + "\" is too large")};
  return {text, Error()};
}

// This machine's loopback names, and the wildcard addresses a listener on every interface has.
bool IsLocalName(const std::string& host) {
  return IsLoopbackHost(host) || host == "::" || host == "0.0.0.0";
}

}  // namespace

Server::Server(net::any_io_executor executor, ServerSettings settings, size_t descriptors)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      descriptors_(descriptors),
      tls_(std::make_shared<net::ssl::context>(net::ssl::context::tls_server)) {}

Server::~Server() {
  Stop();
}

// Fills the context created in the constructor in place, so whoever shares tls_ sees the result.
// The private key stays in a local string and is not kept as a member, unlike the certificate.
Error Server::SetUpTls() {
  std::string key_pem;
  // Testing cert_file alone is enough: ValidateSettings refuses settings that name only one of the
  // two files.
  if (!settings_.cert_file.empty()) {
    auto [cert, cert_err] = ReadSmallFile(settings_.cert_file);
    if (cert_err) return cert_err;
    auto [key, key_err] = ReadSmallFile(settings_.key_file);
    if (key_err) return key_err;
    certificate_pem_ = std::move(cert);
    key_pem = std::move(key);
  } else {
    auto [made, err] = MakeSelfSignedCertificate(LoopbackCertificateNames());
    if (err) return Error("making a certificate: " + err.Text());
    certificate_pem_ = std::move(made.certificate_pem);
    key_pem = std::move(made.private_key_pem);
    if (!settings_.cert_out.empty()) {
      // Only the certificate is written; the key stays in memory.
      std::ofstream out(settings_.cert_out, std::ios::binary | std::ios::trunc);
      out << certificate_pem_;
      out.close();
      // close() flushes the buffer, so a full disk shows in the stream state only after it. A
      // failed open ends up here as well, because the fail bit sticks.
      if (!out) return Error("cannot write certificate to \"" + settings_.cert_out + "\"");
    }
  }
  boost::system::error_code ec;
  tls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                        net::ssl::context::no_tlsv1_1,
                    ec);
  tls_->use_certificate_chain(net::buffer(certificate_pem_), ec);
  if (ec) return Error("TLS certificate: " + ec.message());
  // The key goes in after the certificate: OpenSSL then compares the two, and a key that does not
  // belong to the certificate is reported here.
  tls_->use_private_key(net::buffer(key_pem), net::ssl::context::pem, ec);
  if (ec) return Error("TLS private key: " + ec.message());
  return {};
}

// Takes the endpoint as bound, not as configured, because a configured port 0 has become a real
// port by then. Hosts are compared as text; no name is looked up.
Error Server::CheckForwardingLoops(const net::ip::tcp::endpoint& public_endpoint) const {
  std::string public_host = public_endpoint.address().to_string();
  for (const auto& project : settings_.projects) {
    const ForwardTarget& target = project.target;
    bool same_host = target.host == public_host || (IsLocalName(target.host) && IsLocalName(public_host)) ||
                     public_endpoint.address().is_unspecified();
    if (same_host && target.port == public_endpoint.port())
      return Error(fmt::format(
          "project {}: forwarding target {}://{}:{} is this server's public entry point; requests "
          "would loop back into the tunnel",
          project.id, target.scheme, target.host, target.port));
  }
  return {};
}

// Until all three binds have succeeded the acceptors are locals, so an early return closes the
// sockets already bound and leaves no loop running.
Error Server::Start() {
  if (Error e = SetUpTls()) return e;

  // Bound first, since the loop check needs the actual port.
  auto [public_acceptor, public_err] = BindListener(executor_, settings_.public_listen);
  if (public_err) return public_err;
  if (Error e = CheckForwardingLoops(public_acceptor.local_endpoint())) return e;
  auto [api_acceptor, api_err] = BindListener(executor_, settings_.api_listen);
  if (api_err) return api_err;
  auto [tunnel_acceptor, tunnel_err] = BindListener(executor_, settings_.tunnel_listen);
  if (tunnel_err) return tunnel_err;

  int public_port = public_acceptor.local_endpoint().port();
  // Has to be built before the keys are cleared from the settings, or it would know none.
  projects_ = std::make_unique<ProjectDirectory>(settings_.projects);
  for (auto& project : settings_.projects) project.keys.clear();  // the directory holds digests only
  api_handler_ = std::make_unique<ApiHandler>(*projects_, public_port);
  tunnel_context_.projects = projects_.get();
  tunnel_context_.registry = &registry_;
  tunnel_context_.mux_config.MaxStreams = settings_.max_streams;
  if (settings_.tunnel_tls) tunnel_context_.tls = tls_;
  public_context_.projects = projects_.get();
  public_context_.registry = &registry_;
  public_context_.head_limits = settings_.head_limits;

  // Each listener holds a bounded share of the descriptors, so that a flood on one (the public
  // entry, most likely) leaves the others reachable.
  const ConnectionCaps caps = PlanConnectionCaps(descriptors_, settings_.max_per_address);

  // Read before the moves below: a moved-from acceptor is no longer open, and asking it for its
  // endpoint would throw.
  addresses_.api = EndpointText(api_acceptor.local_endpoint());
  addresses_.tunnel = EndpointText(tunnel_acceptor.local_endpoint());
  addresses_.public_entry = EndpointText(public_acceptor.local_endpoint());
  api_acceptor_.emplace(std::move(api_acceptor));
  tunnel_acceptor_.emplace(std::move(tunnel_acceptor));
  public_acceptor_.emplace(std::move(public_acceptor));

  // Each call makes its own gate, so connections on one listener do not count against another's
  // cap.
  auto accept = [this](tcp::acceptor& acceptor, const char* name, ConnectionCap cap,
                       io::ConnectionHandler serve) {
    net::co_spawn(executor_,
                  io::AcceptLoop(acceptor, GatedPolicy(name, ConnectionGate(cap)), std::move(serve)),
                  net::detached);
  };
  accept(*api_acceptor_, "api", caps.api, [this](tcp::socket socket, const tcp::endpoint& peer) {
    return ServeApiConnection(std::move(socket), peer, *tls_, *api_handler_);
  });
  accept(*tunnel_acceptor_, "tunnel", caps.tunnel, [this](tcp::socket socket, const tcp::endpoint& peer) {
    return ServeTunnelConnection(std::move(socket), peer, tunnel_context_);
  });
  accept(*public_acceptor_, "public", caps.public_entry,
         [this](tcp::socket socket, const tcp::endpoint& peer) {
           return ServePublicConnection(std::move(socket), peer, public_context_);
         });
  return {};
}

// An acceptor is empty when Start failed or never ran. The error_code overload keeps close() from
// throwing, which matters because the destructor runs this.
void Server::Stop() {
  boost::system::error_code ignored;
  for (auto* acceptor : {&api_acceptor_, &tunnel_acceptor_, &public_acceptor_}) {
    if (*acceptor) (*acceptor)->close(ignored);
  }
  registry_.CloseAll();
}

}  // namespace pravellix::server
