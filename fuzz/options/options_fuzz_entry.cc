/*
 * Cuts the input into arguments, scans them as a command line and checks that the result is either
 * options or an error followed by the usage text. Each argument is also read as an integer, and
 * each accepted value is written out in several notations that must read back to it. The first
 * eight raw bytes supply one more value for that check.
 */
#include "options_fuzz_entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace pravellix::cli {
namespace {

constexpr char kProgram[] = "pravellix";
constexpr char kDefaultKey[] = "default-key";

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "options invariant broken: %s: %.*s\n", what,
               static_cast<int>(detail.size() > 200 ? 200 : detail.size()), detail.data());
  std::abort();
}

std::string InBase(uint64_t magnitude, unsigned base) {
  // The loop below gives no digits for zero, so it needs its own answer.
  if (magnitude == 0) return "0";
  std::string digits;
  while (magnitude > 0) {
    // Digits come out lowest first and are put in front: 255 in base 16 gives "f", then "ff". The
    // base must not exceed 16.
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  }
  return digits;
}

void CheckValueReadsBack(int64_t value) {
  const bool negative = value < 0;
  // Negating as unsigned also works for the smallest value, whose magnitude 9223372036854775808
  // does not fit int64_t.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : value;
  const std::string sign = negative ? "-" : "";
  // For -8 the texts are "-8", "-0x8", "-0X8" and "-010".
  for (const std::string& text : {sign + InBase(magnitude, 10), sign + "0x" + InBase(magnitude, 16),
                                  sign + "0X" + InBase(magnitude, 16), sign + "0" + InBase(magnitude, 8)}) {
    IntParse parsed = ParseInteger(text);
    if (!parsed.error.empty() || parsed.value != value) Fail("value does not read back", text);
  }
}

}  // namespace

int OptionsFuzzOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // The bound includes the input's size, so an empty input gives one empty argument and "a"
  // followed by NUL gives "a" and "".
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  const ScanResult scan = ScanOptions(args, kProgram, kDefaultKey);
  // Uses the same program name and key as the scan, because the two usage texts are compared
  // below.
  const std::string usage = UsageText(kProgram, kDefaultKey);
  if (scan.options) {
    if (!scan.error_output.empty()) Fail("options and an error", scan.error_output);
    const auto& positional = scan.options->positional;
    // The size test must come first, or the iterator arithmetic could step before the start of
    // args.
    if (positional.size() > args.size() ||
        !std::equal(positional.begin(), positional.end(), args.end() - positional.size())) {
      Fail("positional arguments are not the tail", input);
    }
  } else {
    const std::string& out = scan.error_output;
    // The length is tested first because the unsigned subtraction would wrap on a shorter text; a
    // nonzero compare means a mismatch.
    if (out.size() < usage.size() || out.compare(out.size() - usage.size(), usage.size(), usage)) {
      Fail("error without the usage text", out);
    }
  }

  for (const std::string& arg : args) {
    IntParse parsed = ParseInteger(arg);
    if (parsed.error.empty()) {
      // Signs, digits and the x of the hexadecimal prefix are all an accepted text can hold.
      if (arg.find_first_not_of("+-0123456789abcdefABCDEFxX") != std::string::npos) {
        Fail("accepted a text outside the number forms", arg);
      }
      CheckValueReadsBack(parsed.value);
    } else if (parsed.error != "parse error" && parsed.error != "value out of range") {
      Fail("unknown integer error", parsed.error);
    }
  }
  if (size >= 8) {
    int64_t value;
    // memcpy reads the value without requiring data to be aligned for int64_t.
    std::memcpy(&value, data, sizeof value);
    CheckValueReadsBack(value);
  }
  return 0;
}

}  // namespace pravellix::cli
