/*
 * Speaks the tunnel protocol by hand over one blocking socket, so a test decides which bytes go
 * out and when. Connect must succeed first; it leaves the socket just past the greeting reply, at
 * a frame boundary. From there a test writes with Send or SendWithin, and may hand all reading to
 * the drain thread, which follows frame boundaries to pick out ping answers. Close ends that
 * thread and the connection.
 */
#include "faults/raw_tunnel_client.h"

#include <poll.h>

#include <algorithm>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "faults/fault_relay.h"
#include "support/reference_service.h"

namespace pravellix::faults {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Close joins the drain thread; destroying a std::thread that is still joinable would terminate
// the test process.
RawTunnelClient::~RawTunnelClient() {
  Close();
}

bool RawTunnelClient::ReadExactly(char* into, size_t n) {
  boost::system::error_code ec;
  net::read(socket_, net::buffer(into, n), ec);
  if (ec) error_ = "reading: " + ec.message();
  return !ec;
}

bool RawTunnelClient::Connect(const std::string& tunnel, const std::string& identifier, int receive_buffer) {
  boost::system::error_code ec;
  socket_.open(tcp::v4(), ec);
  // Set between open and connect because TCP settles its window scaling during the handshake.
  if (!ec && receive_buffer > 0)
    socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
  if (!ec) socket_.connect(testing::EndpointOf(tunnel), ec);
  if (ec) {
    error_ = "connecting: " + ec.message();
    return false;
  }
  std::string request = "CONNECT /_controlPath/ HTTP/1.1\r\nHost: " + tunnel +
                        "\r\nX-Devired-Identifier: " + identifier + "\r\n\r\n";
  if (!Send(request)) return false;
  // The answer is a bare head; nothing follows it until the client's first frame.
  std::string head;
  char c;
  // Read one byte at a time so that nothing past the blank line is consumed, as there is no buffer
  // to hand leftover bytes to the frame reading below. The 4096 limit bounds an answer that never
  // ends its head.
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (!ReadExactly(&c, 1)) return false;
    head.push_back(c);
  }
  if (head.rfind("HTTP/1.1 200 Connected to Tunnel\r\n", 0) != 0) {
    error_ = "refused: " + head;
    return false;
  }
  const std::string greeting = "controlHandshake";
  // The first frame opens stream 1 with the SYN flag and adds no window; the second carries the 16
  // greeting bytes.
  if (!Send(EncodeFrame({0, kFrameWindowUpdate, kFlagSyn, 1, 0}) +
            EncodeFrame({0, kFrameData, 0, 1, static_cast<uint32_t>(greeting.size())}) + greeting)) {
    return false;
  }
  // Frames until the reply on the control stream: its acknowledgement may come first.
  std::string reply;
  // Nine is the length of "controlOk". The reply may be split over several data frames, so
  // payloads are appended until there is enough to judge.
  while (reply.size() < 9) {
    char header[12];
    if (!ReadExactly(header, sizeof header)) return false;
    auto field = [&](int at, int bytes) {
      uint32_t v = 0;
      // Fields are big-endian: bytes 00 00 00 09 give 9. The cast to uint8_t stops a byte of 0x80
      // or more from being sign-extended into the higher bits.
      for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(header[at + i]);
      return v;
    };
    const uint32_t type = field(1, 1), length = field(8, 4);
    // Only a data frame's length announces payload bytes. In other frames the field has another
    // meaning, so reading that many bytes would lose the frame boundary.
    if (type != kFrameData || length == 0) continue;
    if (length > 64 * 1024) {
      error_ = "unexpected frame";
      return false;
    }
    std::string payload(length, '\0');
    if (!ReadExactly(payload.data(), length)) return false;
    reply += payload;
  }
  if (reply.rfind("controlOk", 0) != 0) {
    error_ = "bad greeting reply: " + reply;
    return false;
  }
  return true;
}

bool RawTunnelClient::Send(const std::string& bytes) {
  boost::system::error_code ec;
  net::write(socket_, net::buffer(bytes), ec);
  if (ec) error_ = "writing: " + ec.message();
  return !ec;
}

// A short count can fall in the middle of a frame, so anything sent afterwards must continue from
// that byte to stay readable as frames.
size_t RawTunnelClient::SendWithin(const std::string& bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  socket_.non_blocking(true);
  size_t written = 0;
  while (written < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    written += socket_.write_some(net::buffer(bytes.data() + written, bytes.size() - written), ec);
    if (ec == net::error::would_block) {
      // Waits in slices of 50 ms so that the deadline is looked at again even if the socket never
      // becomes writable.
      pollfd waiting{socket_.native_handle(), POLLOUT, 0};
      ::poll(&waiting, 1, 50);
    } else if (ec) {
      error_ = "writing: " + ec.message();
      break;
    }
  }
  // Send and ReadExactly rely on blocking mode.
  socket_.non_blocking(false);
  return written;
}

// Call after Connect and at most once per connection: assigning to a thread that is still joinable
// terminates the process.
void RawTunnelClient::DrainInBackground() {
  drain_ = std::thread([this] {
    char sink[64 * 1024];
    // The frames are followed as they pass: a header's bytes, then a data frame's payload to skip.
    char header[12];
    // Both counters live outside the read loop because a frame can straddle two reads. If one read
    // ends 5 bytes into a header, the next supplies the other 7.
    size_t header_bytes = 0;
    uint64_t payload_left = 0;
    for (;;) {
      boost::system::error_code ec;
      size_t n = socket_.read_some(net::buffer(sink), ec);
      drained_ += n;
      for (size_t at = 0; at < n;) {
        if (payload_left > 0) {
          const size_t skip = static_cast<size_t>(std::min<uint64_t>(payload_left, n - at));
          payload_left -= skip;
          at += skip;
          continue;
        }
        header[header_bytes++] = sink[at++];
        if (header_bytes < sizeof header) continue;
        header_bytes = 0;
        auto field = [&](int from, int bytes) {
          uint32_t v = 0;
          for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(header[from + i]);
          return v;
        };
        const uint32_t type = field(1, 1), flags = field(2, 2), length = field(8, 4);
        if (type == kFrameData) payload_left = length;
        // A ping carries its opaque value in the length field, with no payload after it.
        if (type == kFramePing && (flags & kFlagAck) != 0) {
          std::lock_guard lock(answered_mutex_);
          answered_pings_.insert(length);
        }
      }
      if (ec) break;
    }
    drain_ended_ = true;
  });
}

// Values are never removed, so each ping needs a fresh one; a reused value would count as answered
// at once. The lock is needed because the drain thread inserts meanwhile.
bool RawTunnelClient::PingAnswered(uint32_t opaque) const {
  std::lock_guard lock(answered_mutex_);
  return answered_pings_.count(opaque) != 0;
}

// The order matters: shutdown wakes a drain thread blocked in its read, the join waits for it to
// leave, and only then is the descriptor closed. A second call finds nothing left to do.
void RawTunnelClient::Close() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_both, ignored);
  if (drain_.joinable()) drain_.join();
  socket_.close(ignored);
}

}  // namespace pravellix::faults
