/*
 * Turns a connected socket into either a transport or an error, never both. The protocol floor and
 * the expected name are set on the SSL handle first, because they must be in force when the
 * handshake runs; the handshake then races a timer. Failures leave through one lambda that names
 * the peer, with HandshakeCause wording those that carry an error code.
 */
#include "tunnel/tls_connect.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/as_tuple.h"
#include "common/host_port.h"
#include "common/tls_client_context.h"
#include "common/tls_peer_name.h"

namespace pravellix::tunnel {

namespace {

// What went wrong, in OpenSSL's words without the library name Asio appends, followed by the
// certificate check's own reason when that is what failed (`handle` null: there was no TLS state).
std::string HandshakeCause(const boost::system::error_code& ec, SSL* handle) {
  std::string cause;
  if (ec.category() == net::error::get_ssl_category()) {
    const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    // OpenSSL returns null for a code it has no text for; Asio's message then stands in.
    cause = reason ? reason : ec.message();
  } else {
    cause = ec.message();
  }
  const long verify = handle != nullptr ? SSL_get_verify_result(handle) : X509_V_OK;
  if (verify != X509_V_OK) cause += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  return cause;
}

}  // namespace

// The coroutine keeps the two string views but not their text, so the caller's strings must live
// until it completes.
net::awaitable<std::pair<std::optional<mux::Transport>, Error>> StartTls(net::ip::tcp::socket socket,
                                                                          std::string_view server_address,
                                                                          std::string_view remote,
                                                                          std::chrono::nanoseconds limit) {
  using namespace net::experimental::awaitable_operators;
  auto fail = [&](std::string_view cause) {
    return std::pair{std::optional<mux::Transport>(),
                     Error(fmt::format("tls handshake with {} failed: {}", remote, cause))};
  };
  std::string host, port;
  if (SplitHostPort(server_address, host, port) != HostPortSplit::kOk || host.empty()) {
    co_return fail("no host name to verify");
  }

  auto [channel, create_ec] = mux::TlsChannel::Create(std::move(socket), ClientTlsContext());
  if (create_ec) co_return fail(HandshakeCause(create_ec, nullptr));
  // Borrowed from the channel, so it is used only while the channel is still held here.
  SSL* handle = channel->native_handle();
  if (SSL_set_min_proto_version(handle, TLS1_2_VERSION) != 1) co_return fail("cannot require TLS 1.2");
  // A setting OpenSSL did not take would leave the certificate's name unchecked: no handshake then.
  if (Error unchecked = ExpectPeerName(handle, host)) co_return fail(unchecked.Text());

  net::steady_timer timer(channel->Socket().get_executor(), limit);
  // Both sides report errors as values, so whichever ends first, even a failed handshake, decides
  // the outcome and cancels the other. A thrown handshake error would not count as an end, and the
  // operator would wait on for the timer.
  auto outcome = co_await (channel->Handshake(mux::TlsChannel::Side::kClient) || timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return fail("i/o timeout");
  auto [handshake_ec] = std::get<0>(outcome);
  if (handshake_ec) co_return fail(HandshakeCause(handshake_ec, handle));
  co_return std::pair{std::optional<mux::Transport>(mux::Transport(std::move(channel))), Error()};
}

}  // namespace pravellix::tunnel
