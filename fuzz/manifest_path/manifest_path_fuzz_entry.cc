/*
 * Turns one input into an absolute, cleaned program path, renders the embedded template with it
 * and checks the outcome. The path checks apply to every input; the JSON checks apply to paths
 * that JsonSafe accepts. A broken rule ends the process with abort, which the fuzzer records as a
 * crash.
 */
#include "manifest_path_fuzz_entry.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/bindata.h"
#include "browser/file_path.h"
#include "browser/manifest_template.h"
#include "common/json_lenient.h"

namespace pravellix::browser {
namespace {

namespace json = boost::json;

constexpr std::string_view kWorkingDirectory = "/home/user/work";

[[noreturn]] void ManifestPathBroken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "manifest_path invariant broken: %s: %.*s\n", what,
               static_cast<int>(detail.size() > 300 ? 300 : detail.size()), detail.data());
  std::abort();
}

const std::string& TemplateText() {
  static const std::string text = [] {
    // The static initializer unpacks the template once per process, so later inputs render from
    // the same text.
    auto [bytes, error] = Asset("data/io.pravellix.client.template.json");
    if (error) ManifestPathBroken("template asset", error.Text());
    return bytes;
  }();
  return text;
}

// True when the path can stand in a JSON string as it is once HTML-escaped.
bool JsonSafe(std::string_view path) {
  if (ValidUtf8(path) != path) return false;
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly compare below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '\\') return false;
  }
  return true;
}

}  // namespace

int ManifestPathFuzzOneInput(const uint8_t* data, size_t size) {
  const std::string_view invoked(reinterpret_cast<const char*>(data), size);
  // With the fixed directory, "../bin/x" becomes "/home/user/bin/x".
  const std::string path =
      !invoked.empty() && invoked.front() == '/' ? CleanPath(invoked) : JoinPath(kWorkingDirectory, invoked);
  if (path.empty() || path.front() != '/') ManifestPathBroken("path not absolute", path);
  if (CleanPath(path) != path) ManifestPathBroken("cleaned path not clean", path);

  const std::string manifest = RenderManifest(TemplateText(), ManifestData{path});
  // Rendering comes before this test, so the paths left out of the JSON checks still exercise it.
  if (!JsonSafe(path)) return 0;

  boost::system::error_code ec;
  json::value doc = json::parse(manifest, ec);
  if (ec) ManifestPathBroken("manifest is not JSON", manifest);
  const json::object* object = doc.if_object();
  const json::value* field = object ? object->if_contains("path") : nullptr;
  if (!field || !field->is_string() || field->get_string() != EscapeHtmlText(path)) {
    ManifestPathBroken("manifest path differs", manifest);
  }
  return 0;
}

}  // namespace pravellix::browser
