// A tunnel server for tests and benchmarks, built on the multiplexer's server role. Each accepted
// connection runs a scenario coroutine that the test writes, so the server can follow the
// protocol or break it on purpose (wrong status lines, bad greetings, bad control messages,
// closing the control stream or the connection, refusing connections).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "mux/api.h"

namespace pravellix::testing {

namespace net = boost::asio;

// Reads exactly `n` bytes from a stream (less only at its end or on an error).
net::awaitable<std::pair<std::string, Error>> ReadFull(mux::MuxStream& stream, size_t n);
// Reads until the end of the stream, at most `limit` bytes.
net::awaitable<std::pair<std::string, Error>> ReadToEnd(mux::MuxStream& stream, size_t limit = 1 << 26);
net::awaitable<Error> WriteAllTo(mux::MuxStream& stream, std::string_view bytes);

// One accepted connection, from the server's side.
class ServerConnection {
 public:
  ServerConnection(net::ip::tcp::socket socket, int index);

  int index() const { return index_; }                     // 0 for the first connection
  const std::string& request() const { return request_; }  // the raw request head
  net::ip::tcp::socket& socket() { return socket_; }
  std::shared_ptr<mux::MuxSession> session() { return session_; }
  std::shared_ptr<mux::MuxStream> control() { return control_; }

  // Reads the request head (up to the empty line, at most 64 KiB).
  net::awaitable<Error> ReadRequest();
  net::awaitable<Error> WriteRaw(std::string_view bytes);
  // Starts the server side of the session on the connection.
  Error StartSession();
  // Writes the accepting status line, starts the session, accepts the control stream.
  net::awaitable<Error> AcceptTunnel();
  // Reads the 16-byte greeting (checking it) and answers `reply` in one write.
  net::awaitable<Error> Greet(std::string_view reply = "controlOk");
  // AcceptTunnel + Greet.
  net::awaitable<Error> Handshake();
  // Writes a control message (any bytes) on the control stream.
  net::awaitable<Error> SendControl(std::string_view json);
  // Accepts the next stream the client opens.
  net::awaitable<std::pair<std::shared_ptr<mux::MuxStream>, Error>> AcceptStream();

 private:
  net::ip::tcp::socket socket_;
  int index_;
  std::string request_;
  std::string leftover_;
  std::shared_ptr<mux::MuxSession> session_;
  std::shared_ptr<mux::MuxStream> control_;
};

class TestTunnelServer {
 public:
  // Runs once per accepted connection, in a task of its own; the connection ends with it unless
  // the scenario keeps the session (ServerConnection is shared with the scenario).
  using Scenario = std::function<net::awaitable<void>(std::shared_ptr<ServerConnection>)>;

  // Listens on 127.0.0.1 with a port chosen by the system.
  TestTunnelServer(net::any_io_executor executor, Scenario scenario);
  ~TestTunnelServer();

  std::string Address() const;  // "127.0.0.1:port"
  uint16_t Port() const { return port_; }
  int Connections() const { return *connections_; }
  // Stops accepting; later dials are refused.
  void Stop();

 private:
  net::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  std::shared_ptr<int> connections_;
};

// A local HTTP service for forwarding tests: answers every request on a connection (keep-alive)
// with EchoAnswer(raw request bytes as received), or, for targets starting with "/chunked", with
// ChunkedEchoAnswer, and for "/download/N" with DownloadAnswer(N).
class EchoHttpService {
 public:
  explicit EchoHttpService(net::any_io_executor executor);
  ~EchoHttpService();
  std::string Address() const;
  uint16_t Port() const { return port_; }
  int Connections() const { return *connections_; }

 private:
  net::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  std::shared_ptr<int> connections_;
};

std::string EchoAnswer(std::string_view raw_request);
std::string ChunkedEchoAnswer(std::string_view raw_request);
// Head of the answer to "/download/N"; a body of N bytes follows: PatternBytes(0, N).
std::string DownloadAnswerHead(size_t n);
// Deterministic filler: the byte at `offset` of an endless pattern.
std::string PatternBytes(size_t offset, size_t n);

}  // namespace pravellix::testing
