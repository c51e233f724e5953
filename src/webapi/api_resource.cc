/*
 * Joins the parts without escaping and adds scheme and path itself, so api_host must be a bare
 * host, with a port if needed.
 */
#include "webapi/api_resource.h"

#include "webapi/settings.h"

namespace pravellix::webapi {

std::string ProjectResourceUrl(std::string_view api_host, std::int32_t project_id) {
  std::string url = "https://";
  url += api_host;
  url += "/api/projects/";
  url += std::to_string(project_id);
  url += "/tunnel";
  return url;
}

std::string ProjectResourceUrl(std::int32_t project_id) {
  return ProjectResourceUrl(ServiceApiHost(), project_id);
}

std::string AuthorizationValue(std::string_view api_key) {
  constexpr size_t kLongestBearerKey = 60;
  // The bound is inclusive: 60 bytes still give Bearer, 61 give JWT.
  std::string value = api_key.size() <= kLongestBearerKey ? "Bearer " : "JWT ";
  value += api_key;
  return value;
}

}  // namespace pravellix::webapi
