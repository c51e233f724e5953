/*
 * Unpacks a gzip body preview under a size limit, and tells a full decoding from one cut short by
 * damage, missing input or that limit.
 */
#include "inspect/preview_decoding.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "proxy/gzip_decoder.h"

namespace pravellix::inspect {

namespace {

// Only `value` is lowered, so `token` must be given in lower case.
bool HasToken(std::string_view value, std::string_view token) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(token) != std::string::npos;
}

// As much as decodes, and whether it decoded to its end.
DecodedPreview Gunzip(std::string_view packed) {
  proxy::GzipDecoder decoder;
  decoder.Feed(packed.data(), packed.size());
  DecodedPreview out;
  char buffer[16384];
  for (;;) {
    auto [n, error] = decoder.Decode(buffer, sizeof buffer);
    // A preview may hold just the start of a body, so what decoded before the error is kept.
    if (error) return out;
    if (n == 0) break;
    // With 1,040,000 bytes held, a piece of 16,384 adds only the 8,576 that still fit.
    out.bytes.append(buffer,
                     std::min(n, kMaxDecodedPreview - std::min(kMaxDecodedPreview, out.bytes.size())));
    if (out.bytes.size() >= kMaxDecodedPreview) return out;
  }
  out.complete = !decoder.Finish();
  return out;
}

}  // namespace

std::optional<DecodedPreview> DecodePreview(const MessageHead& head, std::string_view bytes) {
  if (bytes.empty() || !HasToken(head.Field("Content-Encoding"), "gzip")) return std::nullopt;
  DecodedPreview decoded = Gunzip(bytes);
  // An empty result that is complete still counts: the body really was empty.
  if (decoded.bytes.empty() && !decoded.complete) return std::nullopt;
  decoded.bytes.shrink_to_fit();  // it may be kept: hold no more than it needs
  return decoded;
}

}  // namespace pravellix::inspect
