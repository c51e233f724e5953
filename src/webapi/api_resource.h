// What both web API requests share: the project's resource URL and the Authorization header value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pravellix::webapi {

// "https://" + api_host + "/api/projects/" + decimal id + "/tunnel".
std::string ProjectResourceUrl(std::string_view api_host, std::int32_t project_id);

// The same with the configured ServiceApiHost().
std::string ProjectResourceUrl(std::int32_t project_id);

// "Bearer <key>" for keys of at most 60 bytes, "JWT <key>" for longer ones (the service tells the
// two kinds of credential apart by length). The key is used exactly as given.
std::string AuthorizationValue(std::string_view api_key);

}  // namespace pravellix::webapi
