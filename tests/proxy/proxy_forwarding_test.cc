// The proxy end to end on 127.0.0.1: where requests go, which headers travel, what the log shows,
// and how failures and unclean paths are answered.
#include <gtest/gtest.h>

#include <poll.h>

#include <cctype>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "support/closed_port.h"
#include "proxy_harness.h"
#include "support/scoped_env.h"
#include "support/test_certificate.h"
#include "support/test_http_server.h"

namespace pravellix::proxy::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using pravellix::testing::CannedResponse;
using pravellix::testing::RecordedRequest;
using pravellix::testing::ScopedEnv;
using pravellix::testing::TestCertificate;
using pravellix::testing::TestHttpServer;

// The X-Answer header and the body "hello" let a test tell an answer that came from the target
// from one the proxy made itself, whose error answers have an empty body.
CannedResponse Ok(const RecordedRequest&) {
  return {200, "", {{"X-Answer", "yes"}}, "hello", false, false};
}

// The text of a log entry without its date and time.
std::string EntryText(const std::string& entry) {
  // substr throws when its start lies past the end, so an entry shorter than the prefix gives an
  // empty text and fails the comparison instead.
  return entry.size() >= kPrefixSize ? entry.substr(kPrefixSize) : "";
}

// Every test gets its own harness and a proxy already running, so log entries and their indexes
// start from zero. The order of the members matters: `port_` is initialized through `harness_`,
// and the watchdog, declared first, is destroyed last and so still covers the harness's teardown.
class ProxyTest : public ::testing::Test {
 protected:
  Watchdog watchdog_{std::chrono::seconds(90)};
  ProxyHarness harness_;
  std::uint16_t port_ = harness_.StartProxy();
};

TEST_F(ProxyTest, HeadersReachTheTargetByTheForwardingRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<std::pair<std::string, std::string>> expected;  // value "" means: absent
  } cases[] = {
      {"forwarding headers travel, Host is the forwarded host",
       {},
       {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-For", "127.0.0.1"}, {"Accept-Encoding", "gzip"}}},
      {"a header named by Connection is dropped",
       {{"Connection", "X-Private"}, {"X-Private", "1"}, {"X-Public", "2"}},
       {{"X-Private", ""}, {"Connection", ""}, {"X-Public", "2"}}},
      {"hop-by-hop headers are dropped",
       {{"Keep-Alive", "timeout=5"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Te", "trailers"},
        {"Trailer", "X-T"},
        {"Upgrade", "h2c"},
        {"Proxy-Connection", "keep-alive"}},
       {{"Keep-Alive", ""},
        {"Proxy-Authorization", ""},
        {"Te", ""},
        {"Trailer", ""},
        {"Upgrade", ""},
        {"Proxy-Connection", ""}}},
      {"an earlier X-Forwarded-For is extended",
       {{"X-Forwarded-For", "1.2.3.4"}},
       {{"X-Forwarded-For", "1.2.3.4, 127.0.0.1"}}},
      {"the caller's own Accept-Encoding and User-Agent are kept",
       {{"Accept-Encoding", "br"}, {"User-Agent", "tester/2"}, {"Authorization", "Bearer k"}},
       {{"Accept-Encoding", "br"}, {"User-Agent", "tester/2"}, {"Authorization", "Bearer k"}}},
      {"no default user agent is sent", {}, {{"User-Agent", ""}}},
  };
  // One target serves all the cases, so its list of requests grows, and the last one is the
  // request of the current case.
  TestHttpServer target(Ok, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = ForwardedRequest(http::verb::get, "/path/x?q=1&r=%20", target.HostPort());
    // insert adds a line beside those that ForwardedRequest already set, as a client sending
    // further headers would.
    for (const auto& [name, value] : c.sent) request.insert(name, value);
    auto answer = Fetch(port_, request);
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), "hello");
    EXPECT_EQ(answer["X-Answer"], "yes");
    // The list is kept in a local because `last` refers into it.
    auto received = target.Requests();
    ASSERT_FALSE(received.empty());
    const RecordedRequest& last = received.back();
    EXPECT_EQ(last.target, "/path/x?q=1&r=%20");
    // The target sees the forwarded host with its port as its Host, and X-Forwarded-Host passes
    // through unchanged; both are checked for every case, whatever headers were added.
    EXPECT_EQ(last.Header("Host"), target.HostPort());
    EXPECT_EQ(last.Header("X-Forwarded-Host"), target.HostPort());
    for (const auto& [name, value] : c.expected) {
      if (value.empty()) {
        EXPECT_FALSE(last.HasHeader(name)) << name << ": " << last.Header(name);
      } else {
        EXPECT_EQ(last.Header(name), value) << name;
      }
    }
  }
}

// The target listens on a port of its own, so an answer of 200 proves which of the two sources of
// the port was used.
TEST_F(ProxyTest, PortComesFromTheHostUnlessItHasNone) {
  TestHttpServer target(Ok, nullptr);
  // Host without a port: X-Forwarded-Port decides, and Host carries no port.
  auto request = ForwardedRequest(http::verb::get, "/a", "127.0.0.1");
  request.set("X-Forwarded-Port", std::to_string(target.Port()));
  EXPECT_EQ(Fetch(port_, request).result_int(), 200u);
  ASSERT_EQ(target.RequestCount(), 1u);
  EXPECT_EQ(target.Requests()[0].Header("Host"), "127.0.0.1");

  // Host with a port: X-Forwarded-Port is ignored.
  auto with_port = ForwardedRequest(http::verb::get, "/b", target.HostPort());
  // Had port 1 been used instead of the one in the host, the request would not have reached this
  // target and its count would have stayed at 1.
  with_port.set("X-Forwarded-Port", "1");
  EXPECT_EQ(Fetch(port_, with_port).result_int(), 200u);
  EXPECT_EQ(target.RequestCount(), 2u);
  // Only this machine can reach the proxies.
  EXPECT_TRUE(harness_.Address().rfind("127.0.0.1:", 0) == 0 || harness_.Address().rfind("[::1]:", 0) == 0)
      << harness_.Address();
}

TEST_F(ProxyTest, HttpsTargetsAreVerifiedAgainstTheConfiguredRoots) {
  TestCertificate cert;
  TestHttpServer target(Ok, &cert);
  // The proxy has been running since the fixture was built, so it has to take the trusted roots
  // from the environment later than its start.
  ScopedEnv trust("SSL_CERT_FILE", cert.CertPath());
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  // The same certificate has to pass for a DNS name and for an IP address. The host carries no
  // port here, so X-Forwarded-Port supplies it.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto request = ForwardedRequest(http::verb::get, "/secure", host, "https");
    request.set("X-Forwarded-Port", std::to_string(target.Port()));
    auto answer = Fetch(port_, request);
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), "hello");
  }
  EXPECT_EQ(target.RequestCount(), 2u);

  // Plain HTTP towards the TLS port, and TLS with a certificate nobody trusts, both fail as 502.
  TestCertificate stranger;
  // The roots change after two requests have succeeded. The 502 below therefore needs them to be
  // looked up again: roots kept from the first request would still accept this target.
  ScopedEnv other_trust("SSL_CERT_FILE", stranger.CertPath());
  auto untrusted = ForwardedRequest(http::verb::get, "/secure", target.HostPort(), "https");
  auto answer = Fetch(port_, untrusted);
  EXPECT_EQ(answer.result_int(), 502u);
  EXPECT_EQ(answer.body(), "");
  // Two head entries for the trusted requests, then this request's head and its failure.
  auto entries = harness_.WaitForLogEntries(4);
  ASSERT_EQ(entries.size(), 4u);
  // The entry must begin with the proxy's error prefix and "tls: "; the rest is left open because
  // it is the detail of the failed verification.
  EXPECT_EQ(EntryText(entries[3]).rfind("http: proxy error: tls: ", 0), 0u) << entries[3];
  // Still 2: the handshake failed, so the request and its headers were never sent to the
  // unverified target.
  EXPECT_EQ(target.RequestCount(), 2u);
}

// An https target named by a scoped IPv6 address ("[::1%1]") is held to the address itself: its
// certificate must name ::1, and one made for another name is refused like anywhere else.
TEST_F(ProxyTest, ScopedAddressTargetsAreVerifiedAgainstTheAddress) {
  TestCertificate names_loopback;  // names ::1
  TestCertificate names_another("DNS:elsewhere.example");
  // Each certificate is also made the trusted root in its round, so the name it carries is the
  // only thing that can decide between 200 and 502.
  struct Case {
    const char* name;
    const TestCertificate* cert;
    unsigned status;
  };
  for (const Case& c : {Case{"certificate for ::1", &names_loopback, 200u},
                        Case{"certificate for another name", &names_another, 502u}}) {
    TestHttpServer target(Ok, c.cert, "::1");
    ScopedEnv trust("SSL_CERT_FILE", c.cert->CertPath());
    ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    // A zone may be an interface index or an interface name. Both must be used for connecting yet
    // left out when the address is compared with the certificate.
    for (std::string zone : {"%1", "%lo"}) {
      SCOPED_TRACE(std::string(c.name) + ", zone " + zone);
      auto request =
          ForwardedRequest(http::verb::get, "/secure", "[::1" + zone + "]:" + std::to_string(target.Port()), "https");
      auto answer = Fetch(port_, request);
      EXPECT_EQ(answer.result_int(), c.status);
    }
    // One request per zone makes two when the certificate fits. Otherwise none may arrive, since
    // verification comes before the request is sent.
    EXPECT_EQ(target.RequestCount(), c.status == 200u ? 2u : 0u) << c.name;
  }
}

// The proxy serves a bounded number of connections at once: beyond the bound a connection waits
// in the listener's backlog, unserved and holding no descriptor of the proxy's, until another ends.
TEST(ProxyConnectionBound, AConnectionBeyondTheBoundWaitsUntilAnotherEnds) {
  Watchdog watchdog(std::chrono::seconds(90));
  ProxyHarness harness;
  // The argument is the bound: at most two connections are served at once.
  const std::uint16_t port = harness.StartProxy(2);
  TestHttpServer target(Ok, nullptr);
  net::io_context io;
  // Sending and reading are separate steps so that the third connection can send its request and
  // then be watched while no answer comes; a combined exchange would block there.
  auto exchange_on = [&](tcp::socket& socket) {
    auto request = ForwardedRequest(http::verb::get, "/bounded", target.HostPort());
    request.prepare_payload();
    http::write(socket, request);
  };
  auto answer_on = [&](tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    boost::system::error_code ec;
    http::read(socket, buffer, answer, ec);
    EXPECT_FALSE(ec) << ec.message();
    return answer.result_int();
  };
  // Two kept-alive connections being served hold the two places.
  tcp::socket first = ConnectWithLimits(io, port), second = ConnectWithLimits(io, port);
  // Reading both answers proves that the proxy has accepted and served these connections before
  // the third one is opened. They stay open afterwards, and an idle kept-alive connection still
  // counts against the bound.
  for (tcp::socket* held : {&first, &second}) {
    exchange_on(*held);
    EXPECT_EQ(answer_on(*held), 200u);
  }
  // Connecting and writing succeed although the proxy has not accepted the connection: the kernel
  // completes the handshake and buffers the request. Only the missing answer shows that it waits.
  tcp::socket third = ConnectWithLimits(io, port);
  exchange_on(third);
  pollfd waiting{third.native_handle(), POLLIN, 0};
  // poll returns 0 when the 500 ms pass with nothing to read. An answer, but also a close by the
  // proxy, would make the socket readable and return 1, so the connection must be neither served
  // nor dropped.
  EXPECT_EQ(::poll(&waiting, 1, 500), 0) << "the third connection was served while two were";
  EXPECT_EQ(target.RequestCount(), 2u);
  // Closing one served connection frees its place. The request sent earlier is then answered
  // without being sent again, which proves that the connection was waiting and not lost.
  first.close();
  EXPECT_EQ(answer_on(third), 200u);
  EXPECT_EQ(target.RequestCount(), 3u);
}

TEST_F(ProxyTest, MissingOrUnknownSchemeIs502WithThreeEntriesInOrder) {
  TestHttpServer target(Ok, nullptr);
  struct Case {
    std::optional<std::string> proto;
    std::string error;
  } cases[] = {{std::nullopt, "unsupported protocol scheme \"\""},
               {"ftp", "unsupported protocol scheme \"ftp\""}};
  // The log is shared by both cases, so this is the index of the current case's first entry: 0 for
  // the missing scheme, 3 for "ftp".
  size_t seen = 0;
  for (const auto& c : cases) {
    auto request = ForwardedRequest(http::verb::get, "/x", target.HostPort());
    // ForwardedRequest sets a scheme, so it is taken out first; the case without a scheme then
    // really sends no such header.
    request.erase("X-Forwarded-Proto");
    if (c.proto) request.set("X-Forwarded-Proto", *c.proto);
    request.set(http::field::authorization, "Bearer hidden-value");
    auto answer = Fetch(port_, request);
    EXPECT_EQ(answer.result_int(), 502u);
    EXPECT_EQ(answer.body(), "");
    auto entries = harness_.WaitForLogEntries(seen + 3);
    ASSERT_EQ(entries.size(), seen + 3);
    std::string got_error = EntryText(entries[seen]);
    // The first entry holds the error and, on its next line, a dump of the request. The dump has
    // to mask the credentials just as the head entry of a forwarded request does.
    EXPECT_EQ(got_error.rfind("Got error " + c.error + "\n &{Method:GET ", 0), 0u) << got_error;
    EXPECT_NE(got_error.find("Authorization:[***]"), std::string::npos) << got_error;
    EXPECT_EQ(got_error.find("hidden-value"), std::string::npos);
    EXPECT_EQ(got_error.back(), '\n');
    // The second entry is the prefix and a newline and nothing more, hence a size of kPrefixSize +
    // 1.
    EXPECT_EQ(entries[seen + 1].size(), kPrefixSize + 1) << "an entry with only the prefix";
    EXPECT_EQ(EntryText(entries[seen + 2]), "http: proxy error: " + c.error + "\n");
    seen += 3;
  }
  // The scheme is refused before any connection is made, although the host and port name a live
  // target.
  EXPECT_EQ(target.RequestCount(), 0u);
}

TEST_F(ProxyTest, UnreachableTargetIs502AndTheConnectionServesOn) {
  pravellix::testing::ClosedPort closed;
  const std::uint16_t closed_port = closed.Port();
  TestHttpServer target(Ok, nullptr);
  net::io_context io;
  tcp::socket socket = ConnectWithLimits(io, port_);
  // Both requests use one socket: the first goes to a closed port, the second to a live target. An
  // unreachable target must not cost the caller its connection.
  for (const std::string& host_port : {"127.0.0.1:" + std::to_string(closed_port), target.HostPort()}) {
    auto request = ForwardedRequest(http::verb::get, "/", host_port);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    // This overload of read throws on an error, so a proxy that closed the connection after its
    // 502 would fail the test here.
    http::read(socket, buffer, answer);
    EXPECT_EQ(answer.result_int(), host_port == target.HostPort() ? 200u : 502u);
  }
  auto entries = harness_.LogEntries();
  // The entries are the head of the first request, its failure, and the head of the second
  // request, so the failure has index 1.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(EntryText(entries[1]), "http: proxy error: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
                                       ": Connection refused\n");
}

TEST_F(ProxyTest, HeadEntryShowsTheOutgoingRequestWithSecretsMasked) {
  TestHttpServer target(Ok, nullptr);
  auto request = ForwardedRequest(http::verb::get, "/log?me=1", target.HostPort());
  request.set(http::field::authorization, "Bearer top-secret-1");
  request.set(http::field::cookie, "sid=top-secret-2");
  request.set(http::field::proxy_authorization, "Basic top-secret-3");
  EXPECT_EQ(Fetch(port_, request).result_int(), 200u);
  auto entries = harness_.LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The entry is not a copy of what the target receives. It shows a default User-Agent that is not
  // sent, it still lists Proxy-Authorization, which is dropped before forwarding, and it lacks the
  // X-Forwarded-For line the proxy adds. A change to the forwarded headers therefore need not
  // change this text, and the reverse.
  EXPECT_EQ(EntryText(entries[0]),
            "GET /log?me=1 HTTP/1.1\r\nHost: " + target.HostPort() +
                "\r\nUser-Agent: pravellix-proxy/1.0\r\nAuthorization: ***\r\nCookie: ***\r\n"
                "Proxy-Authorization: ***\r\nX-Forwarded-Host: " +
                target.HostPort() + "\r\nX-Forwarded-Proto: http\r\nAccept-Encoding: gzip\r\n\r\n");
  // The target still gets the credentials meant for it.
  EXPECT_EQ(target.Requests()[0].Header("Authorization"), "Bearer top-secret-1");
  EXPECT_EQ(target.Requests()[0].Header("Cookie"), "sid=top-secret-2");
}

// The redirect is the proxy's own answer, given before any target is contacted and before a head
// entry is written, so both the target's count and the log stay empty.
TEST_F(ProxyTest, UncleanPathsAreRedirectedNotForwarded) {
  TestHttpServer target(Ok, nullptr);
  struct Case {
    const char* target;
    // The location is the cleaned path with the query kept: "/a/../b?x=1" becomes "/b?x=1".
    const char* location;
  } cases[] = {{"//a", "/a"}, {"/a/../b?x=1", "/b?x=1"}, {"/./c/", "/c/"}, {"/d/..", "/"}};
  for (const auto& c : cases) {
    auto answer = Fetch(port_, ForwardedRequest(http::verb::get, c.target, target.HostPort()));
    EXPECT_EQ(answer.result_int(), 301u) << c.target;
    EXPECT_EQ(answer[http::field::location], c.location) << c.target;
  }
  EXPECT_EQ(target.RequestCount(), 0u);
  EXPECT_TRUE(harness_.LogEntries().empty());
}

TEST_F(ProxyTest, GzipIsDecodedOnlyWhenTheProxyAskedForIt) {
  const std::string text(5000, 'z');
  const std::string packed = Gzip(text);
  TestHttpServer target(
      [&](const RecordedRequest&) {
        // The target answers in gzip whether or not it was asked to, so differences between the
        // cases below come from the proxy alone.
        return CannedResponse{200,    "",    {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}},
                              packed, false, false};
      },
      nullptr);

  auto asked = Fetch(port_, ForwardedRequest(http::verb::get, "/g", target.HostPort()));
  EXPECT_EQ(asked.body(), text);
  // Once the body is decoded, the header has to go as well, or the caller would try to unpack
  // plain text.
  EXPECT_EQ(asked.count(http::field::content_encoding), 0u);
  EXPECT_EQ(asked[http::field::content_type], "text/plain");
  EXPECT_EQ(target.Requests().back().Header("Accept-Encoding"), "gzip");

  // In these cases the proxy does not ask for gzip itself, so it must pass the encoded answer on
  // as it is. A caller that sent Accept-Encoding expects the encoding, a range counts the bytes of
  // the body as the target stores it, and an answer to HEAD has no body to decode.
  struct Case {
    const char* name;
    http::verb method;
    std::pair<std::string, std::string> header;
  } untouched[] = {
      {"caller's own Accept-Encoding", http::verb::get, {"Accept-Encoding", "gzip"}},
      {"Range", http::verb::get, {"Range", "bytes=0-"}},
      {"HEAD", http::verb::head, {"X-None", "1"}},
  };
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.name);
    auto request = ForwardedRequest(c.method, "/g", target.HostPort());
    request.set(c.header.first, c.header.second);
    auto answer = Fetch(port_, request);
    EXPECT_EQ(answer[http::field::content_encoding], "gzip");
    // The length is that of the packed body. A HEAD answer must report it too, though no body
    // follows.
    EXPECT_EQ(answer[http::field::content_length], std::to_string(packed.size()));
    if (c.method != http::verb::head) {
      EXPECT_EQ(answer.body(), packed);
    }
    const RecordedRequest seen = target.Requests().back();
    // With Range or HEAD the proxy must not add an Accept-Encoding of its own; in the first case
    // the header is the caller's and travels on.
    if (c.header.first != "Accept-Encoding") {
      EXPECT_FALSE(seen.HasHeader("Accept-Encoding"));
    }
  }
}

TEST_F(ProxyTest, CorruptGzipEndsTheAnswerIncomplete) {
  TestHttpServer target(
      [](const RecordedRequest&) {
        return CannedResponse{200, "", {{"Content-Encoding", "gzip"}}, "not gzip at all", false, false};
      },
      nullptr);
  std::string raw = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-Host: " + target.HostPort() +
                                           "\r\nX-Forwarded-Proto: http\r\n\r\n");
  // The status line is already on its way when decoding fails, so the proxy can no longer turn the
  // answer into a 502. Leaving out the final chunk is the way left to show that the body is
  // incomplete.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos)
      << "no closing chunk: the client must see a failure";
}

TEST_F(ProxyTest, TwoProxiesInOneProcessBothForward) {
  // The fixture has already started one proxy. The second comes from the same harness and must
  // listen on its own port without disturbing the first.
  std::uint16_t second = harness_.StartProxy();
  EXPECT_NE(second, port_);
  TestHttpServer target(Ok, nullptr);
  for (std::uint16_t port : {port_, second}) {
    EXPECT_EQ(Fetch(port, ForwardedRequest(http::verb::get, "/", target.HostPort())).body(), "hello");
  }
  EXPECT_EQ(target.RequestCount(), 2u);
}

TEST_F(ProxyTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    // Three heads are refused with 400: no valid request line, a length that is no number, and the
    // target "*", which has no path to forward. The two with 431 differ in kind: one head is 2 MiB
    // long, while the other is far smaller but has a single field of 70000 bytes, so a long field
    // is refused even in a modest head.
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET / HTTP/1.1\r\nX-Long-Field: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(port_, c.bytes);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 80);
    // After a head that could not be read, the start of the next request is unknown, so the
    // connection cannot be kept and the answer has to say so.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace pravellix::proxy::testing

namespace pravellix::proxy::testing {
namespace {

// The head is valid and names a target, and the body "abc" is complete; only the trailer after the
// last chunk is too long. The failure thus comes while the request is being forwarded, and the
// answer is 502, not the 431 that an oversized head gets.
TEST_F(ProxyTest, OversizedTrailerFailsTheRequestNotTheProxy) {
  TestHttpServer target(Ok, nullptr);
  std::string answer =
      RawExchange(port_, "POST /t HTTP/1.1\r\nHost: x\r\nX-Forwarded-Host: " + target.HostPort() +
                             "\r\nX-Forwarded-Proto: http\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n0\r\nX-Huge: " +
                             std::string(70000, 't') + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer.substr(0, 80);
  // A later ordinary request shows that the failure stayed with the one request.
  EXPECT_EQ(Fetch(port_, ForwardedRequest(http::verb::get, "/after", target.HostPort())).body(), "hello");
}

}  // namespace
}  // namespace pravellix::proxy::testing

namespace pravellix::proxy::testing {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, and char may be signed, so each byte is converted to
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What the target answers decides what reaches the caller: hop-by-hop headers of the answer stay
// behind, interim answers pass on ahead of the final one, and a protocol switch nobody asked for
// is refused.
TEST_F(ProxyTest, AnswersReachTheCallerByTheForwardingRules) {
  // The answers are written raw, so a case can hold what a well-behaved server library would not
  // send, such as an unrequested 101. The interim case expects 103 as the first line and finds the
  // final status among the later ones.
  struct Case {
    const char* name;
    std::string answer;                // what the target writes, raw
    std::string status_line;           // the first line the caller gets
    std::vector<std::string> present;  // lines the caller's answer holds (lower case)
    std::vector<std::string> absent;   // header names it must not hold (lower case)
    std::string log;                   // an entry the proxy writes, if any
  } cases[] = {
      {"hop-by-hop headers of the answer are dropped",
       "HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Authenticate: Basic\r\nProxy-Connection: keep-alive\r\nTe: trailers\r\nUpgrade: h2c\r\n"
       "X-Public: p\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\n",
       {"\r\nx-public: p\r\n"},
       {"x-secret", "keep-alive", "proxy-authenticate", "proxy-connection", "te", "upgrade"},
       ""},
      {"an interim answer passes on before the final one",
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 103 Early Hints\r\n",
       {"\r\nlink: </style.css>; rel=preload\r\n", "\r\nhttp/1.1 200 ok\r\n"},
       {},
       ""},
      {"a protocol switch to a request without Upgrade is refused",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n",
       {},
       {"upgrade"},
       "http: proxy error: unexpected 101 answer to a request without Upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty method means that no request could be read, and then nothing is written. The target
    // lives for one round only, so the case it holds by reference outlasts it.
    ScriptedTarget target([&c](tcp::socket& connection) {
      if (ReadRequest(connection).method_string().empty()) return;
      WriteRaw(connection, c.answer);
    });
    // Entries pile up over the cases; the count taken here limits the search below to those of the
    // current case.
    const size_t entries_before = harness_.LogEntries().size();
    std::string answer = RawExchange(
        port_, "GET /a HTTP/1.1\r\nHost: public.example\r\nX-Forwarded-Host: " + target.HostPort() +
                   "\r\nX-Forwarded-Proto: http\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    const std::string lower = Lower(answer);
    for (const std::string& line : c.present)
      EXPECT_NE(lower.find(line), std::string::npos) << line << "\n" << answer;
    for (const std::string& name : c.absent) {
      // The name is matched from the line break to the colon, so "te" finds a Te header but not
      // the same letters inside another name or a value.
      EXPECT_EQ(lower.find("\r\n" + name + ":"), std::string::npos) << name << "\n" << answer;
    }
    if (!c.log.empty()) {
      // Two entries are expected, the head of the request and the error. The search accepts the
      // error at either place, so their order is not fixed here.
      auto entries = harness_.WaitForLogEntries(entries_before + 2);
      bool logged = false;
      for (size_t i = entries_before; i < entries.size(); ++i)
        logged |= EntryText(entries[i]) == c.log + "\n";
      EXPECT_TRUE(logged) << c.log;
    }
  }
}

// Without "X-Forwarded-Host" there is no target: the request goes nowhere and is answered 502.
TEST_F(ProxyTest, RequestWithoutForwardedHostIs502) {
  TestHttpServer target(Ok, nullptr);
  auto request = ForwardedRequest(http::verb::get, "/nowhere", target.HostPort());
  request.erase("X-Forwarded-Host");
  // The port of a live target is given on purpose: a port alone must not make the proxy pick a
  // host of its own, which the count of 0 below confirms.
  request.set("X-Forwarded-Port", std::to_string(target.Port()));
  auto answer = Fetch(port_, request);
  EXPECT_EQ(answer.result_int(), 502u);
  EXPECT_EQ(answer.body(), "");
  EXPECT_EQ(target.RequestCount(), 0u);
  auto entries = harness_.WaitForLogEntries(1);
  bool logged = false;
  for (const auto& entry : entries)
    logged |= EntryText(entry) == "http: proxy error: http: no Host in request URL\n";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pravellix::proxy::testing
