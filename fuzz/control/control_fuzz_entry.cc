#include "control_fuzz_entry.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "tunnel/control_message.h"

namespace pravellix::tunnel {
namespace {

namespace net = boost::asio;

net::awaitable<void> DecodeAll(std::string_view stream, size_t read_size) {
  size_t pos = 0;
  ControlDecoder decoder([&](net::mutable_buffer buf) -> net::awaitable<std::pair<size_t, Error>> {
    if (pos == stream.size()) co_return std::pair{size_t{0}, EofError()};
    const size_t n = std::min({read_size, buf.size(), stream.size() - pos});
    std::memcpy(buf.data(), stream.data() + pos, n);
    pos += n;
    co_return std::pair{n, Error{}};
  });
  // Every message consumes at least one byte of the stream, so a decoder that keeps reporting
  // messages past this count is stuck.
  for (size_t messages = 0;; ++messages) {
    auto [message, error] = co_await decoder.Next();
    if (error) break;
    if (messages > stream.size()) std::abort();
  }
}

}  // namespace

int ControlFuzzOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t read_size = size_t{data[0]} + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  net::io_context ioc;
  bool finished = false;
  net::co_spawn(ioc, DecodeAll(stream, read_size), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  ioc.run();
  // The reads never wait, so the decoder must have come to its end within the run.
  if (!finished) std::abort();
  return 0;
}

}  // namespace pravellix::tunnel
