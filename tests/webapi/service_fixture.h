// A fixture for tests of the web API requests: a fresh certificate trusted through SSL_CERT_FILE,
// HTTPS test servers that answer through a handler each test sets, and an environment without
// proxy variables, with the service's API host pointing at the first server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "webapi/api_requests.h"
#include "support/scoped_env.h"
#include "support/test_certificate.h"
#include "support/test_http_server.h"

namespace pravellix::webapi {

using testing::CannedResponse;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TestCertificate;
using testing::TestHttpServer;

class ServiceApiTest : public ::testing::Test {
 protected:
  using Handler = TestHttpServer::Handler;

  // Every request of a test is bounded; the lookup itself has no limit of its own.
  static RequestControls Bounded() {
    RequestControls controls;
    controls.total_limit = std::chrono::seconds(20);
    return controls;
  }

  // Starts an HTTPS server whose requests go to `handler`.
  std::unique_ptr<TestHttpServer> StartServer(Handler handler, bool tls = true) {
    return std::make_unique<TestHttpServer>(std::move(handler), tls ? &cert_ : nullptr);
  }

  // Starts the service's server and points the API host at it.
  void StartService(Handler handler) {
    service_ = StartServer(std::move(handler));
    api_host_.reset();  // restores the previous value first, then the new one is set
    api_host_ = std::make_unique<ScopedEnv>("PRAVELLIX_API_HOST", service_->HostPort());
  }

  std::string ResourceUrl(int id) const {
    return service_->BaseUrl() + "/api/projects/" + std::to_string(id) + "/tunnel";
  }

  static std::set<std::string> HeaderNames(const RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
      std::string lower;
      for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      names.insert(lower);
    }
    return names;
  }

  TestCertificate cert_;
  ScopedEnv cert_file_{"SSL_CERT_FILE", cert_.CertPath()};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv proxy1_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv proxy2_{"https_proxy", std::nullopt};
  ScopedEnv proxy3_{"HTTP_PROXY", std::nullopt};
  ScopedEnv proxy4_{"http_proxy", std::nullopt};
  ScopedEnv proxy5_{"NO_PROXY", std::nullopt};
  ScopedEnv proxy6_{"no_proxy", std::nullopt};
  std::unique_ptr<TestHttpServer> service_;
  std::unique_ptr<ScopedEnv> api_host_;
};

}  // namespace pravellix::webapi
