#include "mux/transport.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "common/as_tuple.h"

namespace pravellix::mux {

Transport::Transport(net::ip::tcp::socket socket) : plain_(std::move(socket)) {}

Transport::Transport(TlsStream tls, std::shared_ptr<net::ssl::context> context)
    : context_(std::move(context)), tls_(std::move(tls)) {}

Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

void Transport::Close() {
  boost::system::error_code ignored;
  Socket().close(ignored);
}

boost::system::error_code Transport::AsEndOfStream(const boost::system::error_code& ec) {
  if (ec == net::ssl::error::stream_truncated) return net::error::eof;
  return ec;
}

net::awaitable<std::pair<boost::system::error_code, size_t>> Transport::WriteAll(
    const std::vector<net::const_buffer>& buffers) {
  if (tls_) co_return co_await WriteTls(buffers);
  auto [ec, written] = co_await net::async_write(*plain_, buffers, kAsTuple);
  co_return std::pair{ec, written};
}

net::awaitable<std::pair<boost::system::error_code, size_t>> Transport::WriteTls(
    const std::vector<net::const_buffer>& buffers) {
  if (staging_.empty()) staging_.resize(kTlsRecordBytes);
  size_t written = 0;
  size_t index = 0;
  size_t offset = 0;  // into buffers[index]
  while (index < buffers.size()) {
    const auto* data = static_cast<const char*>(buffers[index].data());
    const size_t left = buffers[index].size() - offset;
    if (left == 0) {
      ++index, offset = 0;
      continue;
    }
    if (left >= kTlsRecordBytes) {
      // A large payload goes out from the caller's memory, a full record at a time.
      auto [ec, n] = co_await net::async_write(*tls_, net::buffer(data + offset, left), kAsTuple);
      written += n;
      if (ec) co_return std::pair{ec, written};
      ++index, offset = 0;
      continue;
    }
    // Headers and short payloads are packed together until a record is full.
    size_t fill = 0;
    while (index < buffers.size() && fill < kTlsRecordBytes) {
      const auto* piece = static_cast<const char*>(buffers[index].data());
      const size_t take = std::min(buffers[index].size() - offset, kTlsRecordBytes - fill);
      if (take > 0) std::memcpy(staging_.data() + fill, piece + offset, take);
      fill += take;
      offset += take;
      if (offset == buffers[index].size()) ++index, offset = 0;
    }
    auto [ec, n] = co_await net::async_write(*tls_, net::buffer(staging_.data(), fill), kAsTuple);
    written += n;
    if (ec) co_return std::pair{ec, written};
  }
  co_return std::pair{boost::system::error_code{}, written};
}

}  // namespace pravellix::mux
