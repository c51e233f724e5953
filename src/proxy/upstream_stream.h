// The proxy's connection to a target: plain TCP for "http", TLS over TCP for "https". It reads
// and writes like any Asio stream, so the HTTP code above it is written once for both.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace pravellix::proxy {

class UpstreamStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit UpstreamStream(executor_type executor) : executor_(std::move(executor)) {}

  executor_type get_executor() { return executor_; }

  // Resolves and connects to `host`:`port` (TCP_NODELAY set); for "https" also completes the TLS
  // handshake with SNI, checking the certificate chain and that it names `host`. Errors carry the
  // address and the cause ("dial tcp 127.0.0.1:1: Connection refused").
  boost::asio::awaitable<Error> Connect(std::string scheme, std::string host, std::string port);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return plain_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }

  // Ends every pending operation and the connection itself; later operations fail.
  void Abort();

 private:
  executor_type executor_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

}  // namespace pravellix::proxy
