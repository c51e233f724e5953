/*
 * Reduces a request path to one rooted, normalised spelling and separates a request target into
 * path and query. Both functions work on text alone and decode no percent escapes. CleanPath
 * treats "?" as an ordinary character, so the query has to be split off first, which is what
 * SplitRequestTarget does.
 */
#include "proxy/clean_path.h"

#include <vector>

namespace pravellix::proxy {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The bound includes size(), so "/a/" takes a last round with an empty segment; with no slash
  // left, that round ends the loop. "/a/../b" yields "", "a", "..", "b" and becomes "/b".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  // "/a/" names a directory and keeps its slash.
  if (!path.empty() && path.back() == '/') clean += '/';
  return clean;
}

bool SplitRequestTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size()) {
      bool same = true;
      for (size_t i = 0; i < scheme.size(); ++i) {
        char c = rest[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) same = false;
      }
      if (same) {
        rest.remove_prefix(scheme.size());
        size_t path_start = rest.find_first_of("/?");
        rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
        if (rest.front() == '?') {
          path = "/";
          query = std::string(rest.substr(1));
          return true;
        }
        break;
      }
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  size_t question = rest.find('?');
  path = std::string(rest.substr(0, question));
  query = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
  return true;
}

}  // namespace pravellix::proxy
