#include "cli/options.h"

#include <fmt/format.h>
#include <limits>

#include "common/go_quote.h"

namespace pravellix::cli {
namespace {

constexpr const char* kApiKeyUsage = "The api key for your account";
constexpr const char* kProjectUsage = "The id of the project you want to tunnel";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

IntParse ParseInteger(const std::string& text) {
  static const std::string kSyntax = "parse error";
  static const std::string kRange = "value out of range";
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return {0, kSyntax};

  // Only three forms: 0x or 0X hexadecimal, a leading 0 octal, decimal otherwise. Every other
  // character, an underscore or the letter of another base prefix included, is not a digit of the
  // base and refuses the whole text.
  int base = 10;
  std::string digits = s;
  if (s.size() >= 2 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') {
      base = 16, digits = s.substr(2);
    } else {
      base = 8, digits = s.substr(1);
    }
  }

  // Accumulate as a magnitude that may reach 2^63 (the most negative value).
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  bool any_digit = false;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return {0, kSyntax};
    any_digit = true;
    if (overflow) continue;
    if (magnitude > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!any_digit) return {0, kSyntax};
  if (overflow || (!negative && magnitude == kLimit)) return {0, kRange};
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {value, ""};
}

std::string UsageText(const std::string& program, const std::string& default_api_key) {
  std::string out = fmt::format("Usage of {}:\n", program);
  out += fmt::format("  -api-key string\n    \t{}", kApiKeyUsage);
  if (!default_api_key.empty()) out += fmt::format(" (default {})", GoQuote(default_api_key));
  out += '\n';
  out += fmt::format("  -project int\n    \t{}\n", kProjectUsage);
  return out;
}

ScanResult ScanOptions(const std::vector<std::string>& args, const std::string& program,
                       const std::string& default_api_key,
                       const std::optional<std::string>& environment_api_key) {
  Options options;
  options.api_key = default_api_key;
  if (environment_api_key && !environment_api_key->empty()) {
    options.api_key = *environment_api_key;
    options.api_key_from_user = true;
  }
  auto fail = [&](const std::string& first_line) {
    ScanResult result;
    result.error_output = first_line + "\n" + UsageText(program, default_api_key);
    return result;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument, or "-" alone
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "api-key" && name != "project") {
      if (name == "h" || name == "help") {
        ScanResult result;
        result.error_output = UsageText(program, default_api_key);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);

    if (name == "api-key") {
      options.api_key = value;
      options.api_key_from_user = true;
      continue;
    }
    IntParse parsed = ParseInteger(value);
    if (parsed.error.empty() && (parsed.value < std::numeric_limits<int32_t>::min() ||
                                 parsed.value > std::numeric_limits<int32_t>::max())) {
      parsed.error = "value out of range";
    }
    if (!parsed.error.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", GoQuote(value), name, parsed.error));
    }
    options.project = static_cast<int32_t>(parsed.value);
  }
  options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  ScanResult result;
  result.options = std::move(options);
  return result;
}

}  // namespace pravellix::cli
