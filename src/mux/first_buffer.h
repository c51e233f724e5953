// The first buffer of a sequence that has room in it: what a read of "some" bytes reads into.
#pragma once

#include <boost/asio/buffer.hpp>

namespace pravellix::mux {

// Empty when every buffer of `buffers` is.
template <class MutableBuffers>
boost::asio::mutable_buffer FirstNonEmpty(const MutableBuffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

}  // namespace pravellix::mux
