// Undoing a body preview's content coding for reading (gzip; chunk framing is removed while
// recording). Decoding is bounded: a preview never decodes to more than kMaxDecodedPreview bytes,
// however well it compresses.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "inspect/exchange.h"

namespace pravellix::inspect {

inline constexpr size_t kMaxDecodedPreview = 1024 * 1024;

// The preview decoded when `head` names gzip among its content codings and something of it
// decodes; nothing otherwise (the bytes are shown as they are).
std::optional<DecodedPreview> DecodePreview(const MessageHead& head, std::string_view bytes);

}  // namespace pravellix::inspect
