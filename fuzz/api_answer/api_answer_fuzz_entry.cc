/*
 * Runs each input through the registration codec and then the lenient JSON decoder, with no state
 * shared between the two checks. A broken property ends in Fail, which prints the text at hand and
 * aborts, so the fuzzer sees a crash. Rejected input is checked too, since it must leave the
 * outputs untouched.
 */
#include "api_answer_fuzz_entry.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_lenient.h"
#include "webapi/host_registration.h"

namespace pravellix::webapi {
namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  // The precision is needed because a string_view carries no terminator; printing still stops at a
  // NUL byte inside the text.
  std::fprintf(stderr, "api_answer invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void CheckRegistration(std::string_view body) {
  JsonDecodeResult decoded;
  const HostRegistration record = DecodeHostRegistration(body, &decoded);
  if (decoded.consumed > body.size()) Fail("consumed past the end", body);
  if (!decoded.parsed && !(record == HostRegistration{})) Fail("unparsed text set fields", body);

  // Rejected bodies go through this as well, so a default record must also survive the round trip.
  const std::string encoded = EncodeHostRegistration(record);
  JsonDecodeResult again_decoded;
  const HostRegistration again = DecodeHostRegistration(encoded, &again_decoded);
  if (!again_decoded.parsed) Fail("own encoding does not parse", encoded);
  if (again_decoded.consumed != encoded.size()) Fail("own encoding not read whole", encoded);
  if (!(again == record)) Fail("round trip changed the record", encoded);
  if (EncodeHostRegistration(again) != encoded) Fail("encoding not stable", encoded);
}

void CheckLenient(std::string_view text) {
  for (JsonExtent extent : {JsonExtent::kWholeText, JsonExtent::kFirstValue}) {
    // Set afresh for each extent to values no empty field would have, so a decoder that clears or
    // fills a field before giving up is noticed.
    std::string name = "unset";
    std::string other = "unset";
    std::int32_t number = -7;
    const std::array<JsonField, 3> fields{{
        {"Name", &name},
        {"other", &other},
        {"Number", &number},
    }};
    JsonDecodeResult result = DecodeJsonLenient(text, fields, extent);
    if (result.consumed > text.size()) Fail("lenient consumed past the end", text);
    if (!result.parsed && (name != "unset" || other != "unset" || number != -7)) {
      Fail("lenient unparsed text set fields", text);
    }
    // Only kWholeText must use everything: 8 bytes consumed of a parsed 10-byte text fails here,
    // but passes under kFirstValue.
    if (extent == JsonExtent::kWholeText && result.parsed && result.consumed != text.size()) {
      Fail("whole-text decode left bytes unread", text);
    }
    if (ValidUtf8(name) != name || ValidUtf8(other) != other) Fail("field not valid UTF-8", text);
  }
  const std::string valid = ValidUtf8(text);
  if (ValidUtf8(valid) != valid) Fail("ValidUtf8 not idempotent", text);
}

}  // namespace

int ApiAnswerFuzzOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRegistration(text);
  CheckLenient(text);
  return 0;
}

}  // namespace pravellix::webapi
