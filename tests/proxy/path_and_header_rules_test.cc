// Pure rules of the proxy: clean paths, request targets, hop-by-hop headers, the forwarded-for
// chain and the target the forwarding headers name.
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "proxy/clean_path.h"
#include "proxy/director.h"
#include "proxy/header_rules.h"

namespace pravellix::proxy {
namespace {

namespace http = boost::beast::http;

TEST(CleanPath, FoldsSlashesAndDotSegments) {
  struct Case {
    // Dot segments resolve without leaving a trailing slash ("/a/b/.." gives "/a"), while a slash
    // that ends the input stays ("/a//b/" gives "/a/b/"). ".." at the root has nothing to remove,
    // "..a" is an ordinary name, and "%2e" is not decoded, so it is not a dot.
    const char* path;
    const char* clean;
  } cases[] = {
      {"/", "/"},           {"", "/"},
      {"/a/b", "/a/b"},     {"//a", "/a"},
      {"/a//b/", "/a/b/"},  {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../..", "/"},
      {"/a/b/..", "/a"},    {"/a/.", "/a"},
      {"/a/b/", "/a/b/"},   {"a/b", "/a/b"},
      {"/..a/b", "/..a/b"}, {"/%2e%2e/", "/%2e%2e/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
}

TEST(SplitRequestTarget, OriginAndAbsoluteForms) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/p?q=1", true, "/p", "q=1"},           {"/p", true, "/p", ""},
      {"http://h:1/x/y?z", true, "/x/y", "z"}, {"HTTPS://h", true, "/", ""},
      {"http://h?a", true, "/", "a"},          {"*", false, "", ""},
      {"example.com:443", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    ASSERT_EQ(SplitRequestTarget(c.target, path, query), c.ok) << c.target;
    // A rejected target says nothing about `path` and `query`, so they are compared for accepted
    // ones only.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(HopByHop, RemovesFixedListAndHeadersNamedByConnection) {
  http::fields fields;
  fields.insert("Connection", "keep-alive, X-Private");
  // insert adds a second Connection line instead of replacing the first. Both lines must be read,
  // with blanks trimmed and names matched without regard to case, or X-Second would survive.
  fields.insert("Connection", " x-second ");
  fields.insert("X-Private", "1");
  fields.insert("X-Second", "2");
  for (const char* name : {"Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    fields.insert(name, "x");
  }
  fields.insert("X-Kept", "3");
  RemoveHopByHopHeaders(fields);
  std::vector<std::string> left;
  for (const auto& f : fields) left.emplace_back(f.name_string());
  EXPECT_EQ(left, std::vector<std::string>{"X-Kept"});
}

TEST(UpgradeProtocol, NeedsTokenAndProtocol) {
  http::fields plain;
  EXPECT_FALSE(UpgradeProtocol(plain));
  http::fields ws;
  ws.insert("Connection", "keep-alive, Upgrade");
  ws.insert("Upgrade", "websocket");
  EXPECT_EQ(UpgradeProtocol(ws).value_or(""), "websocket");
  // An Upgrade header alone is no request to switch: Connection must also hold the "Upgrade"
  // token, as it does in `ws` beside "keep-alive".
  http::fields no_token;
  no_token.insert("Upgrade", "websocket");
  EXPECT_FALSE(UpgradeProtocol(no_token));
}

TEST(ForwardedFor, JoinsEarlierLinesAndAppendsPeer) {
  http::fields none;
  AppendForwardedFor(none, "127.0.0.1");
  EXPECT_EQ(none["X-Forwarded-For"], "127.0.0.1");
  http::fields two;
  two.insert("X-Forwarded-For", "1.2.3.4");
  // Field names compare without regard to case, so this is a second line of the same header. The
  // two are joined in order, the peer goes last, and a single line remains.
  two.insert("x-forwarded-for", "5.6.7.8, 9.9.9.9");
  AppendForwardedFor(two, "127.0.0.1");
  EXPECT_EQ(std::distance(two.begin(), two.end()), 1);
  EXPECT_EQ(two["X-Forwarded-For"], "1.2.3.4, 5.6.7.8, 9.9.9.9, 127.0.0.1");
}

TEST(DirectTarget, HostPortAndScheme) {
  struct Case {
    // A port in the host wins, so 8443 stays and 9999 is ignored. Without one, X-Forwarded-Port is
    // appended. With neither, the result ends in a bare colon ("example.com:"), a form that
    // SplitHostPort completes with the default port of the scheme.
    const char* host;
    const char* port;
    const char* proto;
    const char* host_port;
  } cases[] = {
      {"192.0.2.10:8443", "9999", "https", "192.0.2.10:8443"},
      {"192.0.2.10", "8080", "http", "192.0.2.10:8080"},
      {"example.com", "", "http", "example.com:"},
      {"[::1]:81", "", "http", "[::1]:81"},
  };
  for (const auto& c : cases) {
    http::fields fields;
    fields.insert("X-Forwarded-Host", c.host);
    if (*c.port) fields.insert("X-Forwarded-Port", c.port);
    fields.insert("X-Forwarded-Proto", c.proto);
    ProxyTarget target = DirectTarget(fields);
    EXPECT_EQ(target.host_port, c.host_port);
    // The Host header keeps the forwarded host as received: a port taken from X-Forwarded-Port
    // goes into host_port only.
    EXPECT_EQ(target.host_header, c.host);
    EXPECT_EQ(target.scheme, c.proto);
  }
}

TEST(SplitHostPort, DefaultsAndRejections) {
  struct Case {
    // An empty port after the colon takes the scheme's default, 80 or 443, and brackets are
    // removed from an IPv6 host. Rejected are a service name as port, a number above 65535, an
    // IPv6 address without brackets and a host with no colon at all.
    const char* host_port;
    const char* scheme;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"a:1", "http", true, "a", "1"},   {"a:", "http", true, "a", "80"},
      {"a:", "https", true, "a", "443"}, {"[::1]:8", "http", true, "::1", "8"},
      {"a:http", "http", false, "", ""}, {"a:70000", "http", false, "", ""},
      {"::1", "http", false, "", ""},    {"a", "http", false, "", ""},
  };
  for (const auto& c : cases) {
    auto [address, err] = SplitHostPort(c.host_port, c.scheme);
    ASSERT_EQ(!err, c.ok) << c.host_port;
    if (!c.ok) continue;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(OutgoingHead, OrderDefaultsAndMasking) {
  http::request_header<> head;
  head.method(http::verb::post);
  head.target("/submit?x=1");
  head.insert("Host", "t.example");
  // The headers go in unsorted and partly in lower case, to show that the output has its own order
  // and spelling: Host and User-Agent first, the rest by name, "cookie" written as "Cookie", and
  // Accept-Encoding at the end although the head has none.
  head.insert("cookie", "session=secret");
  head.insert("Authorization", "Bearer secret");
  head.insert("X-B", "2");
  head.insert("Content-Length", "5");
  head.insert("A-First", "1");
  ProxyTarget target{"http", "t.example", "t.example:80"};
  auto [text, err] = FormatOutgoingHead(head, target, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(text,
            "POST /submit?x=1 HTTP/1.1\r\nHost: t.example\r\nUser-Agent: " + std::string(kDefaultUserAgent) +
                "\r\nA-First: 1\r\nAuthorization: ***\r\nContent-Length: 5\r\nCookie: ***\r\nX-B: 2\r\n"
                "Accept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  ProxyTarget no_scheme{"", "t.example", "t.example:80"};
  auto [empty, scheme_err] = FormatOutgoingHead(head, no_scheme, false);
  EXPECT_EQ(scheme_err.Text(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(empty, "");
  // The record can still be written for a target whose scheme was refused, and it masks
  // credentials too, so the failure can be logged without exposing them.
  std::string record = FormatRequestRecord(head, no_scheme, "127.0.0.1:5");
  EXPECT_NE(record.find("Method:POST"), std::string::npos);
  EXPECT_NE(record.find("Authorization:[***]"), std::string::npos);
  EXPECT_EQ(record.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace pravellix::proxy
