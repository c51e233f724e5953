// The web API's answers: GET and PUT on /api/projects/{id}/tunnel. Pure request-to-response logic;
// the HTTPS connection handling lives in api_server.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>

#include "server/project_directory.h"
#include "server/registration_json.h"

namespace pravellix::server {

namespace http = boost::beast::http;

// Texts of the refusals (plain-text bodies).
inline constexpr const char* kUnauthorizedBody = "invalid or missing API key\n";
inline constexpr const char* kProjectNotFoundBody = "project not found\n";
inline constexpr const char* kPathNotFoundBody = "404 page not found\n";

// The registration a project's lookup reports; `public_port` fills an unset port.
Registration RegistrationOf(const Project& project, int public_port);

class ApiHandler {
 public:
  ApiHandler(const ProjectDirectory& projects, int public_port)
      : projects_(projects), public_port_(public_port) {}

  // Answers one request. `peer` is the client's address, for the log line.
  http::response<http::string_body> Answer(const http::request<http::string_body>& request,
                                           const std::string& peer) const;

 private:
  const ProjectDirectory& projects_;
  int public_port_;
};

}  // namespace pravellix::server
