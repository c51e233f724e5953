// The web API through real TLS: the client trusts only the certificate the server wrote out.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <gtest/gtest.h>

#include <optional>

#include "common/tls_cert.h"
#include "server/api_handler.h"
#include "server_harness.h"

namespace pravellix::server::testing {
namespace {
namespace beast = boost::beast;

// When the handshake fails, the response stays as it was constructed, so its fields mean something
// only if handshake_ok is true.
struct HttpsResult {
  bool handshake_ok = false;
  http::response<http::string_body> response;
};

// One request over a fresh TLS connection that verifies the server against `ca_file` and the
// host name "localhost".
net::awaitable<HttpsResult> HttpsRequest(const std::string& address, const std::string& ca_file,
                                         http::request<http::string_body> request) {
  HttpsResult result;
  net::ssl::context tls(net::ssl::context::tls_client);
  // No default certificate paths are loaded, so the roots installed on the machine count for
  // nothing and `ca_file` alone decides.
  tls.load_verify_file(ca_file);
  // An OpenSSL client context does not verify its peer by default; without this line the handshake
  // would succeed with any certificate.
  tls.set_verify_mode(net::ssl::verify_peer);
  // The TCP connection is made first and moved into the stream. `tls` is declared before the
  // stream, so it outlives it.
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(co_await Connect(address)), tls);
  stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
  // The server name travels in the first handshake message, so it has to be set before
  // async_handshake.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  // Set once, this deadline covers handshake, write and read together: 20 seconds for the whole
  // exchange, not for each step.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  // as_tuple hands the error back as a value instead of throwing, so a refused certificate becomes
  // a result that a test can expect.
  auto [hec] =
      co_await stream.async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (hec) co_return result;
  result.handshake_ok = true;
  auto [wec, wn] = co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  EXPECT_FALSE(wec) << wec.message();
  // Bytes read past the end of the response would stay in this buffer. It can be local because the
  // connection carries a single request.
  beast::flat_buffer buffer;
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, result.response, net::as_tuple(net::use_awaitable));
  EXPECT_FALSE(rec) << rec.message();
  co_return result;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own folder and its
// own server.
class WebApiTest : public ::testing::Test {
 protected:
  // Must stay declared before `server`: its path goes into the server's settings, and in this
  // order the folder is destroyed after the server.
  TempDir dir;
  ServerUnderTest server{TestSettings(dir.path())};

  std::string CertFile() const { return dir.path() + "/cert.pem"; }
  std::string PublicPort() const {
    const std::string& a = server.addresses().public_entry;
    return a.substr(a.rfind(':') + 1);
  }
};

struct AuthCase {
  const char* name;
  http::verb method;
  std::string target;
  // nullopt sends no Authorization header at all, which is a different case from a header with an
  // empty key such as "Bearer ".
  std::optional<std::string> authorization;
  std::string body;
  unsigned status;
  std::string expected_body;  // empty: not checked
};

TEST_F(WebApiTest, AnswersByAuthorizationRulesAndOwnership) {
  // Compared byte for byte, closing newline included. The port is the one the public entry really
  // has, so the text is put together at run time.
  std::string demo_json =
      "{\"identifier\":\"demo-identifier\",\"subdomain\":\"demo\",\"hostname\":"
      "\"demo.localhost\",\"port\":" +
      PublicPort() + "}\n";
  // The characters <, > and & must come back as they are, not as escapes, and the hostname and
  // port must come back as sent.
  std::string sent =
      "{\"identifier\":\"long-identifier\",\"subdomain\":\"a<b>&c\",\"hostname\":\"h\",\"port\":7}";
  // The short key is accepted only as Bearer and the long key only as JWT. Project 3, which
  // belongs to another key, gets the same status and body as project 99, so the answer does not
  // reveal that it exists. "demo-kez" differs from the real key in its last letter only. A
  // negative id counts as an unknown project, not as a malformed request.
  const AuthCase cases[] = {
      {"bearer short key", http::verb::get, "/api/projects/1/tunnel", "Bearer demo-key", "", 200, demo_json},
      {"short key as JWT", http::verb::get, "/api/projects/1/tunnel", "JWT demo-key", "", 401,
       kUnauthorizedBody},
      {"long key as JWT", http::verb::get, "/api/projects/2/tunnel", "JWT " + kLongKey, "", 200, ""},
      {"long key as Bearer", http::verb::get, "/api/projects/2/tunnel", "Bearer " + kLongKey, "", 401,
       kUnauthorizedBody},
      {"no header", http::verb::get, "/api/projects/1/tunnel", std::nullopt, "", 401, kUnauthorizedBody},
      {"unknown key", http::verb::get, "/api/projects/1/tunnel", "Bearer demo-kez", "", 401,
       kUnauthorizedBody},
      {"empty key", http::verb::get, "/api/projects/1/tunnel", "Bearer ", "", 401, kUnauthorizedBody},
      {"unknown project", http::verb::get, "/api/projects/99/tunnel", "Bearer demo-key", "", 404,
       kProjectNotFoundBody},
      {"project of another key", http::verb::get, "/api/projects/3/tunnel", "Bearer demo-key", "", 404,
       kProjectNotFoundBody},
      {"negative id", http::verb::get, "/api/projects/-5/tunnel", "Bearer demo-key", "", 404,
       kProjectNotFoundBody},
      {"unknown path", http::verb::get, "/api/projects/1/other", "Bearer demo-key", "", 404,
       kPathNotFoundBody},
      {"put echoes the registration", http::verb::put, "/api/projects/2/tunnel", "JWT " + kLongKey,
       sent + "\n", 200,
       "{\"identifier\":\"long-identifier\",\"subdomain\":\"a<b>&c\",\"hostname\":\"h\",\"port\":7}\n"},
      {"put without key", http::verb::put, "/api/projects/2/tunnel", std::nullopt, sent, 401,
       kUnauthorizedBody},
      {"put of no JSON", http::verb::put, "/api/projects/1/tunnel", "Bearer demo-key", "{not json", 400, ""},
      {"delete", http::verb::delete_, "/api/projects/1/tunnel", "Bearer demo-key", "", 405, ""},
  };
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    for (const auto& c : cases) {
      auto request = MakeRequest(c.method, c.target, "localhost", c.body);
      if (c.authorization) request.set(http::field::authorization, *c.authorization);
      // Each case opens its own connection, so no case depends on what an earlier one left behind.
      HttpsResult result = co_await HttpsRequest(server.addresses().api, CertFile(), request);
      EXPECT_TRUE(result.handshake_ok) << c.name;
      EXPECT_EQ(result.response.result_int(), c.status) << c.name;
      // The rows without an expected body, such as the 400 and the 405, are judged by status
      // alone.
      if (!c.expected_body.empty()) {
        EXPECT_EQ(result.response.body(), c.expected_body) << c.name;
      }
      // Holds for each 401 row, whichever way the key was wrong or missing.
      if (c.status == 401) {
        EXPECT_EQ(result.response[http::field::content_type], "text/plain; charset=utf-8") << c.name;
      }
    }
  });
}

TEST_F(WebApiTest, ClientThatDoesNotTrustTheCertificateIsRefused) {
  // A folder of its own keeps this certificate apart from the server's cert.pem.
  TempDir other_dir;
  // The client gets a well-formed trust file that does not vouch for this server, so the handshake
  // fails on trust and not on an unreadable file.
  auto [other, err] = MakeSelfSignedCertificate(LoopbackCertificateNames());
  ASSERT_FALSE(err);
  std::string other_file = other_dir.path() + "/other.pem";
  FILE* f = fopen(other_file.c_str(), "w");
  // ASSERT leaves the test here, before fputs could be given a null stream.
  ASSERT_NE(f, nullptr);
  fputs(other.certificate_pem.c_str(), f);
  // Closing flushes the text to disk, which has to happen before the client loads the file.
  fclose(f);
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    // Carries no key, and is not sent when the handshake fails: HttpsRequest returns before its
    // write.
    auto request = MakeRequest(http::verb::get, "/api/projects/1/tunnel", "localhost");
    HttpsResult result = co_await HttpsRequest(server.addresses().api, other_file, request);
    EXPECT_FALSE(result.handshake_ok);
  });
}

// Works on its own stream because HttpsRequest opens a new connection for each call and so cannot
// show reuse.
TEST_F(WebApiTest, KeepsTheConnectionForSeveralRequests) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.load_verify_file(CertFile());
    tls.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(co_await Connect(server.addresses().api)),
                                                tls);
    stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
    // One deadline for the handshake and all three exchanges.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    auto [hec] =
        co_await stream.async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(hec) << hec.message();
    // EXPECT records the failure but goes on, and the ASSERT macros contain a plain return, which
    // a coroutine does not allow.
    if (hec) co_return;
    // Lives outside the loop because a read may take in bytes beyond its own response, and those
    // belong to the next read.
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
      auto request = MakeRequest(http::verb::get, "/api/projects/1/tunnel", "localhost");
      request.set(http::field::authorization, "Bearer demo-key");
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
      http::response<http::string_body> response;
      auto [rec, rn] = co_await http::async_read(stream, buffer, response, net::as_tuple(net::use_awaitable));
      // A server that closed the connection after its first answer would show up here in the
      // second round.
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(response.result_int(), 200u);
    }
  });
}

}  // namespace
}  // namespace pravellix::server::testing
