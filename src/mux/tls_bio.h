// The BIO through which OpenSSL reaches a TlsChannel's own buffers. A memory BIO pair would put a
// copy and a size limit between OpenSSL and the buffers the socket reads into and writes from;
// this one hands OpenSSL's records straight to the channel's output buffer and feeds it from the
// channel's input buffer. Reads with nothing buffered ask OpenSSL to retry (the channel then reads
// the socket); writes always succeed, as the output buffer grows.
#pragma once

#include <openssl/bio.h>

namespace pravellix::mux {

class TlsChannel;

// A new BIO for `channel`, or null when OpenSSL cannot allocate one. Its owner frees it (BIO_free,
// or the SSL object it was handed to).
BIO* NewChannelBio(TlsChannel* channel);

}  // namespace pravellix::mux
