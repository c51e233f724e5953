// The tunnel over TLS with the real executables: pravellix-server --tunnel-tls and a client told
// PRAVELLIX_TUNNEL_HOST=tls://HOST:PORT, with certificates made at test time. Also where the
// account key may come from (PRAVELLIX_API_KEY) and where it must never show.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/tls_cert.h"
#include "e2e_support.h"
#include "local_service.h"
#include "support/child_process.h"
#include "support/public_fetch.h"
#include "support/reference_service.h"
#include "support/test_certificate.h"
#include "support/tls_probe_server.h"

namespace pravellix {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EndpointOf;
using testing::FetchPublic;
using testing::LocalService;
using testing::PatternBytes;
using testing::PublicAnswer;
using testing::ReferenceService;

using testing::kApiKey;
using testing::kClient;
using testing::kServer;

using testing::WaitUntil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A certificate and key made now for `names`, written as PEM files into `dir`.
struct CertFiles {
  std::string cert, key;
};
CertFiles MakeCertFiles(const std::filesystem::path& dir, const std::string& stem,
                        const std::vector<std::string>& names) {
  auto [made, err] = MakeSelfSignedCertificate(names);
  EXPECT_FALSE(err) << err.Text();
  CertFiles files{(dir / (stem + "-cert.pem")).string(), (dir / (stem + "-key.pem")).string()};
  std::ofstream(files.cert, std::ios::binary) << made.certificate_pem;
  std::ofstream(files.key, std::ios::binary) << made.private_key_pem;
  return files;
}

// A reference service whose tunnel listener speaks TLS with a certificate made for the loopback
// names, trusted by the client through SSL_CERT_FILE.
class TlsTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestFolder("pravellix-tls-e2e");
    service_cert_ = MakeCertFiles(dir_, "service", {"localhost", "127.0.0.1", "::1"});
    trust_ = service_cert_.cert;
    service_.extra_args = {"--tunnel-tls", "--cert", service_cert_.cert, "--key", service_cert_.key};
    ASSERT_TRUE(StartService(service_)) << service_.process->Err();
  }
  void TearDown() override {
    for (const ChildProcess* process : {client_.get(), service_.process.get()}) ExpectKeyNeverShown(process);
    client_.reset();
    service_.process.reset();
    std::filesystem::remove_all(dir_);
  }

  bool StartService(ReferenceService& service, const std::string& api = "127.0.0.1:0",
                    const std::string& tunnel = "127.0.0.1:0", const std::string& pub = "127.0.0.1:0") {
    return service.Start(kServer, (dir_ / "unused-cert-out.pem").string(), "http://" + local_.Address(), api,
                         tunnel, pub);
  }

  static void ExpectKeyNeverShown(const ChildProcess* process) {
    if (process == nullptr) return;
    EXPECT_EQ(process->Out().find(kApiKey), std::string::npos) << process->Out();
    EXPECT_EQ(process->Err().find(kApiKey), std::string::npos) << process->Err();
  }

  // The service's tunnel address as the client is to dial it: "tls://" + host + ":" + port.
  std::string TunnelSetting(const std::string& host = "127.0.0.1") const {
    return "tls://" + host + service_.tunnel.substr(service_.tunnel.rfind(':'));
  }

  // Starts `pravellix [argv...] tunnel LOCAL` against the service, over TLS to `tunnel_setting`.
  void LaunchClient(const std::string& tunnel_setting,
                    std::vector<std::string> options = {"-api-key", kApiKey},
                    std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& word :
         {std::string("-project"), std::string("1"), std::string("tunnel"), local_.Address()})
      argv.push_back(word);
    env.insert(env.end(), {"PRAVELLIX_API_HOST=" + service_.api, "PRAVELLIX_TUNNEL_HOST=" + tunnel_setting,
                           "SSL_CERT_FILE=" + trust_});
    client_ = std::make_unique<ChildProcess>(argv, env);
  }

  void StartConnectedClient() {
    LaunchClient(TunnelSetting());
    ASSERT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s))
        << "stdout:\n"
        << client_->Out() << "\nstderr:\n"
        << client_->Err();
  }

  PublicAnswer Fetch(http::verb method, const std::string& target) {
    PublicAnswer answer = FetchPublic(service_.public_entry, service_.PublicHost(), method, target);
    EXPECT_FALSE(answer.error) << answer.error.message();
    return answer;
  }

  std::filesystem::path dir_;
  CertFiles service_cert_;
  std::string trust_;  // SSL_CERT_FILE of the client; empty: none (the system's roots, or SSL_CERT_DIR)
  LocalService local_;
  ReferenceService service_;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(TlsTunnel, RequestAndLargeDownloadArriveIntact) {
  ASSERT_NO_FATAL_FAILURE(StartConnectedClient());
  // The CONNECT request went inside TLS, to the resolved address.
  EXPECT_NE(client_->Err().find("CONNECT to \"https://" + service_.tunnel + "/_controlPath/\""),
            std::string::npos)
      << client_->Err();
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");
  const size_t big = 64u << 20;
  auto download = Fetch(http::verb::get, "/bytes/" + std::to_string(big));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body.size(), big);
  EXPECT_TRUE(download.body == PatternBytes(big));
}

TEST_F(TlsTunnel, HostNameIsVerifiedAndSentAsServerName) {
  // "localhost" is one of the certificate's names: the client sends it as server name and accepts.
  LaunchClient(TunnelSetting("localhost"));
  ASSERT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << client_->Err();
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");

  // What the client indicated, as a server records it: the host name it dialled, and no name at
  // all for an address (server name indication carries names only).
  testing::TestCertificate probe_cert(testing::TestCertificateOptions{.common_name = "tls-probe"});
  trust_ = (dir_ / "bundle.pem").string();
  std::ofstream(trust_, std::ios::binary) << ReadFile(service_cert_.cert) << probe_cert.CertPem();
  struct Case {
    std::string dial_host;
    bool name_indicated;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(c.dial_host);
    testing::TlsProbeServer probe(probe_cert);  // one per client: it sees that client alone
    LaunchClient("tls://" + c.dial_host + ":" + std::to_string(probe.Port()));
    ASSERT_TRUE(probe.WaitForHandshakes(1, 60s)) << client_->Err();
    const testing::TlsHandshakeRecord handshake = probe.Handshakes()[0];
    EXPECT_EQ(handshake.name_indicated, c.name_indicated);
    EXPECT_EQ(handshake.server_name, c.name_indicated ? c.dial_host : "");
    EXPECT_TRUE(handshake.completed) << "the client refused the probe's certificate:\n" << client_->Err();
    ExpectKeyNeverShown(client_.get());
  }
}

// A server that speaks nothing newer than TLS 1.1 is refused in the handshake, before any byte of
// the tunnel passes, although the client trusts its certificate; the client goes on trying. (The
// server uses key transport by RSA, which needs no signature, so only the protocol's version is
// left to refuse it by.)
TEST_F(TlsTunnel, ServerOfferingOnlyTls11IsRefused) {
  testing::TestCertificate old_cert(testing::TestCertificateOptions{.common_name = "tls11-probe", .rsa = true});
  testing::TlsProbeServer old_server(
      old_cert, testing::TlsProbeOptions{.max_version = TLS1_1_VERSION, .ciphers = "AES256-SHA:@SECLEVEL=0"});
  trust_ = (dir_ / "bundle.pem").string();
  std::ofstream(trust_, std::ios::binary) << ReadFile(service_cert_.cert) << old_cert.CertPem();
  LaunchClient("tls://127.0.0.1:" + std::to_string(old_server.Port()));
  // The version is refused by the server's alert (the client offers nothing older than TLS 1.2),
  // or by the client itself when a server answers with an older one.
  const std::string error = "client connect error: tls handshake with " + old_server.Address() + " failed: ";
  auto refusals = [&] {
    const std::string err = client_->Err();
    return Count(err, error + "tlsv1 alert protocol version\n") + Count(err, error + "unsupported protocol\n");
  };
  ASSERT_TRUE(WaitUntil([&] { return refusals() >= 2; }, 60s)) << "expected twice: " << error << "\n"
                                                              << client_->Err();
  for (const auto& handshake : old_server.Handshakes()) {
    EXPECT_FALSE(handshake.completed) << "a handshake completed with " << handshake.version;
  }
  EXPECT_EQ(client_->Wait(0ms), -1) << "the client gave up";
}

// A directory of certificates named by their subject's hash, as OpenSSL looks them up, trusted
// through SSL_CERT_DIR alone: the web API's lookup and the tunnel's handshake both accept the
// service by it. The same directory without the certificate trusts nothing of the service.
TEST_F(TlsTunnel, TrustFromAHashedCertificateDirectoryAlone) {
  auto hashed_directory = [&](const std::string& name, bool with_certificate) {
    const std::filesystem::path dir = dir_ / name;
    std::filesystem::create_directories(dir);
    if (with_certificate) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(service_cert_.cert.c_str(), "r"), BIO_free);
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
      EXPECT_TRUE(cert != nullptr);
      if (cert) {
        int ok = 0;
        const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &ok);
        EXPECT_EQ(ok, 1);
        std::filesystem::create_symlink(service_cert_.cert, dir / fmt::format("{:08x}.0", hash));
      }
    }
    return dir.string();
  };
  trust_ = "";  // no SSL_CERT_FILE

  LaunchClient(TunnelSetting(), {"-api-key", kApiKey}, {"SSL_CERT_DIR=" + hashed_directory("empty", false)});
  EXPECT_EQ(client_->Wait(60s), 1) << "the service was trusted without its certificate\n" << client_->Err();

  LaunchClient(TunnelSetting(), {"-api-key", kApiKey}, {"SSL_CERT_DIR=" + hashed_directory("trusted", true)});
  ASSERT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << client_->Err();
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");
}

TEST_F(TlsTunnel, WebSocketEcho) {
  ASSERT_NO_FATAL_FAILURE(StartConnectedClient());
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(30s);
  beast::get_lowest_layer(ws).connect(EndpointOf(service_.public_entry));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.handshake(service_.PublicHost(), "/ws");
  for (const std::string& message : {std::string("first"), std::string(100000, 'w')}) {
    ws.write(net::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
  }
  ws.close(websocket::close_code::normal);
}

TEST_F(TlsTunnel, ReconnectsAfterTheServiceRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartConnectedClient());
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");
  const std::string api = service_.api, tunnel = service_.tunnel, pub = service_.public_entry;
  service_.process->Signal(SIGTERM);
  service_.process->Wait(20s);
  ASSERT_TRUE(client_->WaitForOutLine("ClientConnected->ClientDisconnected", 30s)) << client_->Out();
  ExpectKeyNeverShown(service_.process.get());
  // The same ports and certificate again; a port still held for a moment is tried again.
  bool restarted = false;
  for (int attempt = 0; attempt < 50 && !restarted; ++attempt) {
    restarted = StartService(service_, api, tunnel, pub);
    if (!restarted && service_.process->Err().find("in use") == std::string::npos) break;
    if (!restarted) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(restarted) << service_.process->Err();
  ASSERT_TRUE(WaitUntil([&] { return Count(client_->Out(), "ClientConnecting->ClientConnected") >= 2; }, 60s))
      << client_->Out() << client_->Err();
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");
}

// A tunnel server the client must not trust: the handshake fails with its cause, the attempt
// ends, and the client tries again on its back-off schedule, never connecting. A second reference
// service plays that server; the web API stays the trusted one.
struct RefusalCase {
  std::string name;
  std::vector<std::string> impostor_names;  // what the impostor's certificate names
  bool trusted;                             // the client trusts the impostor's certificate
  std::string dial_host;                    // the host of tls://HOST:PORT
  std::string cause;                        // after "tls handshake with ADDR failed: "
  std::string impostor_listen = "127.0.0.1:0";  // the impostor's tunnel listener
  std::string shown_host;  // the host as the error names it (with the port); empty: the impostor's address
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class TlsRefusal : public TlsTunnel, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusal, HandshakeFailsWithItsCauseAndIsRetried) {
  const RefusalCase& c = GetParam();
  CertFiles impostor_cert = MakeCertFiles(dir_, "impostor", c.impostor_names);
  if (c.trusted) {
    // Both certificates in one bundle: the web API's and the impostor's.
    trust_ = (dir_ / "bundle.pem").string();
    std::ofstream(trust_, std::ios::binary) << ReadFile(service_cert_.cert) << ReadFile(impostor_cert.cert);
  }
  ReferenceService impostor;
  impostor.extra_args = {"--tunnel-tls", "--cert", impostor_cert.cert, "--key", impostor_cert.key};
  ASSERT_TRUE(StartService(impostor, "127.0.0.1:0", c.impostor_listen)) << impostor.process->Err();
  const std::string port = impostor.tunnel.substr(impostor.tunnel.rfind(':'));
  LaunchClient("tls://" + c.dial_host + port);

  const std::string shown = c.shown_host.empty() ? impostor.tunnel : c.shown_host + port;
  const std::string error = "client connect error: tls handshake with " + shown + " failed: " + c.cause;
  ASSERT_TRUE(WaitUntil([&] { return Count(client_->Err(), error) >= 2; }, 60s))
      << "expected twice: " << error << "\n"
      << client_->Err();
  EXPECT_EQ(client_->Out().find("ClientConnected"), std::string::npos) << client_->Out();
  EXPECT_EQ(impostor.process->Err().find("connected from"), std::string::npos) << impostor.process->Err();
  EXPECT_EQ(client_->Wait(0ms), -1) << "the client gave up";
  ExpectKeyNeverShown(impostor.process.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefusal,
                         ::testing::Values(RefusalCase{"UntrustedCertificate",
                                                       {"localhost", "127.0.0.1"},
                                                       false,
                                                       "127.0.0.1",
                                                       "certificate verify failed (self-signed certificate)"},
                                           RefusalCase{"WrongHostName",
                                                       {"tunnel.example", "127.0.0.1"},
                                                       true,
                                                       "localhost",
                                                       "certificate verify failed (hostname mismatch)"},
                                           // (Each trusted certificate needs a subject of its own: the trust
                                           // store finds issuers by subject name.)
                                           RefusalCase{"WrongAddress",
                                                       {"tunnel.example"},
                                                       true,
                                                       "127.0.0.1",
                                                       "certificate verify failed (IP address mismatch)"},
                                           // An address's zone says which interface reaches it; the
                                           // certificate must still name the address.
                                           RefusalCase{"WrongScopedAddress",
                                                       {"tunnel.example"},
                                                       true,
                                                       "[::1%1]",
                                                       "certificate verify failed (IP address mismatch)",
                                                       "[::1]:0",
                                                       "[::1%1]"},
                                           RefusalCase{"WrongScopedAddressByInterfaceName",
                                                       {"tunnel.example"},
                                                       true,
                                                       "[::1%lo]",
                                                       "certificate verify failed (IP address mismatch)",
                                                       "[::1]:0"}),
                         [](const auto& info) { return info.param.name; });

// The client's tunnel to a plain (non-TLS) listener fails in the handshake and is retried too.
TEST_F(TlsTunnel, PlainListenerIsRefusedInTheHandshake) {
  ReferenceService plain;
  ASSERT_TRUE(StartService(plain)) << plain.process->Err();
  const std::string port = plain.tunnel.substr(plain.tunnel.rfind(':'));
  LaunchClient("tls://127.0.0.1" + port);
  const std::string error = "client connect error: tls handshake with " + plain.tunnel + " failed: ";
  ASSERT_TRUE(WaitUntil([&] { return Count(client_->Err(), error) >= 2; }, 60s)) << client_->Err();
  EXPECT_EQ(client_->Out().find("ClientConnected"), std::string::npos) << client_->Out();
}

// Where the key comes from: -api-key wins over PRAVELLIX_API_KEY, which wins over the built-in
// default. A key from the environment works end to end and shows in no process list entry.
struct KeySourceCase {
  std::string name;
  std::vector<std::string> options;
  std::optional<std::string> environment;
  bool connects;  // otherwise the lookup is refused and the client exits with status 1
};

void PrintTo(const KeySourceCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiKeySource : public TlsTunnel, public ::testing::WithParamInterface<KeySourceCase> {};

TEST_P(ApiKeySource, OptionWinsOverEnvironment) {
  const KeySourceCase& c = GetParam();
  std::vector<std::string> env;
  if (c.environment) env.push_back("PRAVELLIX_API_KEY=" + *c.environment);
  LaunchClient(TunnelSetting(), c.options, env);
  if (!c.connects) {
    EXPECT_EQ(client_->Wait(60s), 1) << client_->Err();
    return;
  }
  ASSERT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << client_->Err();
  // The key reached the web API: the update after connecting was accepted with it.
  EXPECT_TRUE(service_.process->WaitForErrLine("api: registration update for project 1", 30s))
      << service_.process->Err();
  const std::string cmdline = ReadFile("/proc/" + std::to_string(client_->pid()) + "/cmdline");
  ASSERT_FALSE(cmdline.empty());
  if (c.options.empty()) EXPECT_EQ(cmdline.find(kApiKey), std::string::npos);
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiKeySource,
    ::testing::Values(
        KeySourceCase{"EnvironmentOnly", {}, kApiKey, true},
        KeySourceCase{"OptionWinsOverWrongEnvironment", {"-api-key", kApiKey}, "wrong-key", true},
        KeySourceCase{"WrongOptionWinsOverEnvironment", {"-api-key", "wrong-key"}, kApiKey, false},
        KeySourceCase{"EmptyEnvironmentIsTheDefault", {}, "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pravellix
