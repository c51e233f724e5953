#include "mux/tls_bio.h"

#include <cstdint>

#include "mux/tls_channel.h"

namespace pravellix::mux {

namespace {

TlsChannel* ChannelOf(BIO* bio) {
  return static_cast<TlsChannel*>(BIO_get_data(bio));
}

int Write(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  ChannelOf(bio)->AppendOutput(reinterpret_cast<const uint8_t*>(data), size);
  *written = size;
  return 1;
}

int Read(BIO* bio, char* into, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  *read = ChannelOf(bio)->TakeInput(reinterpret_cast<uint8_t*>(into), size);
  if (*read > 0) return 1;
  // Nothing buffered is no end of stream: the channel reads the socket and OpenSSL tries again.
  BIO_set_retry_read(bio);
  return 0;
}

long Control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // output is in the channel's buffer already; the channel writes it out
    case BIO_CTRL_PENDING:
      return static_cast<long>(ChannelOf(bio)->InputLeft());
    default:
      return 0;  // everything else (kernel TLS, datagram settings, ...) is not supported
  }
}

int Create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int Destroy(BIO*) {
  return 1;  // owns nothing: the channel owns the buffers
}

// Made once and kept for the life of the process: every channel's BIO uses it.
BIO_METHOD* Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pravellix tls channel");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, Write);
    BIO_meth_set_read_ex(m, Read);
    BIO_meth_set_ctrl(m, Control);
    BIO_meth_set_create(m, Create);
    BIO_meth_set_destroy(m, Destroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewChannelBio(TlsChannel* channel) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, channel);
  return bio;
}

}  // namespace pravellix::mux
