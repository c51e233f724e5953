#include "cli/options.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "common/go_quote.h"

namespace pravellix::cli {
namespace {

// One option of the command line: the usage text and the scanner are both made from this table,
// so they cannot drift apart.
struct OptionSpec {
  std::string_view name;       // without its dash
  std::string_view type_name;  // as the usage text names the value's kind
  std::string_view help;
  // The default as the usage text shows it (quoted); empty: no "(default ...)" part.
  std::string (*shown_default)(const std::string& default_api_key);
  // Takes the option's value; returns why it was refused ("" when it was taken).
  std::string (*set)(Options& options, const std::string& value);
};

std::string SetApiKey(Options& options, const std::string& value) {
  options.api_key = value;
  options.api_key_from_user = true;
  return "";
}

std::string SetProject(Options& options, const std::string& value) {
  IntParse parsed = ParseInteger(value);
  if (parsed.error.empty() && (parsed.value < std::numeric_limits<int32_t>::min() ||
                               parsed.value > std::numeric_limits<int32_t>::max())) {
    parsed.error = "value out of range";
  }
  if (parsed.error.empty()) options.project = static_cast<int32_t>(parsed.value);
  return parsed.error;
}

const OptionSpec kOptions[] = {
    {"api-key", "string", "The api key for your account",
     [](const std::string& key) { return key.empty() ? std::string() : GoQuote(key); }, SetApiKey},
    {"project", "int", "The id of the project you want to tunnel",
     [](const std::string&) { return std::string(); }, SetProject},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// One argument that starts with a dash, taken apart: "-name", "--name" or "-name=value".
struct FlagWord {
  std::string name;
  std::optional<std::string> value;
};

// Splits `arg` into its name and attached value; nullopt when its syntax is bad ("---x", "-=x").
std::optional<FlagWord> SplitFlag(const std::string& arg) {
  const size_t dashes = arg[1] == '-' ? 2 : 1;
  FlagWord word{arg.substr(dashes), std::nullopt};
  if (word.name.empty() || word.name[0] == '-' || word.name[0] == '=') return std::nullopt;
  if (size_t eq = word.name.find('=', 1); eq != std::string::npos) {
    word.value = word.name.substr(eq + 1);
    word.name.resize(eq);
  }
  return word;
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
  for (const OptionSpec& option : kOptions) {
    out += fmt::format("  -{} {}\n    \t{}", option.name, option.type_name, option.help);
    if (std::string shown = option.shown_default(default_api_key); !shown.empty())
      out += fmt::format(" (default {})", shown);
    out += '\n';
  }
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
  auto stop = [&](std::string output) {
    ScanResult result;
    result.error_output = std::move(output);
    return result;
  };
  auto fail = [&](const std::string& first_line) {
    return stop(first_line + "\n" + UsageText(program, default_api_key));
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument, or "-" alone
    ++i;
    if (arg == "--") break;  // ends the options and is dropped
    std::optional<FlagWord> word = SplitFlag(arg);
    if (!word) return fail("bad flag syntax: " + arg);
    const OptionSpec* option = FindOption(word->name);
    if (option == nullptr) {
      if (word->name == "h" || word->name == "help") return stop(UsageText(program, default_api_key));
      return fail("flag provided but not defined: -" + word->name);
    }
    if (!word->value && i < args.size()) word->value = args[i++];
    if (!word->value) return fail("flag needs an argument: -" + word->name);
    if (std::string refused = option->set(options, *word->value); !refused.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", GoQuote(*word->value), word->name, refused));
    }
  }
  options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  ScanResult result;
  result.options = std::move(options);
  return result;
}

}  // namespace pravellix::cli
