// The connection a multiplexer session runs over: a TCP socket, or TLS on one (TlsChannel). Both
// the tunnel client and the reference service hand one to MuxSession::Create; the session code is
// the same for either.
//
// Contract: the TLS handshake has finished before the connection is handed over. A Transport is
// an Asio stream (async_read_some / async_write_some with any completion token), so Beast and the
// Asio composed operations work on it. The session itself reads through ReadAtLeast and writes
// through WriteAll, which keep its hot paths free of per-record overhead: on TCP one gather write
// per batch, on TLS the batch sealed into full records (small frames packed together) and written
// 64 KiB at a time instead of a record at a time, and reads of whatever whole records arrived. At most one read
// and one write at a time, on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/tls_channel.h"

namespace pravellix::mux {

namespace net = boost::asio;

class Transport {
 public:
  using executor_type = net::any_io_executor;

  explicit Transport(net::ip::tcp::socket socket);
  // `tls` has finished its handshake.
  explicit Transport(std::unique_ptr<TlsChannel> tls);
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  bool IsTls() const { return tls_ != nullptr; }
  // The TLS state (for the negotiated version and suite), or null on plain TCP.
  TlsChannel* Tls() { return tls_.get(); }
  executor_type get_executor() { return Socket().get_executor(); }
  // The TCP socket underneath (for options and addresses).
  net::ip::tcp::socket& Socket() { return tls_ ? tls_->Socket() : *plain_; }
  const net::ip::tcp::socket& Socket() const { return tls_ ? tls_->Socket() : *plain_; }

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

  // Reads into `into` until at least `at_least` bytes came, taking more if they are there (up to
  // the buffer's size); returns the failure (if any) and how many bytes came.
  net::awaitable<std::pair<boost::system::error_code, size_t>> ReadAtLeast(net::mutable_buffer into,
                                                                           size_t at_least);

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
  net::awaitable<std::pair<boost::system::error_code, size_t>> ReadPlainAtLeast(net::mutable_buffer into,
                                                                                size_t at_least);
  net::awaitable<std::pair<boost::system::error_code, size_t>> WritePlain(
      const std::vector<net::const_buffer>& buffers);

  std::optional<net::ip::tcp::socket> plain_;
  std::unique_ptr<TlsChannel> tls_;
};

}  // namespace pravellix::mux
