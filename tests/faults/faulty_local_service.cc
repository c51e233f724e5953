/*
 * Runs one io_context on one background thread: the accept loop starts a coroutine for each
 * connection, which reads request heads, picks a behaviour from the target and, unless that path
 * ends the connection, loops for the next request. Public methods run on the caller's thread and
 * reach the loop in two ways: counters are read directly under a mutex or as an atomic, while
 * socket lists are touched only by commands posted to the loop and waited for. Destruction closes
 * every socket first, so that the coroutines finish and the thread can be joined.
 */
#include "faults/faulty_local_service.h"
#include "support/loopback_listener.h"

#include "common/as_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace pravellix::faults {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeadLimit = 64 * 1024;

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative char values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Request {
  std::string method, target;
  size_t content_length = 0;
  bool close = false;
};

// Parses a request head (without its final empty line).
Request ParseHead(const std::string& head) {
  Request r;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "GET /hello HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4. With fewer than two spaces the target stays empty.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  if (sp1 != std::string::npos && sp2 > sp1) r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last header has no line break after it, so line_end becomes npos while that line is still
  // handled, and the loop then ends.
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") r.content_length = std::stoul(value);
    if (name == "connection" && Lower(value).find("close") != std::string::npos) r.close = true;
  }
  return r;
}

// Callers pass only 200 or 404, as every status but 200 is worded "Not Found". For "hello world"
// the result is 50 bytes, 39 of head and 11 of body.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

struct FaultyLocalService::Impl {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  // Weak, so that a connection closes when its coroutine drops the last reference.
  std::list<std::weak_ptr<tcp::socket>> open;  // every connection accepted (closed at the end)
  // Strong references: they alone keep these sockets open after Serve has returned.
  std::list<std::shared_ptr<tcp::socket>> stuck;
  mutable std::mutex mutex;
  std::map<std::string, size_t> requests;  // by target
  std::thread thread;
  uint16_t port = 0;
  std::atomic<uint64_t> answer_bytes{0};

  void Count(const std::string& target) {
    std::lock_guard lock(mutex);
    ++requests[target];
  }

  template <class F>
  void Run(F command) {
    std::promise<void> done;
    // Capturing by reference is sound because the caller blocks until the command has run. Calling
    // this from the loop's own thread would deadlock.
    net::post(io, [&] {
      command();
      done.set_value();
    });
    done.get_future().wait();
  }

  net::awaitable<void> Serve(std::shared_ptr<tcp::socket> socket) {
    std::string data;
    char buffer[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so an unfinished head can reach 65536 + 4096 bytes before the
        // connection is dropped.
        if (data.size() > kHeadLimit) co_return;
        auto [ec, n] = co_await socket->async_read_some(net::buffer(buffer), kAsTuple);
        data.append(buffer, n);
        if (ec && data.find("\r\n\r\n") == std::string::npos) co_return;
      }
      Request request = ParseHead(data.substr(0, head_end));
      // What remains is the start of the body or of a following request, and must be kept for the
      // steps below.
      data.erase(0, head_end + 4);
      Count(request.target);
      const std::string& t = request.target;

      if (t.rfind("/stuck", 0) == 0) {
        stuck.push_back(socket);  // read no further, answer never
        co_return;
      }
      if (t == "/reset") {
        boost::system::error_code ignored;
        // With a zero linger time, close sends a reset instead of an orderly end of stream.
        socket->set_option(net::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
        co_return;
      }
      if (t.rfind("/half/", 0) == 0) {
        size_t n = std::stoul(t.substr(6));
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        // Rounds down: for n = 5 the head announces 5 bytes and 2 are sent.
        std::string half = PatternBytes(n).substr(0, n / 2);
        co_await net::async_write(*socket, net::buffer(head + half), kAsTuple);
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        co_return;
      }

      std::string body;
      if (request.content_length > 0) {
        // With a length of 10 and 4 bytes already here, the read below fetches 6 more at offset 4.
        // Bytes beyond the body stay in data for the next request.
        size_t have = std::min(data.size(), request.content_length);
        body = data.substr(0, have);
        data.erase(0, have);
        if (body.size() < request.content_length) {
          size_t at = body.size();
          body.resize(request.content_length);
          auto [ec, n] =
              co_await net::async_read(*socket, net::buffer(body.data() + at, body.size() - at), kAsTuple);
          if (ec) co_return;
        }
      }
      std::string answer;
      if (t == "/hello") {
        answer = Answer(200, "hello world");
      } else if (t.rfind("/bytes/", 0) == 0) {
        answer = Answer(200, PatternBytes(std::stoul(t.substr(7))));
      } else if (t == "/echo") {
        answer = Answer(200, body);
      } else {
        answer = Answer(404, "no such page");
      }
      // In pieces, each counted once written: how far a large answer got shows who holds it up.
      constexpr size_t kPiece = 64 * 1024;
      boost::system::error_code ec;
      // An answer of 150000 bytes goes out as 65536, 65536 and 18928. A failed write ends the
      // loop, though the bytes it did transfer are still counted.
      for (size_t at = 0; at < answer.size() && !ec; at += kPiece) {
        const size_t piece = std::min(kPiece, answer.size() - at);
        auto [write_ec, n] =
            co_await net::async_write(*socket, net::buffer(answer.data() + at, piece), kAsTuple);
        ec = write_ec;
        answer_bytes += n;
      }
      if (ec || request.close) co_return;
    }
  }

  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) {
        // A closed acceptor means shutdown; after another error the loop goes on accepting.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      // Pruning at each accept keeps the list from growing with connections that have ended.
      open.remove_if([](const std::weak_ptr<tcp::socket>& s) { return s.expired(); });
      open.push_back(shared);
      net::co_spawn(io, Serve(shared), net::detached);
    }
  }

  void CloseAll(std::list<std::shared_ptr<tcp::socket>>& sockets) {
    // Taking the list over empties the caller's and drops these references on return.
    auto all = std::move(sockets);
    sockets.clear();
    boost::system::error_code ignored;
    for (auto& s : all) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }
};

FaultyLocalService::FaultyLocalService() : impl_(std::make_unique<Impl>()) {
  impl_->port = testing::ListenOnLoopback(impl_->acceptor);
  net::co_spawn(impl_->io, impl_->AcceptLoop(), net::detached);
  // Started last, once the port is set and the accept loop is queued. The raw pointer stays valid
  // because the destructor joins the thread before impl_ goes.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultyLocalService::~FaultyLocalService() {
  // Closing must happen on the loop while it still runs: pending accepts and reads then complete
  // with errors, and their coroutines return.
  impl_->Run([impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->CloseAll(impl->stuck);
    std::list<std::shared_ptr<tcp::socket>> open;
    for (auto& weak : impl->open) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    impl->CloseAll(open);
  });
  impl_->work.reset();
  // Joining through a future allows a time limit: if coroutines have not finished in 5 seconds,
  // stop() makes run() return and the join completes.
  auto finished = std::async(std::launch::async, [impl = impl_.get()] { impl->thread.join(); });
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->io.stop();
  finished.wait();
}

std::string FaultyLocalService::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

size_t FaultyLocalService::Requests(const std::string& prefix) const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (const auto& [target, count] : impl_->requests) {
    // A match at position 0 only, so "/bytes/" adds up "/bytes/10" and "/bytes/20".
    if (target.rfind(prefix, 0) == 0) n += count;
  }
  return n;
}

uint64_t FaultyLocalService::AnswerBytesWritten() const {
  return impl_->answer_bytes.load();
}

size_t FaultyLocalService::Stuck() const {
  size_t n = 0;
  // Asked on the loop, which owns the list, so no lock is needed.
  impl_->Run([&] { n = impl_->stuck.size(); });
  return n;
}

void FaultyLocalService::ReleaseStuck() {
  impl_->Run([impl = impl_.get()] { impl->CloseAll(impl->stuck); });
}

}  // namespace pravellix::faults
