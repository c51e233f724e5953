// A plain blocking client of the inspector's web server for its tests, with the small helpers
// that read its answers. Every read gives up in bounded time, so no test can hang on one.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pravellix::inspect {

// A blocking client connection; every read gives up after 30 s, so no test can hang on one.
class Client {
 public:
  explicit Client(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Set before connecting, so that the window offered to the server is small from the start.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& request) {
    return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }

  // One answer's head and body (by its Content-Length); "" when the connection ended first.
  std::string Answer() {
    for (;;) {
      const size_t head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        if (size_t at = in_.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= head_end + 4 + length) {
          std::string answer = in_.substr(0, head_end + 4 + length);
          in_.erase(0, answer.size());
          return answer;
        }
      }
      if (ReadSome() <= 0) return "";
    }
  }

  // One answer's head alone (an answer to HEAD has no body); "" when the connection ended first.
  std::string Head() { return TakeThrough("\r\n\r\n"); }

  // Sends `request` as it is; the whole answer (head and body by its Content-Length), or "".
  std::string Ask(const std::string& request) { return Send(request) ? Answer() : ""; }

  // Whether the server has ended the connection (a read gives its end within 30 s).
  bool Ended() { return ReadSome() <= 0; }

  // The status of the answer to GET `target`, or 0 when there was none; its body in `body`.
  int Get(const std::string& target, std::string* body = nullptr) {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 0;
    const std::string answer = Answer();
    if (body) *body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  // Everything up to and including the next `text`, taken from what was read; "" when the
  // connection ends before `text` comes.
  std::string TakeThrough(std::string_view text) {
    if (!ReadUntil(text)) return "";
    const size_t end = in_.find(text) + text.size();
    std::string taken = in_.substr(0, end);
    in_.erase(0, end);
    return taken;
  }

  // Reads until `text` has come; false when the connection ends first.
  bool ReadUntil(std::string_view text) {
    while (in_.find(text) == std::string::npos) {
      if (ReadSome() <= 0) return false;
    }
    return true;
  }

  // Reads until the server ends the connection, counting the bytes; false when that has not
  // happened within 30 s.
  bool ReadToEnd(size_t& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const size_t before = in_.size();
      const ssize_t n = ReadSome();
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      bytes += in_.size() - before;
      in_.clear();
    }
    return false;
  }

 private:
  ssize_t ReadSome() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) in_.append(buffer, static_cast<size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

inline int StatusOf(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

inline std::string HeadOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

inline std::string BodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Polls `done` for at most 30 s.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pravellix::inspect
