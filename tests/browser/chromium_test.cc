// The whole bridge with a real browser: `pravellix install` registers the host with headless
// Chromium, an unpacked test extension connects to it, and what the extension receives is
// reported to an HTTP listener of this test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "support/read_file.h"

namespace pravellix::browser_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kClientProgram = PRAVELLIX_BINARY_DIR "/pravellix";

struct ExtensionKey {
  std::string public_key_base64;  // the manifest's "key"
  std::string id;                 // the extension ID the browser derives from it
};

// An extension's ID: the first 128 bits of sha256 over its DER public key, one letter a-p per
// hexadecimal digit.
ExtensionKey MakeExtensionKey() {
  // Each failure path returns a key whose `id` is still empty, which the test notices by its
  // length.
  ExtensionKey key;
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (!pkey) return key;
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  int der_len = i2d_PUBKEY(pkey, &der);
  if (der_len > 0) {
    // Base64 makes four letters of each started group of three bytes, and EVP_EncodeBlock adds a
    // zero byte: 294 bytes need 4 * 98 + 1 = 393. The resize to `n` drops that zero again.
    std::string b64(4 * ((der_len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, der_len);
    b64.resize(n);
    key.public_key_base64 = b64;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(der, der_len, digest, &digest_len, EVP_sha256(), nullptr);
    for (int i = 0; i < 16; ++i) {
      // The high half of the byte comes first, so 0x1f gives "b" and then "p"; 16 bytes make 32
      // letters.
      key.id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
      key.id.push_back(static_cast<char>('a' + (digest[i] & 0xf)));
    }
  }
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return key;
}

// A one-purpose HTTP listener on 127.0.0.1: answers every request with 200 and keeps the body of
// the first POST to /result.
class ResultListener {
 public:
  // The address names no port, so the system picks a free one and getsockname reads it back. After
  // a failure port() stays 0. Once this returns, connections queue up even before Wait is called.
  ResultListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ResultListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

  // Serves until a result arrives, `alive` turns false or the deadline passes.
  std::optional<std::string> Wait(Clock::time_point deadline, const std::function<bool()>& alive) {
    while (Clock::now() < deadline && alive()) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll brings the loop back to `alive` and the deadline at least every 200 ms
      // while nobody connects.
      if (::poll(&p, 1, 200) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto [head, body] = ReadRequest(conn, deadline);
      // The Allow-Origin header lets a page or worker of any origin complete its fetch.
      static const char kAnswer[] =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      (void)!::write(conn, kAnswer, sizeof kAnswer - 1);
      ::close(conn);
      // Looked at after the answer is sent, so the sender is served either way. Any other request
      // is answered and the wait goes on.
      if (head.rfind("POST /result ", 0) == 0) return body;
    }
    return std::nullopt;
  }

 private:
  // Returns the head, blank line included, and the body. When the deadline passes or the peer
  // closes early, the pair holds what has arrived so far.
  static std::pair<std::string, std::string> ReadRequest(int conn, Clock::time_point deadline) {
    std::string data;
    size_t head_end = std::string::npos;
    size_t need = std::string::npos;
    while (Clock::now() < deadline) {
      // The search runs again after each read until the blank line is there, since it may arrive
      // split over two reads. Afterwards `head_end` is moved past its four bytes to where the body
      // starts.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        need = head_end;
        // Header names may come in any letter case, so the search uses a lowered copy. The 15
        // skips "content-length:" itself, and strtoul skips the space after it. A head of 100
        // bytes announcing 20 gives `need` = 120; without the header `need` stays 100 and the
        // request ends with its head.
        std::string lower = data.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) need += std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
      }
      if (need != std::string::npos && data.size() >= need) break;
      // Bounds the memory that a sender can make this test use to about 1 MiB.
      if (data.size() > (1u << 20)) break;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // The blank line never came, so what was read counts as head and the body is empty.
    if (head_end == std::string::npos) return {data, ""};
    return {data.substr(0, head_end), data.substr(head_end)};
  }

  int fd_ = -1;
  int port_ = 0;
};

// The first candidate that can be executed wins; the empty answer lets the test fail with an
// installation hint.
std::string FindChromium() {
  for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

using pravellix::testing::ReadFile;

// Keeps failure messages readable: of 5000 bytes the last 4000 remain, behind "...".
std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Gives each test a temporary directory for home, profile and extension. TearDown runs after the
// test body's locals are gone, so the browser has been killed and reaped before its profile is
// deleted.
class ChromiumBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pravellix-chromium-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ChromiumBridge, ExtensionIsGreetedAndEchoedByTheInstalledHost) {
  // Counts from before the installation, so the time that install takes is taken from the time
  // left for the browser.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty())
      << "Chromium is not installed: scripts/install-deps.sh installs Debian's chromium";

  // The profile: a home whose Chromium directory exists, so that install writes into it.
  const fs::path home = root_ / "home";
  const fs::path profile = home / ".config" / "chromium";
  fs::create_directories(profile);
  RunResult install = RunToEnd({{kClientProgram, "install"}, {"HOME=" + home.string(), "USER=tester"}}, "",
                               std::chrono::seconds(20));
  ASSERT_EQ(install.status, 0) << install.err;
  const fs::path host_manifest = profile / "NativeMessagingHosts" / "io.pravellix.client.json";
  std::string manifest = ReadFile(host_manifest);
  // The browser starts whatever program this path names, so it must be the one from this build.
  ASSERT_NE(manifest.find("\"path\": \"" + kClientProgram + "\""), std::string::npos) << manifest;

  // The extension, with a key of its own so that its origin is known in advance.
  const ExtensionKey key = MakeExtensionKey();
  ASSERT_EQ(key.id.size(), 32u);
  const std::string origin = "chrome-extension://" + key.id + "/";
  const std::string list_start = "\"allowed_origins\": [\n";
  size_t at = manifest.find(list_start);
  ASSERT_NE(at, std::string::npos);
  // The new origin goes in front with a comma of its own, which is valid JSON as long as another
  // entry follows; the parse below checks that. The browser lets only listed origins connect to
  // the host.
  manifest.insert(at + list_start.size(), "    \"" + origin + "\",\n");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read again.
  std::ofstream(host_manifest, std::ios::trunc) << manifest;
  ASSERT_TRUE(json::parse(manifest).is_object());

  // Must exist before worker.js is written, because the script contains its port number.
  ResultListener listener;
  ASSERT_NE(listener.port(), 0);
  const fs::path extension = root_ / "extension";
  fs::create_directories(extension);
  // The "key" entry fixes the extension's ID, which has to match the origin added to the host
  // manifest. The permissions cover connectNative and the fetch to the listener.
  std::ofstream(extension / "manifest.json") << R"({
  "manifest_version": 3,
  "name": "bridge test",
  "version": "1.0",
  "key": ")" << key.public_key_base64 << R"(",
  "permissions": ["nativeMessaging"],
  "host_permissions": ["http://127.0.0.1/*"],
  "background": {"service_worker": "worker.js"}
})";
  std::ofstream(extension / "worker.js")
      << "const target = 'http://127.0.0.1:" << listener.port() << "/result';\n"
      << R"(
let reported = false;
const got = [];
function report(result) {
  if (reported) return;
  reported = true;
  result.messages = got;
  fetch(target, {method: 'POST', body: JSON.stringify(result)}).catch(() => {});
}
try {
  const port = chrome.runtime.connectNative('io.pravellix.client');
  port.onMessage.addListener((m) => {
    got.push(m);
    if (got.length === 2) report({ok: true});
  });
  port.onDisconnect.addListener(() => {
    const e = chrome.runtime.lastError;
    report({ok: false, error: 'disconnected: ' + (e ? e.message : '')});
  });
  port.postMessage({Action: 'Hi'});
  port.postMessage({Action: 'echo', Text: 'ping <&> \u00e9', Extra: [1]});
} catch (e) {
  report({ok: false, error: String(e)});
}
)";

  ChildOptions browser;
  // The user data directory is the profile that install wrote into, since Chromium looks there for
  // the NativeMessagingHosts directory. Switching off the named feature keeps --load-extension
  // working in builds that would otherwise ignore it.
  browser.argv = {chromium,
                  "--headless=new",
                  "--no-sandbox",
                  "--user-data-dir=" + profile.string(),
                  "--load-extension=" + extension.string(),
                  "--disable-features=DisableLoadExtensionCommandLineSwitch",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "about:blank"};
  browser.set_env = {"HOME=" + home.string(), "USER=tester"};
  // Either variable would take precedence over HOME when Chromium looks for its configuration
  // directory.
  browser.unset_env = {"XDG_CONFIG_HOME", "CHROME_CONFIG_HOME"};
  // Chromium runs helper processes, and signals to the group reach those as well.
  browser.own_process_group = true;
  ChildProcess chrome(browser);
  ASSERT_TRUE(chrome.started()) << "Chromium could not be started";

  bool exited_early = false;
  std::optional<std::string> result = listener.Wait(deadline, [&] {
    // A deadline of "now" makes this a single look that does not hold up the listener.
    if (chrome.Wait(Clock::now()).has_value()) exited_early = true;
    return !exited_early;
  });
  // An orderly end first: the browser closes the host's input and the host ends with it.
  chrome.Signal(SIGTERM);
  chrome.Wait(Clock::now() + std::chrono::seconds(10));

  // Checked after the shutdown, so the output quoted on failure includes what the browser wrote
  // while ending.
  ASSERT_FALSE(exited_early) << "Chromium could not start or ended early; its output:\n"
                             << Tail(chrome.ErrorOutput());
  ASSERT_TRUE(result.has_value()) << "the extension reported nothing within 60 s; browser output:\n"
                                  << Tail(chrome.ErrorOutput());

  // Malformed JSON makes parse throw, which fails the test too.
  json::value report = json::parse(*result);
  ASSERT_TRUE(report.at("ok").as_bool()) << *result << "\n" << Tail(chrome.ErrorOutput());
  const json::array& messages = report.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u) << *result;
  // Answers are expected in the order of sending. Parsed values are compared, so spacing and
  // member order do not matter. The greeting comes with an empty Action, while the echo repeats
  // Text and Action but not Extra; \xc3\xa9 is the UTF-8 form of the letter that the script sent.
  EXPECT_EQ(messages[0], json::parse(R"({"Text":"Oh hello there!","Action":"","Payload":""})"));
  EXPECT_EQ(messages[1], json::parse("{\"Text\":\"ping <&> \xc3\xa9\",\"Action\":\"echo\",\"Payload\":\"\"}"))
      << *result;
}

}  // namespace
}  // namespace pravellix::browser_test
