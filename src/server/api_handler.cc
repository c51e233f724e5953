/*
 * Takes one parsed request through a chain of checks on path, method, key and project, where the
 * first that fails decides the refusal. Each answer leaves through the finish lambda, which
 * completes the response and logs it. A GET reports the project's registration, and a PUT answers
 * with the registration parsed from its body. The handler keeps only a reference to the project
 * directory, which must outlive it.
 */
#include "server/api_handler.h"

#include <boost/beast/http/field.hpp>

#include <charconv>
#include <fmt/format.h>

#include "common/go_quote.h"
#include "common/std_log.h"

namespace pravellix::server {
namespace {

// "/api/projects/{id}/tunnel" (a query is ignored) -> id.
std::optional<int> ProjectIdFromTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/api/projects/";
  constexpr std::string_view kSuffix = "/tunnel";
  // Without a question mark find returns npos, and substr then keeps the whole target.
  target = target.substr(0, target.find('?'));
  // The strict size check demands at least one character between prefix and suffix and keeps the
  // two from overlapping: "/api/projects//tunnel" has exactly 14 + 7 characters and is rejected.
  if (target.size() <= kPrefix.size() + kSuffix.size() || target.substr(0, kPrefix.size()) != kPrefix ||
      target.substr(target.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - kSuffix.size());
  int id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character that does not fit, so the end position is checked as
  // well: "12x" yields 12 but stops at the x and is rejected. A number too large for int sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

http::response<http::string_body> Plain(const http::request<http::string_body>& request, http::status status,
                                        std::string body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

http::response<http::string_body> Json(const http::request<http::string_body>& request,
                                       const Registration& registration) {
  http::response<http::string_body> response(http::status::ok, request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = RegistrationJson(registration) + "\n";
  return response;
}

}  // namespace

// An empty hostname and a port of 0 count as unset. With subdomain "demo", both unset and
// public_port 8080, the result is demo.localhost and 8080.
Registration RegistrationOf(const Project& project, int public_port) {
  Registration r;
  r.identifier = project.identifier;
  r.subdomain = project.subdomain;
  r.hostname = project.hostname.empty() ? project.subdomain + ".localhost" : project.hostname;
  r.port = project.port != 0 ? project.port : public_port;
  return r;
}

http::response<http::string_body> ApiHandler::Answer(const http::request<http::string_body>& request,
                                                     const std::string& peer) const {
  std::string method(request.method_string());
  std::string target(request.target());
  // prepare_payload derives Content-Length from the body, so a response must come here with its
  // body already filled. The keep-alive choice copied from the request is what ServeApiConnection
  // later reads to decide whether to go on.
  auto finish = [&](http::response<http::string_body> response) {
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    // The target is the client's text: quoted so it cannot forge a log line. No key is logged.
    StdLog(fmt::format("api: {} {} {} from {} -> {}", method, GoQuote(target.substr(0, 200)),
                       request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1", peer,
                       static_cast<int>(response.result_int())));
    return response;
  };

  std::optional<int> id = ProjectIdFromTarget(target);
  if (!id) return finish(Plain(request, http::status::not_found, kPathNotFoundBody));
  if (request.method() != http::verb::get && request.method() != http::verb::put) {
    auto response = Plain(request, http::status::method_not_allowed, "method not allowed\n");
    response.set(http::field::allow, "GET, PUT");
    return finish(std::move(response));
  }

  // A missing header, one that yields no key and an unknown key all get the same 401.
  auto header = request.find(http::field::authorization);
  std::optional<std::string> key;
  if (header != request.end()) key = KeyFromAuthorization(header->value());
  if (!key || !projects_.KeyKnown(*key))
    return finish(Plain(request, http::status::unauthorized, kUnauthorizedBody));

  // A project that does not exist and one the key does not own get the same 404, so the answer
  // does not reveal which ids are in use.
  const Project* project = projects_.ById(*id);
  if (project == nullptr || !projects_.KeyOwns(*project, *key))
    return finish(Plain(request, http::status::not_found, kProjectNotFoundBody));

  if (request.method() == http::verb::get)
    return finish(Json(request, RegistrationOf(*project, public_port_)));

  // The log line and the reply are both written from the parsed registration, not from the raw
  // body, so they show what was understood.
  std::optional<Registration> sent = ParseRegistration(request.body());
  if (!sent) return finish(Plain(request, http::status::bad_request, "invalid registration body\n"));
  StdLog(fmt::format("api: registration update for project {}: {}", project->id,
                     GoQuote(RegistrationJson(*sent))));
  return finish(Json(request, *sent));
}

}  // namespace pravellix::server
