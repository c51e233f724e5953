/*
 * Sends a session's reads, writes and close to either a bare TCP socket or a TLS channel. The
 * constructor used decides which, and later calls test only whether tls_ is null. Both paths
 * return an error code with a byte count.
 */
#include "mux/transport.h"

#include <boost/asio/completion_condition.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "common/as_tuple.h"

namespace pravellix::mux {

Transport::Transport(net::ip::tcp::socket socket) : plain_(std::move(socket)) {}

// `tls` must not be null: plain_ stays empty here, so Socket() would dereference an empty
// optional.
Transport::Transport(std::unique_ptr<TlsChannel> tls) : tls_(std::move(tls)) {}

Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

void Transport::Close() {
  boost::system::error_code ignored;
  // The error_code overload keeps a failed close from throwing.
  Socket().close(ignored);
}

boost::system::error_code Transport::AsEndOfStream(const boost::system::error_code& ec) {
  if (ec == net::ssl::error::stream_truncated) return net::error::eof;
  return ec;
}

// Both pick the awaitable of the right kind without a coroutine frame of their own.
net::awaitable<std::pair<boost::system::error_code, size_t>> Transport::ReadAtLeast(net::mutable_buffer into,
                                                                                    size_t at_least) {
  return tls_ ? tls_->ReadAtLeast(into, at_least) : ReadPlainAtLeast(into, at_least);
}

net::awaitable<std::pair<boost::system::error_code, size_t>> Transport::WriteAll(
    const std::vector<net::const_buffer>& buffers) {
  // The awaitable starts only when awaited and holds `buffers` by reference, so the list and its
  // memory must outlive the write.
  return tls_ ? tls_->WriteAll(buffers) : WritePlain(buffers);
}

net::awaitable<std::pair<boost::system::error_code, size_t>> Transport::ReadPlainAtLeast(net::mutable_buffer into,
                                                                                         size_t at_least) {
  // With at_least 4, a first read bringing 1000 bytes completes with 1000. On failure, `got` still
  // counts bytes already placed.
  auto [ec, got] = co_await net::async_read(*plain_, into, net::transfer_at_least(at_least), kAsTuple);
  co_return std::pair{ec, got};
}

net::awaitable<std::pair<boost::system::error_code, size_t>> Transport::WritePlain(
    const std::vector<net::const_buffer>& buffers) {
  // One gather write for the whole batch.
  auto [ec, written] = co_await net::async_write(*plain_, buffers, kAsTuple);
  co_return std::pair{ec, written};
}

}  // namespace pravellix::mux
