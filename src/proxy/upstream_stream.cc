/*
 * Connect fills exactly one of plain_ and tls_ when it succeeds, and the later operations work on
 * whichever it is. The header's reads and writes try tls_ first and otherwise dereference plain_,
 * so one of them must be filled before any transfer starts.
 */
#include "proxy/upstream_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.h"
#include "common/tls_client_context.h"
#include "common/tls_peer_name.h"

namespace pravellix::proxy {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The handshake error is generic when a certificate is rejected, so the verification result kept
// in the SSL object is asked first; it can name the cause, such as an expired certificate.
std::string TlsFailure(const boost::system::error_code& ec, SSL* handle) {
  long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  return "tls: " + ec.message();
}

}  // namespace

net::awaitable<Error> UpstreamStream::Connect(std::string scheme, std::string host, std::string port) {
  // Brackets keep the colons of an IPv6 literal apart from the port: "::1" and "443" give
  // "[::1]:443". This text is used only in error messages.
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  tcp::socket socket(executor_);

  boost::system::error_code literal_ec;
  net::ip::address literal = net::ip::make_address(host, literal_ec);
  bool is_literal = !literal_ec;
  if (is_literal) {
    tcp::endpoint endpoint(literal, static_cast<unsigned short>(std::stoi(port)));
    auto [connect_ec] = co_await socket.async_connect(endpoint, kAsTuple);
    if (connect_ec) co_return Error("dial tcp " + address + ": " + connect_ec.message());
  } else {
    tcp::resolver resolver(executor_);
    auto [resolve_ec, results] = co_await resolver.async_resolve(host, port, kAsTuple);
    if (resolve_ec) co_return Error("dial tcp: lookup " + host + ": " + resolve_ec.message());
    // Tries the resolved endpoints in order until one connects, so the error reported is that of
    // the last attempt.
    auto [connect_ec, endpoint] = co_await net::async_connect(socket, results, kAsTuple);
    if (connect_ec) co_return Error("dial tcp " + address + ": " + connect_ec.message());
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);

  if (scheme != "https") {
    plain_.emplace(std::move(socket));
    co_return Error();
  }

  // The member is declared before tls_ and therefore destroyed after it, so the context outlives
  // the stream built on it.
  tls_context_ = ClientTlsContext();
  tls_.emplace(std::move(socket), *tls_context_);
  SSL* handle = tls_->native_handle();
  // A setting OpenSSL did not take would leave the certificate's name unchecked: no handshake then.
  if (Error unchecked = ExpectPeerName(handle, host)) co_return Error("tls: " + unchecked.Text());
  auto [handshake_ec] = co_await tls_->async_handshake(ssl::stream_base::client, kAsTuple);
  if (handshake_ec) co_return Error(TlsFailure(handshake_ec, handle));
  co_return Error();
}

void UpstreamStream::Abort() {
  boost::system::error_code ignored;
  // Works on the TCP socket beneath TLS, so no closing TLS message is exchanged and Abort never
  // waits for the peer.
  tcp::socket* socket = tls_ ? &tls_->next_layer() : (plain_ ? &*plain_ : nullptr);
  if (socket == nullptr) return;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->cancel(ignored);
}

}  // namespace pravellix::proxy
