/*
 * Runs a client-role session on one end of a socket pair while coroutines on one io_context act
 * for both ends. The peer sends the input, shuts down its sending side and drains replies, while
 * each stream the session opens or accepts is read, partly echoed and closed. A first bounded run
 * shows whether the session ends by itself, and a second lets the remaining coroutines finish
 * after a forced close.
 */
#include "session_fuzz_entry.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mux/api.h"

namespace pravellix::mux {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
// Awaited socket operations give their error code as part of a tuple instead of throwing.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Reads a stream until it ends, writing a little back now and then.
net::awaitable<void> Exercise(std::shared_ptr<MuxStream> s) {
  // The shared_ptr parameter lives in the coroutine frame and keeps the stream alive while this
  // detached coroutine is suspended.
  std::vector<char> buf(4096);
  for (int i = 0;; ++i) {
    // Turns 0, 3, 6 and so on ask for 7 bytes and the others for 4096, so both small and large
    // reads drain the stream.
    auto [n, err] = co_await s->Read(net::buffer(buf.data(), (i % 3 == 0) ? 7 : buf.size()));
    if (err) break;
    if (i % 4 == 0) co_await s->Write(net::buffer(buf.data(), n));
  }
  co_await s->Close();
}

}  // namespace

int MuxFuzzOneInput(const uint8_t* data, size_t size) {
  MuxFuzzRun(data, size);
  return 0;
}

bool MuxFuzzRun(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const bool split = data[0] & 1;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string initial;
  // For a first byte of 0x01 followed by "abcde", "ab" becomes the initial bytes and "cde" goes
  // through the socket.
  if (split) {
    initial = bytes.substr(0, bytes.size() / 2);
    bytes.erase(0, bytes.size() / 2);
  }

  int fds[2];
  // A setup failure returns true so that it does not count as a session that failed to end.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return true;
  net::io_context ioc;
  tcp::socket ours(ioc), peer(ioc);
  // The sockets take ownership of the descriptors here and close them when destroyed.
  ours.assign(tcp::v4(), fds[0]);
  peer.assign(tcp::v4(), fds[1]);

  MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  cfg.ConnectionWriteTimeout = 200ms;
  cfg.AcceptBacklog = 4;
  // MUX_FUZZ_LOG=1 shows the session's log lines when looking into a finding.
  static const bool show_log = std::getenv("MUX_FUZZ_LOG") != nullptr;
  cfg.LogOutput = [](std::string_view line) {
    if (show_log) std::fwrite(line.data(), 1, line.size(), stderr);
  };
  std::shared_ptr<MuxSession> session =
      MuxSession::Create(std::move(ours), &cfg, Role::Client, std::move(initial)).first;
  if (!session) return true;

  // The session's side: one stream of its own and every stream the bytes open.
  net::co_spawn(
      ioc,
      [session]() -> net::awaitable<void> {
        // co_spawn keeps the lambda object until its coroutine finishes, so the captured session
        // stays valid across suspensions.
        auto [s, err] = co_await session->Open();
        if (s) net::co_spawn(session->get_executor(), Exercise(s), net::detached);
      },
      net::detached);
  net::co_spawn(
      ioc,
      [session]() -> net::awaitable<void> {
        for (;;) {
          auto [s, err] = co_await session->Accept();
          if (!s) co_return;
          net::co_spawn(session->get_executor(), Exercise(s), net::detached);
        }
      },
      net::detached);
  // The peer's side: send the bytes, end its writing, and drain what the session writes.
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        // The buffer only points into bytes, which must therefore outlive this write.
        co_await net::async_write(peer, net::buffer(bytes), kTuple);
        boost::system::error_code ec;
        // Only sending is shut down: the session sees the end of its input, while its own writes
        // can still be drained below.
        peer.shutdown(tcp::socket::shutdown_send, ec);
      },
      net::detached);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        std::vector<char> sink(65536);
        for (;;) {
          // Without this reader the socket buffer could fill up and stall the session's writes.
          auto [ec, n] = co_await peer.async_read_some(net::buffer(sink), kTuple);
          if (ec) co_return;
        }
      },
      net::detached);

  ioc.run_for(3s);
  // Read before the forced Close below, which would otherwise hide a session that did not end by
  // itself.
  const bool ended = session->IsClosed();
  // Whatever is still running ends with the session.
  session->Close();
  boost::system::error_code ec;
  // Closing the socket completes the peer's pending operations with an error, letting their
  // coroutines return.
  peer.close(ec);
  // A context that ran out of work is stopped, and the second run would return at once without
  // this restart.
  ioc.restart();
  ioc.run_for(3s);
  return ended;
}

}  // namespace pravellix::mux
