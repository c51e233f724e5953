/*
 * Maps a request path to one of three embedded gzip streams and returns it unpacked with its
 * content type; nothing is cached, so each call unpacks again.
 */
#include "inspect/page_assets.h"

#include <cstddef>

#include "proxy/gzip_decoder.h"

namespace pravellix::inspect {

// The sizes are separate symbols because sizeof cannot be applied to an array declared without its
// length.
extern const unsigned char kPage_index_html_Gz[];
extern const std::size_t kPage_index_html_GzSize;
extern const unsigned char kPage_app_js_Gz[];
extern const std::size_t kPage_app_js_GzSize;
extern const unsigned char kPage_app_css_Gz[];
extern const std::size_t kPage_app_css_GzSize;

namespace {

std::string Unpack(const unsigned char* packed, size_t size) {
  proxy::GzipDecoder decoder;
  decoder.Feed(packed, size);
  std::string out;
  char buffer[16384];
  // The unpacked size is not known beforehand, so the output grows by up to 16 KiB a round until
  // the decoder yields nothing more.
  for (;;) {
    auto [n, error] = decoder.Decode(buffer, sizeof buffer);
    if (error || n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

}  // namespace

std::optional<PageAsset> FindPageAsset(std::string_view path) {
  // Paths are compared exactly: "/app.js?v=1" would find nothing.
  if (path == "/" || path == "/index.html") {
    return PageAsset{"text/html; charset=utf-8", Unpack(kPage_index_html_Gz, kPage_index_html_GzSize)};
  }
  if (path == "/app.js") {
    return PageAsset{"text/javascript; charset=utf-8", Unpack(kPage_app_js_Gz, kPage_app_js_GzSize)};
  }
  if (path == "/app.css") {
    return PageAsset{"text/css; charset=utf-8", Unpack(kPage_app_css_Gz, kPage_app_css_GzSize)};
  }
  return std::nullopt;
}

}  // namespace pravellix::inspect
