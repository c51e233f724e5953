// A small HTTP/1.1 server on 127.0.0.1 for tests, over TLS (given a TestCertificate) or in the
// clear. It runs its own io_context on its own thread, answers each request with what the test's
// handler returns, keeps connections alive between requests, and records every request it receives
// so that tests can check exactly what a client sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pravellix::testing {

class TestCertificate;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received, names as sent
  std::string body;

  // The value of the first header named `name` (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct CannedResponse {
  unsigned status = 200;
  std::string reason;  // empty: the standard reason phrase of `status`
  HeaderList headers;  // Content-Length is added unless `headers` names one
  std::string body;
  // Never answer: the connection stays open and silent until the client gives up or the server
  // stops. For tests of time limits and cancellation.
  bool never_answer = false;
  // Close the connection after this answer.
  bool close = false;
  // Close the connection after this answer without saying so in it, as a service whose idle time
  // limit ends a kept-alive connection just after an answer does.
  bool quiet_close = false;
};

class TestHttpServer {
 public:
  // Runs on the server's own thread, once per request, in arrival order per connection.
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Serves HTTPS with `cert` (kept alive by the caller for the server's lifetime), or plain HTTP
  // when `cert` is null. Listens on `ip` (127.0.0.1 unless given, or "::1") with a port chosen by
  // the system.
  TestHttpServer(Handler handler, const TestCertificate* cert, const char* ip = "127.0.0.1");
  // Stops accepting, closes every connection and joins the thread.
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>" ("[::1]:<port>" on ::1).
  std::string BaseUrl() const;
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string HostPort() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far (shows whether a client reused one).
  size_t ConnectionCount() const { return connections_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string host_;  // as HostPort writes it
  bool tls_ = false;
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;

  void Record(const RecordedRequest& request);
  friend struct Impl;
};

}  // namespace pravellix::testing
