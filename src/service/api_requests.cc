/*
 * Reads and updates a project's host registration through the service's web API. Each blocking
 * function builds one request, hands it to SendHttpRequest with a redirect policy, and turns the
 * answer into a registration and an error. The awaitable variants run these same functions through
 * RunBlocking, with a closure that owns its arguments.
 */
#include "service/api_requests.h"

#include "common/blocking.h"
#include "service/api_resource.h"
#include "service/http_client.h"

namespace pravellix::service {
namespace {

namespace net = boost::asio;

constexpr size_t kMaxRequestsPerCall = 10;

HttpCallOptions CallOptions(const RequestControls& controls) {
  HttpCallOptions options;
  options.cancel = controls.cancel;
  options.total_limit = controls.total_limit;
  return options;
}

Error RedirectLimit(const std::vector<HttpRequest>& via) {
  // With 9 requests in via the follow-up may proceed; with 10 the call ends in this error.
  if (via.size() >= kMaxRequestsPerCall) return Error("stopped after 10 redirects");
  return Error();
}

}  // namespace

std::pair<HostRegistration, Error> LookupHostRegistrationBlocking(const std::string& api_key,
                                                                  std::int32_t project_id,
                                                                  const RequestControls& controls) {
  HttpRequest request{"GET", ProjectResourceUrl(project_id),
                      {{"Authorization", AuthorizationValue(api_key)}}, std::nullopt};
  // Follow-ups carry the first request's headers, the Authorization header included.
  RedirectPolicy policy = [](HttpRequest& next, const std::vector<HttpRequest>& via) {
    next.headers = via.front().headers;
    return RedirectLimit(via);
  };
  auto [answer, error] = SendHttpRequest(std::move(request), policy, CallOptions(controls));
  if (error) return {HostRegistration{}, error};
  if (answer.status != 200) {
    // Only a body that arrived whole serves as the error text; a partial one gives way to the
    // status line.
    return {HostRegistration{}, Error(answer.body_complete ? answer.body : answer.status_line)};
  }
  return {DecodeHostRegistration(answer.body), Error()};
}

net::awaitable<std::pair<HostRegistration, Error>> LookupHostRegistration(
    std::string api_key, std::int32_t project_id, RequestControls controls) {
  return RunBlocking([api_key = std::move(api_key), project_id, controls = std::move(controls)] {
    return LookupHostRegistrationBlocking(api_key, project_id, controls);
  });
}

std::pair<HostRegistration, Error> TunnelConnection::UpdateHostRegistrationBlocking(
    const RequestControls& controls) const {
  HttpRequest request{"PUT", ProjectResourceUrl(ProjectId),
                      {{"Authorization", AuthorizationValue(ApiKey)}},
                      HostRegistrationBody(Registration)};
  // A redirect that a client would turn into a GET without body stays the same PUT: the service
  // must receive the registration wherever it sends the request.
  RedirectPolicy policy = [this](HttpRequest& next, const std::vector<HttpRequest>& via) {
    next.body = HostRegistrationBody(Registration);
    next.headers = via.front().headers;
    next.method = via.front().method;
    return RedirectLimit(via);
  };
  auto [answer, error] = SendHttpRequest(std::move(request), policy, CallOptions(controls));
  if (error) return {HostRegistration{}, error};
  JsonDecodeResult decoded;
  // Decoded before the status check, so a refused update still returns what its answer held,
  // unlike the lookup, which then returns an empty registration.
  HostRegistration registration = DecodeHostRegistration(answer.body, &decoded);
  if (answer.status != 200) {
    if (!answer.body_complete) return {registration, Error(answer.status_line)};
    // What the decoding left: the text after the JSON value, or all of it when it was not JSON.
    return {registration, Error(answer.body.substr(decoded.parsed ? decoded.consumed : 0))};
  }
  return {registration, Error()};
}

net::awaitable<std::pair<HostRegistration, Error>> TunnelConnection::UpdateHostRegistration(
    RequestControls controls) const {
  // This function is no coroutine: the connection is copied at the call, so the caller's object
  // may change or be destroyed before the result is awaited.
  return RunBlocking([connection = *this, controls = std::move(controls)] {
    return connection.UpdateHostRegistrationBlocking(controls);
  });
}

}  // namespace pravellix::service
