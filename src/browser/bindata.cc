/*
 * Looks up an embedded asset by name and unpacks its gzip data on request. Asset finds the loader
 * in the flat table, the loader passes the linked-in array to bindataRead, and any error gains
 * context on the way back. The tree offers the same loader by path component. Both tables are
 * built on first use and then shared read-only.
 */
#include "browser/bindata.h"

#include <zlib.h>

#include "common/go_quote.h"

namespace pravellix::browser {

// Defined in the source generated at build time from data/io.pravellix.client.template.json.
extern const unsigned char kManifestTemplateGz[];
extern const std::size_t kManifestTemplateGzSize;

namespace {

constexpr char kTemplateName[] = "data/io.pravellix.client.template.json";
constexpr int64_t kTemplateModTime = 1508709530;  // 2017-10-22 21:58:50 UTC
// A gzip stream can expand a thousandfold; anything beyond this is not one of our assets.
constexpr size_t kMaxPlainBytes = 16u << 20;

AssetResult LoadManifestTemplate() {
  std::string_view packed(reinterpret_cast<const char*>(kManifestTemplateGz), kManifestTemplateGzSize);
  auto [bytes, err] = bindataRead(packed, kTemplateName);
  // Takes the size before the bytes are moved into the result below. After a failed read the bytes
  // are empty, so the size is 0.
  bindataFileInfo info(kTemplateName, static_cast<int64_t>(bytes.size()), 0664,
                       std::chrono::system_clock::from_time_t(kTemplateModTime));
  if (err) return {asset{{}, info}, err};
  return {asset{std::move(bytes), info}, Error()};
}

Error ReadError(std::string_view name, std::string_view cause) {
  return Error("Read " + GoQuote(name) + ": " + std::string(cause));
}

}  // namespace

const std::map<std::string, AssetLoader>& _bindata() {
  static const std::map<std::string, AssetLoader> table = {
      {kTemplateName, LoadManifestTemplate},
  };
  return table;
}

const bintree& _bintree() {
  static const bintree root = [] {
    bintree tree;
    // Indexing creates the missing nodes; "data" gets no Func and so counts as a directory.
    tree.Children["data"].Children["io.pravellix.client.template.json"].Func = LoadManifestTemplate;
    return tree;
  }();
  return root;
}

std::pair<std::string, Error> Asset(std::string_view name) {
  std::string canonical(name);
  // Only the copy used for the lookup is changed; error texts keep the name as the caller wrote
  // it.
  for (char& c : canonical) {
    if (c == '\\') c = '/';
  }
  const auto& table = _bindata();
  auto it = table.find(canonical);
  if (it == table.end()) {
    return {{}, Error("Asset " + std::string(name) + " not found")};
  }
  AssetResult loaded = it->second();
  if (loaded.error) {
    // A truncated stream reads as: Asset <name> can't read by error: Read "<name>": unexpected
    // EOF.
    return {{}, Error("Asset " + std::string(name) + " can't read by error: " + loaded.error.Text())};
  }
  return {std::move(loaded.value.bytes), Error()};
}

std::pair<std::string, Error> bindataRead(std::string_view data, std::string_view name) {
  z_stream z{};
  // 15 selects the largest window, 32 KB, and the added 16 makes zlib accept only a gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {{}, ReadError(name, "cannot start gzip reader")};
  // zlib's input pointer is not const by default, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string plain;
  char chunk[16 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means no progress was possible: each turn offers fresh output space, so the
      // input ran out before the stream's end.
      std::string cause = rc == Z_BUF_ERROR ? "unexpected EOF" : z.msg ? z.msg : "invalid gzip data";
      inflateEnd(&z);
      return {{}, ReadError(name, cause)};
    }
    plain.append(chunk, sizeof chunk - z.avail_out);
    // Checked after every chunk, so an oversized stream is stopped at most 16 KB past the limit.
    if (plain.size() > kMaxPlainBytes) {
      inflateEnd(&z);
      return {{}, ReadError(name, "content too large")};
    }
  }
  // Every way out after a successful inflateInit2 must call inflateEnd, or zlib's state leaks.
  inflateEnd(&z);
  return {std::move(plain), Error()};
}

}  // namespace pravellix::browser
