// The two requests on a project's tunnel resource at the service's web API: the lookup of the
// registration before a tunnel starts, and the update that sends it back while the tunnel runs.
//
// The program awaits the coroutine forms, which run on the caller's event loop and resume the
// caller on its own executor (http_client.h): a request that hangs holds up no other. The
// *Blocking forms run the same on an io_context of their own and block their thread meanwhile,
// for callers without an event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "webapi/host_registration.h"

namespace pravellix::webapi {

struct RequestControls {
  // A limit on the whole request, redirects included; zero for none.
  std::chrono::milliseconds total_limit{0};
};

// GET on the project's resource with the key's Authorization header. Redirects keep the first
// request's headers and stop after 10 requests. A status other than 200 fails with the answer's
// body text exactly (its status line when the body cannot be read); 200 yields the registration
// read from the body's first JSON value, however little of it is usable.
std::pair<HostRegistration, Error> LookupHostRegistrationBlocking(const std::string& api_key,
                                                                  std::int32_t project_id,
                                                                  const RequestControls& controls = {});

boost::asio::awaitable<std::pair<HostRegistration, Error>> LookupHostRegistration(
    std::string api_key, std::int32_t project_id, RequestControls controls = {});

// What is needed to repeat the registration update while a tunnel runs. Copied by value between
// the tasks that update; its Registration is the lookup's and is never replaced.
struct TunnelConnection {
  HostRegistration Registration;
  std::string ApiKey;
  std::int32_t ProjectId = 0;

  // PUT of the Registration (JSON plus line feed) on the project's resource. Redirects of any kind
  // stay a PUT with the same body and the first request's headers, at most 10 requests. The
  // answer body is decoded first, then the status checked: a status other than 200 gives the
  // decoded record and an error with the text the decoding left over (the status line when the
  // body cannot be read).
  std::pair<HostRegistration, Error> UpdateHostRegistrationBlocking(
      const RequestControls& controls = {}) const;

  // The same on the caller's event loop. Works on a copy: the connection need not outlive the
  // call.
  boost::asio::awaitable<std::pair<HostRegistration, Error>> UpdateHostRegistration(
      RequestControls controls = {}) const;
};

}  // namespace pravellix::webapi
