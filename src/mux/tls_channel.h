// TLS on a TCP socket for the multiplexer's connection, driven over OpenSSL directly.
//
// Why not Asio's ssl::stream: it moves one record (16 KiB) per system call in each direction,
// because its buffers between OpenSSL and the socket hold only one record. Over loopback that made
// the tunnel over TLS four times slower than over plain TCP, whatever the cipher. Here OpenSSL
// reads from and writes to buffers of our own (a small BIO method, tls_bio.h): a whole batch of
// frames is sealed into one output buffer and leaves in a few large writes, and the socket is read
// in large chunks from which SSL_read hands out every whole record there is.
//
// Contract: one read and one write at a time, on the socket's executor (as for a socket). The
// handshake runs alone, before anything else. Failures are error codes as Asio's TLS stream gave
// them (OpenSSL's error in asio::error::get_ssl_category(), ssl::error::stream_truncated when
// the peer closes without close_notify, asio::error::eof after its close_notify), so the
// messages built from them do not change. Nothing a peer sends can do more than end the
// connection with such a code. The channel never sends close_notify: the multiplexer ends a
// connection by closing the socket, and its own framing tells a clean end from a cut-off one.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "mux/first_buffer.h"

namespace pravellix::mux {

namespace net = boost::asio;

// Ciphertext buffers grow by a record at a time and every new byte is written at once: this
// allocator leaves them uninitialised rather than zero them first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

class TlsChannel {
 public:
  using executor_type = net::any_io_executor;
  enum class Side { kClient, kServer };

  // The largest plaintext one TLS record carries.
  static constexpr size_t kRecordBytes = 16 * 1024;
  // How much the socket is asked for at a time.
  static constexpr size_t kInputBytes = 256 * 1024;
  // A batch leaves in writes of about this much ciphertext (four records) rather than in one: the
  // peer can open the first part while we seal the next, and the output buffer stays small however
  // many streams a batch carries. On loopback this measured the same as one write per batch (within
  // the noise of a shared machine), with sixteen times fewer system calls than one per record.
  static constexpr size_t kOutputLimit = 64 * 1024;

  // Makes the TLS state for `socket` from `context` (kept for as long as the channel lives). Fails
  // only when OpenSSL cannot allocate. The channel's address must not change once made: OpenSSL
  // refers to it, hence the pointer.
  static std::pair<std::unique_ptr<TlsChannel>, boost::system::error_code> Create(
      net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> context);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // For settings before the handshake (server name, host checks) and for looking at the outcome.
  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return socket_.get_executor(); }
  net::ip::tcp::socket& Socket() { return socket_; }
  const net::ip::tcp::socket& Socket() const { return socket_; }

  // Runs the handshake. The result is a tuple so that it drops into the awaitable operators and
  // deadline helpers that Asio's own handshake went through. Cancelling the awaiting task ends it
  // with operation_aborted.
  net::awaitable<std::tuple<boost::system::error_code>> Handshake(Side side);

  // Reads plaintext into `into` until at least `at_least` bytes came (or the connection failed),
  // taking whatever more is already there, up to the buffer's size. The session's receive path.
  net::awaitable<std::pair<boost::system::error_code, size_t>> ReadAtLeast(net::mutable_buffer into,
                                                                           size_t at_least);
  // Writes every buffer, in order: small pieces packed together into full records, large ones
  // sealed straight from the caller's memory, one socket write per kOutputLimit of records.
  // Returns the failure (if any) and how many plaintext bytes surely went out.
  net::awaitable<std::pair<boost::system::error_code, size_t>> WriteAll(
      const std::vector<net::const_buffer>& buffers);

  // The Asio stream interface, for Beast and the composed operations (the CONNECT exchange).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_compose<Token, void(boost::system::error_code, size_t)>(
        ReadSomeOp{this, FirstNonEmpty(buffers)}, token, socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<net::const_buffer> list(net::buffer_sequence_begin(buffers), net::buffer_sequence_end(buffers));
    return net::async_compose<Token, void(boost::system::error_code, size_t)>(WriteSomeOp{this, std::move(list)},
                                                                             token, socket_);
  }

  // Called by the BIO (tls_bio.cc): OpenSSL's records going out, and the bytes coming in.
  void AppendOutput(const uint8_t* data, size_t size);
  size_t TakeInput(uint8_t* into, size_t size);
  size_t InputLeft() const { return in_end_ - in_begin_; }

 private:
  TlsChannel(net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> context);

  // What one attempt to hand out plaintext came to: bytes, and why it stopped (the buffer is full,
  // a failure with no bytes before it, or no whole record left: more input is needed).
  struct ReadStep {
    bool need_input;
    boost::system::error_code ec;
    size_t bytes;
  };
  // Hands out whole records' plaintext into `into` without touching the socket.
  ReadStep ReadPlain(net::mutable_buffer into);
  // Room for the next socket read (the unread rest moved to the front first).
  net::mutable_buffer InputSpace();
  // The socket read into InputSpace() ended with `ec` / `n` bytes. Returns the failure that ends
  // this read: sticky (read_error_) unless the read was only cancelled.
  boost::system::error_code OnInput(const boost::system::error_code& ec, size_t n);

  // Where in a list of buffers sealing has got to.
  struct Cursor {
    const std::vector<net::const_buffer>* buffers;
    size_t index = 0;
    size_t offset = 0;
    bool AtEnd() const { return index >= buffers->size(); }
  };
  // Seals plaintext from `cursor` into the output buffer until the list ends or `sealed` (which
  // grows by the plaintext bytes taken) reaches `budget` (overshooting by less than a record).
  boost::system::error_code Seal(Cursor& cursor, size_t budget, size_t& sealed);
  boost::system::error_code SealOne(const void* data, size_t size);
  // Output bytes written: records OpenSSL made during the write (a reply to the peer's key update,
  // say) go next.
  void OnOutputWritten();

  // The code for a failed OpenSSL call, as Asio's TLS stream reported it; `want_input` (and no
  // code) when OpenSSL only needs more of the peer's bytes.
  boost::system::error_code LastError(int result, bool& want_input);

  // async_read_some: plaintext already at hand completes through a post (a handler may not run
  // inside the call that starts it); otherwise the socket is read until a record is whole.
  struct ReadSomeOp {
    TlsChannel* channel;
    net::mutable_buffer into;
    bool reading = false;  // a socket read was started
    bool posted = false;
    boost::system::error_code result_ec{};
    size_t result_bytes = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (posted) return self.complete(result_ec, result_bytes);
      if (reading) {
        if (auto failed = channel->OnInput(ec, n); failed == net::error::operation_aborted) {
          return self.complete(failed, 0);
        }
      }
      ReadStep step = channel->ReadPlain(into);
      if (step.need_input && step.bytes == 0) {
        reading = true;
        return channel->socket_.async_read_some(channel->InputSpace(), std::move(self));
      }
      if (reading) return self.complete(step.ec, step.bytes);
      posted = true;
      result_ec = step.ec;
      result_bytes = step.bytes;
      net::post(std::move(self));
    }
  };

  // async_write_some: seals what it is given (up to kOutputLimit) and writes it out.
  struct WriteSomeOp {
    TlsChannel* channel;
    std::vector<net::const_buffer> buffers;
    bool writing = false;
    bool posted = false;
    boost::system::error_code result_ec{};
    size_t sealed = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      if (posted) return self.complete(result_ec, 0);
      if (writing) {
        channel->writing_ = false;
        if (!ec) channel->OnOutputWritten();
        return self.complete(ec, ec ? 0 : sealed);
      }
      Cursor cursor{&buffers};
      result_ec = channel->Seal(cursor, kOutputLimit, sealed);
      if (result_ec || channel->out_.empty()) {
        posted = true;
        return net::post(std::move(self));
      }
      writing = true;
      channel->writing_ = true;
      net::async_write(channel->socket_, net::buffer(channel->out_), std::move(self));
    }
  };

  net::ip::tcp::socket socket_;
  std::shared_ptr<net::ssl::context> context_;  // outlives ssl_
  SSL* ssl_ = nullptr;

  std::vector<uint8_t> in_;  // ciphertext read from the socket: [in_begin_, in_end_) not yet taken
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  boost::system::error_code read_error_;  // sticky: the first failure or end of the read side

  using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;
  Bytes out_;   // ciphertext to write, in order
  Bytes late_;  // ciphertext made while out_ was being written
  bool writing_ = false;
  std::vector<uint8_t> staging_;  // small pieces packed into one record
};

}  // namespace pravellix::mux
