#include "mux/tls_channel.h"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

#include "common/as_tuple.h"
#include "common/copy_bytes.h"
#include "mux/tls_bio.h"

namespace pravellix::mux {

std::pair<std::unique_ptr<TlsChannel>, boost::system::error_code> TlsChannel::Create(
    net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> context) {
  ERR_clear_error();
  std::unique_ptr<TlsChannel> channel(new TlsChannel(std::move(socket), std::move(context)));
  if (channel->ssl_ != nullptr) return {std::move(channel), boost::system::error_code()};
  const unsigned long reason = ERR_get_error();
  if (reason == 0) return {nullptr, net::error::no_memory};
  return {nullptr, boost::system::error_code(static_cast<int>(reason), net::error::get_ssl_category())};
}

TlsChannel::TlsChannel(net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> context)
    : socket_(std::move(socket)), context_(std::move(context)) {
  ssl_ = SSL_new(context_->native_handle());
  if (ssl_ == nullptr) return;
  BIO* bio = NewChannelBio(this);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways: the SSL object now owns it
  // Renegotiation is the one thing that would make a write wait for the peer's bytes (or a read
  // want to write); the tunnel never needs it, and without it reads and writes stay independent.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsChannel::~TlsChannel() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too; no close_notify is sent
}

// ---------------------------------------------------------------------------------------------
// Buffers the BIO works on

void TlsChannel::AppendOutput(const uint8_t* data, size_t size) {
  // While out_ is on its way to the socket it must not move; anything OpenSSL makes meanwhile
  // (only ever a short reply to the peer's key update) waits in late_.
  Bytes& into = writing_ ? late_ : out_;
  const size_t at = into.size();
  into.resize(at + size);
  CopyBytes(into.data() + at, data, size);
}

size_t TlsChannel::TakeInput(uint8_t* into, size_t size) {
  const size_t n = std::min(size, in_end_ - in_begin_);
  if (n == 0) return 0;
  CopyBytes(into, in_.data() + in_begin_, n);
  in_begin_ += n;
  return n;
}

void TlsChannel::OnOutputWritten() {
  out_.clear();
  out_.insert(out_.end(), late_.begin(), late_.end());
  late_.clear();
}

net::mutable_buffer TlsChannel::InputSpace() {
  if (in_.empty()) in_.resize(kInputBytes);
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // OpenSSL takes a partial record into its own buffer before it asks for more, so the input
  // buffer is never full here; should that change, it grows rather than asking for zero bytes.
  if (in_end_ == in_.size()) in_.resize(in_.size() * 2);
  return net::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

boost::system::error_code TlsChannel::OnInput(const boost::system::error_code& ec, size_t n) {
  in_end_ += n;
  if (!ec) return {};
  // A cancelled read ends that read only: the connection itself may go on.
  if (ec == net::error::operation_aborted) return ec;
  if (ec == net::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    // The peer closed its socket without close_notify: what came may have been cut off.
    read_error_ = net::ssl::error::stream_truncated;
  } else {
    read_error_ = ec;
  }
  return read_error_;
}

boost::system::error_code TlsChannel::LastError(int result, bool& want_input) {
  // The same mapping as Asio's TLS engine: OpenSSL's first queued error, in Asio's category.
  const int reason = SSL_get_error(ssl_, result);
  const unsigned long queued = ERR_get_error();
  want_input = false;
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      want_input = true;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;  // the peer's close_notify
    case SSL_ERROR_SSL:
      return {static_cast<int>(queued), net::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (queued == 0) return net::ssl::error::unspecified_system_error;
      return {static_cast<int>(queued), net::error::get_ssl_category()};
    default:
      return net::ssl::error::unexpected_result;
  }
}

// ---------------------------------------------------------------------------------------------
// Handshake

namespace {

bool Cancelled(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

}  // namespace

net::awaitable<std::tuple<boost::system::error_code>> TlsChannel::Handshake(Side side) {
  using Result = std::tuple<boost::system::error_code>;
  if (side == Side::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  // A cancelled handshake ends with operation_aborted from the operation it was waiting on, or
  // from the check below when the cancellation came between two operations; no exception.
  co_await net::this_coro::throw_if_cancelled(false);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    bool want_input = false;
    boost::system::error_code ec = result == 1 ? boost::system::error_code() : LastError(result, want_input);
    if (!out_.empty()) {
      // Our next flight, or the alert that tells the peer why we give up.
      auto [write_ec, written] = co_await net::async_write(socket_, net::buffer(out_), kAsTuple);
      out_.clear();
      if (!ec) ec = write_ec;
    }
    if (ec) co_return Result(ec);
    if (result == 1) co_return Result();
    if (Cancelled(co_await net::this_coro::cancellation_state)) co_return Result(net::error::operation_aborted);
    auto [read_ec, got] = co_await socket_.async_read_some(InputSpace(), kAsTuple);
    if (auto ec = OnInput(read_ec, got)) co_return Result(ec);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

TlsChannel::ReadStep TlsChannel::ReadPlain(net::mutable_buffer into) {
  auto* at = static_cast<uint8_t*>(into.data());
  size_t got = 0;
  while (got < into.size() && !read_error_) {
    ERR_clear_error();
    size_t n = 0;
    const int result = SSL_read_ex(ssl_, at + got, into.size() - got, &n);
    if (result == 1) {
      got += n;
      continue;
    }
    bool want_input = false;
    boost::system::error_code ec = LastError(result, want_input);
    if (want_input) return {true, {}, got};  // no whole record left
    read_error_ = ec;
  }
  // Plaintext that came before a failure is handed out first; the failure comes next time.
  if (got > 0 || into.size() == 0) return {false, {}, got};
  return {false, read_error_, 0};
}

net::awaitable<std::pair<boost::system::error_code, size_t>> TlsChannel::ReadAtLeast(net::mutable_buffer into,
                                                                                      size_t at_least) {
  auto* at = static_cast<uint8_t*>(into.data());
  size_t got = 0;
  for (;;) {
    ReadStep step = ReadPlain(net::buffer(at + got, into.size() - got));
    got += step.bytes;
    if (got >= at_least) co_return std::pair{boost::system::error_code(), got};
    if (!step.need_input) co_return std::pair{step.ec, got};
    auto [read_ec, n] = co_await socket_.async_read_some(InputSpace(), kAsTuple);
    if (auto ec = OnInput(read_ec, n); ec == net::error::operation_aborted) co_return std::pair{ec, got};
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

boost::system::error_code TlsChannel::SealOne(const void* data, size_t size) {
  if (size == 0) return {};
  ERR_clear_error();
  size_t n = 0;
  // Partial writes are off and the BIO takes everything, so this seals all `size` bytes.
  const int result = SSL_write_ex(ssl_, data, size, &n);
  if (result == 1) return {};
  bool want_input = false;
  boost::system::error_code ec = LastError(result, want_input);
  // Wanting the peer's bytes to write cannot happen without renegotiation; should it, it is a
  // failure of this connection, not a wait.
  if (want_input) return net::ssl::error::unexpected_result;
  return ec;
}

boost::system::error_code TlsChannel::Seal(Cursor& cursor, size_t budget, size_t& sealed) {
  if (staging_.empty()) staging_.resize(kRecordBytes);
  const std::vector<net::const_buffer>& list = *cursor.buffers;
  while (!cursor.AtEnd() && sealed < budget) {
    const net::const_buffer& piece = list[cursor.index];
    const auto* data = static_cast<const uint8_t*>(piece.data());
    const size_t left = piece.size() - cursor.offset;
    if (left == 0) {
      ++cursor.index, cursor.offset = 0;
      continue;
    }
    if (left >= kRecordBytes) {
      // Whole records of a large payload are sealed straight from the caller's memory; the rest
      // of it (less than a record) is packed with what follows.
      const size_t room = budget - sealed;
      const size_t take = std::min(left - left % kRecordBytes, std::max(kRecordBytes, room - room % kRecordBytes));
      if (auto ec = SealOne(data + cursor.offset, take)) return ec;
      sealed += take;
      cursor.offset += take;
      if (cursor.offset == piece.size()) ++cursor.index, cursor.offset = 0;
      continue;
    }
    // Headers and short pieces are packed together until a record is full: a 12-byte frame
    // header does not get a record (and its 22 bytes of overhead) of its own.
    size_t fill = 0;
    while (!cursor.AtEnd() && fill < kRecordBytes) {
      const net::const_buffer& next = list[cursor.index];
      const size_t take = std::min(next.size() - cursor.offset, kRecordBytes - fill);
      if (take > 0) std::memcpy(staging_.data() + fill, static_cast<const uint8_t*>(next.data()) + cursor.offset, take);
      fill += take;
      cursor.offset += take;
      if (cursor.offset == next.size()) ++cursor.index, cursor.offset = 0;
    }
    if (auto ec = SealOne(staging_.data(), fill)) return ec;
    sealed += fill;
  }
  return {};
}

net::awaitable<std::pair<boost::system::error_code, size_t>> TlsChannel::WriteAll(
    const std::vector<net::const_buffer>& buffers) {
  size_t total = 0;
  for (const net::const_buffer& b : buffers) total += b.size();
  Cursor cursor{&buffers};
  size_t done = 0;
  while (!cursor.AtEnd()) {
    // A batch that needs more than one write: the peer decrypts each part while we seal the
    // next, so what it still has to do once the last part arrives is that part, which is kept to
    // about a record.
    const size_t remaining = total - done;
    size_t budget = remaining;
    if (total > kOutputLimit) {
      budget = remaining <= kRecordBytes ? remaining : std::min(kOutputLimit, remaining - kRecordBytes);
    }
    size_t sealed = 0;
    if (auto ec = Seal(cursor, budget, sealed)) co_return std::pair{ec, done};
    if (out_.empty()) continue;
    writing_ = true;
    auto [ec, written] = co_await net::async_write(socket_, net::buffer(out_), kAsTuple);
    writing_ = false;
    if (ec) co_return std::pair{ec, done};
    OnOutputWritten();
    done += sealed;
  }
  co_return std::pair{boost::system::error_code(), done};
}

}  // namespace pravellix::mux
