/*
 * Reads the trust settings from the environment on each call and hands out a shared TLS client
 * context for them, building a new one when the settings differ from the previous ones. Only the
 * latest context is cached; a replaced one lives on while a caller still holds its pointer.
 */
#include "common/tls_client_context.h"

#include <mutex>
#include <string>

#include "common/environment.h"

namespace pravellix {

namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

std::shared_ptr<ssl::context> BuildContext(const std::string& cert_file, const std::string& cert_dir) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ignored;
  if (cert_file.empty() && cert_dir.empty()) {
    context->set_default_verify_paths(ignored);
  } else {
    // Either variable replaces the system's roots; a file or directory that cannot be read
    // simply trusts nothing, so every handshake fails verification rather than trusting more.
    if (!cert_file.empty()) context->load_verify_file(cert_file, ignored);
    if (!cert_dir.empty()) {
      size_t start = 0;
      // Empty parts are skipped, so "/a::/b" adds "/a" and "/b", and a trailing colon adds
      // nothing.
      while (start <= cert_dir.size()) {
        size_t colon = cert_dir.find(':', start);
        std::string dir =
            cert_dir.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) context->add_verify_path(dir, ignored);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
  }
  return context;
}

}  // namespace

TrustedRoots TrustedRootsFromEnvironment() {
  return TrustedRoots{environment::Value(environment::kCertFile).value_or(""),
                      environment::Value(environment::kCertDir).value_or("")};
}

std::shared_ptr<ssl::context> ClientTlsContext() {
  static std::mutex mutex;
  static std::string cached_key;
  static std::shared_ptr<ssl::context> cached;
  const TrustedRoots roots = TrustedRootsFromEnvironment();
  // The NUL keeps pairs apart that would join to the same text, such as "ab" with "c" and "a" with
  // "bc".
  std::string key = roots.file + '\0' + roots.dir;
  // Held while the context is built, so that threads arriving together wait for one build instead
  // of each loading the roots.
  std::lock_guard lock(mutex);
  if (!cached || key != cached_key) {
    cached = BuildContext(roots.file, roots.dir);
    cached_key = key;
  }
  return cached;
}

}  // namespace pravellix
