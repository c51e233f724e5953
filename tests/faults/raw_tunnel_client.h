// A hostile tunnel client for floods against the service: it completes the CONNECT exchange and
// the greeting over a blocking socket like a real client, then writes whatever frames a test hands
// it and reads only what the test asks for.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pravellix::faults {

class RawTunnelClient {
 public:
  RawTunnelClient() = default;
  ~RawTunnelClient();
  RawTunnelClient(const RawTunnelClient&) = delete;
  RawTunnelClient& operator=(const RawTunnelClient&) = delete;

  // Connects to `tunnel` ("127.0.0.1:PORT"), presents `identifier`, opens stream 1 and greets.
  // `receive_buffer` (when not 0) shrinks the socket's receive buffer first, so that the service's
  // sends back up as soon as nothing reads them. False, with the reason in error(), on a failure.
  bool Connect(const std::string& tunnel, const std::string& identifier, int receive_buffer = 0);
  // Writes all of `bytes`; false when the connection failed.
  bool Send(const std::string& bytes);
  // Writes as much of `bytes` as the service takes within `limit`; the count written. For floods
  // that the service is expected to stop reading at some point.
  size_t SendWithin(const std::string& bytes, std::chrono::milliseconds limit);
  // Reads and drops whatever the service sends, on a thread of its own, until Close or until the
  // service ends the connection (then DrainEnded holds).
  void DrainInBackground();
  uint64_t Drained() const { return drained_.load(); }
  bool DrainEnded() const { return drain_ended_.load(); }
  // Whether the service has answered the ping carrying `opaque` (only while draining). The service
  // reads its connection in order, so by then it has taken everything written before that ping.
  bool PingAnswered(uint32_t opaque) const;
  void Close();
  const std::string& error() const { return error_; }

 private:
  bool ReadExactly(char* into, size_t n);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::thread drain_;
  std::atomic<uint64_t> drained_{0};
  std::atomic<bool> drain_ended_{false};
  mutable std::mutex answered_mutex_;
  std::set<uint32_t> answered_pings_;
  std::string error_;
};

}  // namespace pravellix::faults
