// The connection a multiplexer session runs over: a TCP socket, or a TLS stream on one. Both the
// tunnel client and the reference service hand one to MuxSession::Create; the session code is the
// same for either.
//
// Contract: the TLS stream has finished its handshake before it is handed over. A Transport is an
// Asio stream (async_read_some / async_write_some with any completion token), so Beast and the
// Asio composed operations work on it; the session itself writes through WriteAll, which keeps
// one gather write per batch on TCP and packs small frames into full TLS records on TLS (a TLS
// stream writes only the first buffer of a sequence per record, so handing it the gather list
// would put every 12-byte frame header into a record and a packet of its own). At most one read
// and one write at a time, on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pravellix::mux {

namespace net = boost::asio;

class Transport {
 public:
  using executor_type = net::any_io_executor;
  using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

  // The largest plaintext one TLS record carries.
  static constexpr size_t kTlsRecordBytes = 16 * 1024;

  explicit Transport(net::ip::tcp::socket socket);
  // `context` is the one `tls` was made with; it is kept for as long as the stream lives.
  Transport(TlsStream tls, std::shared_ptr<net::ssl::context> context);
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  bool IsTls() const { return tls_.has_value(); }
  executor_type get_executor() { return Socket().get_executor(); }
  // The TCP socket underneath (for options and addresses).
  net::ip::tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  const net::ip::tcp::socket& Socket() const { return tls_ ? tls_->next_layer() : *plain_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Writes every buffer, in order; returns the failure (if any) and how many bytes went out.
  net::awaitable<std::pair<boost::system::error_code, size_t>> WriteAll(
      const std::vector<net::const_buffer>& buffers);

  // Closes the connection at once, without a TLS close_notify: the session ends a connection
  // only when the multiplexer has said all it will say (a go-away) or the connection is broken.
  void Close();

  // A TLS peer that closes its socket without close_notify ends the byte stream all the same: the
  // multiplexer's own framing tells a cut-off frame ("unexpected EOF") from a clean end, so this
  // reports it as the end of the stream. Other codes pass unchanged.
  static boost::system::error_code AsEndOfStream(const boost::system::error_code& ec);

 private:
  net::awaitable<std::pair<boost::system::error_code, size_t>> WriteTls(
      const std::vector<net::const_buffer>& buffers);

  std::optional<net::ip::tcp::socket> plain_;
  std::shared_ptr<net::ssl::context> context_;  // declared before tls_: outlives it
  std::optional<TlsStream> tls_;
  std::vector<char> staging_;  // small frames packed into one TLS record
};

}  // namespace pravellix::mux
