#include "webapi/api_requests.h"

#include "webapi/api_resource.h"
#include "webapi/http_client.h"
#include "webapi/own_loop.h"
#include "webapi/redirect_rules.h"

namespace pravellix::webapi {
namespace {

namespace net = boost::asio;

// The request under the caller's controls (the awaitable of SendHttpRequest, to be named before it
// is awaited).
net::awaitable<std::pair<HttpAnswer, Error>> Send(HttpRequest request, RedirectPolicy policy,
                                                  const RequestControls& controls) {
  HttpCallOptions options;
  options.total_limit = controls.total_limit;
  return SendHttpRequest(std::move(request), std::move(policy), std::move(options));
}

Error RedirectLimit(const std::vector<HttpRequest>& via) {
  if (via.size() >= kMaxRequestsPerCall) return Error("stopped after 10 redirects");
  return Error();
}

// The update on the caller's copy of the connection, which the coroutine's frame keeps.
net::awaitable<std::pair<HostRegistration, Error>> UpdateOnCopy(TunnelConnection connection,
                                                                RequestControls controls) {
  HttpRequest request{"PUT",
                      ProjectResourceUrl(connection.ProjectId),
                      {{"Authorization", AuthorizationValue(connection.ApiKey)}},
                      HostRegistrationBody(connection.Registration)};
  // A redirect that a client would turn into a GET without body stays the same PUT: the service
  // must receive the registration wherever it sends the request (its Authorization header only
  // within the first request's origin, which the client sees to).
  RedirectPolicy policy = [&connection](HttpRequest& next, const std::vector<HttpRequest>& via) {
    next.body = HostRegistrationBody(connection.Registration);
    next.headers = via.front().headers;
    next.method = via.front().method;
    return RedirectLimit(via);
  };
  // Named, not a temporary inside the co_await expression: GCC 12 copies such temporaries into the
  // coroutine frame bitwise.
  auto sending = Send(std::move(request), std::move(policy), controls);
  auto [answer, error] = co_await std::move(sending);
  if (error) co_return std::pair{HostRegistration{}, error};
  JsonDecodeResult decoded;
  HostRegistration registration = DecodeHostRegistration(answer.body, &decoded);
  if (answer.status != 200) {
    if (!answer.body_complete) co_return std::pair{registration, Error(answer.status_line)};
    // What the decoding left: the text after the JSON value, or all of it when it was not JSON.
    co_return std::pair{registration, Error(answer.body.substr(decoded.parsed ? decoded.consumed : 0))};
  }
  co_return std::pair{registration, Error()};
}

}  // namespace

net::awaitable<std::pair<HostRegistration, Error>> LookupHostRegistration(std::string api_key,
                                                                          std::int32_t project_id,
                                                                          RequestControls controls) {
  HttpRequest request{
      "GET", ProjectResourceUrl(project_id), {{"Authorization", AuthorizationValue(api_key)}}, std::nullopt};
  // Follow-ups carry the first request's headers; the client keeps Authorization to the first
  // request's origin.
  RedirectPolicy policy = [](HttpRequest& next, const std::vector<HttpRequest>& via) {
    next.headers = via.front().headers;
    return RedirectLimit(via);
  };
  auto sending = Send(std::move(request), std::move(policy), controls);
  auto [answer, error] = co_await std::move(sending);
  if (error) co_return std::pair{HostRegistration{}, error};
  if (answer.status != 200) {
    co_return std::pair{HostRegistration{}, Error(answer.body_complete ? answer.body : answer.status_line)};
  }
  co_return std::pair{DecodeHostRegistration(answer.body), Error()};
}

std::pair<HostRegistration, Error> LookupHostRegistrationBlocking(const std::string& api_key,
                                                                  std::int32_t project_id,
                                                                  const RequestControls& controls) {
  return RunOnOwnLoop(LookupHostRegistration(api_key, project_id, controls));
}

net::awaitable<std::pair<HostRegistration, Error>> TunnelConnection::UpdateHostRegistration(
    RequestControls controls) const {
  return UpdateOnCopy(*this, std::move(controls));
}

std::pair<HostRegistration, Error> TunnelConnection::UpdateHostRegistrationBlocking(
    const RequestControls& controls) const {
  return RunOnOwnLoop(UpdateHostRegistration(controls));
}

}  // namespace pravellix::webapi
