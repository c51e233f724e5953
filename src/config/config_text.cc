// The one file that reads TOML (toml++): its header is large, so nothing else includes it.
#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "common/go_quote.h"
#include "common/terminal_text.h"
#include "config/config_file.h"
#include "config/config_key.h"
#include "config/setting_values.h"

namespace pravellix::config {
namespace {

// Counted in bytes, which equals characters here because IsTunnelName admits ASCII only.
constexpr size_t kMaxTunnelNameLength = 32;
constexpr std::string_view kTunnelsKey = "tunnels";
constexpr std::string_view kProjectKey = "project";
constexpr std::string_view kLocalKey = "local";

// The top-level string settings: their keys, where they go and the form their value must have.
struct StringSetting {
  std::string_view key;
  // Where a value that passes check is stored; a pointer to member lets CheckStringSetting serve
  // each row with the same code.
  std::optional<std::string> ConfigFile::*field;
  Error (*check)(std::string_view value);
  bool secret;  // never shown in an error
};

// Check looks a top-level key up here. Its unknown-key message spells the key names out by hand,
// so a new row needs a change there as well.
const StringSetting kStringSettings[] = {
    {"api_key", &ConfigFile::api_key, &CheckKeyText, true},
    {"api_host", &ConfigFile::api_host, &CheckApiHost, false},
    {"tunnel_host", &ConfigFile::tunnel_host, &CheckTunnelHost, false},
    {"inspect", &ConfigFile::inspect, &CheckInspectAddress, false},
};

// The words carry their article because callers put them straight after "not", as in "api_key must
// be a string, not an integer".
std::string_view TypeWord(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// The ranges are compared by hand, so the locale has no say and the bytes of a non-ASCII letter
// are refused: "web-1" passes, "" and "my app" do not.
bool IsTunnelName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTunnelNameLength &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

// A key and its value, as a table holds them.
struct Entry {
  // Both pointers borrow from the parsed table, so an Entry is good only while that table lives
  // unchanged.
  const toml::key* key;
  const toml::node* value;
};

// The entries of `table` in the order they stand in the file (a table keeps its keys sorted).
std::vector<Entry> InFileOrder(const toml::table& table) {
  std::vector<Entry> entries;
  for (auto&& [key, value] : table) entries.push_back(Entry{&key, &value});
  // Line first, then column, which decides between keys on one line: in { project = 1, local =
  // "a:1" } project comes first, though local sorts before it. So errors are met in file order
  // within a table, and tunnels are listed as the file has them.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = a.key->source().begin;
    const auto& pb = b.key->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// Byte offsets of toml++'s positions (lines and columns from 1, columns counted in code points).
class TextPositions {
 public:
  // Notes where each line starts, so that Offset can jump to a line without a scan from the top:
  // "a\nbc" gives 0 and 2. The text is only viewed and must outlive this object.
  explicit TextPositions(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // Starts at the line's first byte and steps over bytes until the wanted column. In "é = 1" the é
  // takes two bytes, so column 2 is offset 2 and column 3, the equals sign, is offset 3. A
  // position past the text gives the text's size.
  size_t Offset(const toml::source_position& position) const {
    if (position.line == 0 || position.line > line_starts_.size()) return text_.size();
    size_t offset = line_starts_[position.line - 1];
    for (toml::source_index column = 1; column < position.column && offset < text_.size();) {
      ++offset;
      // A code point's continuation bytes belong to its column.
      if (offset >= text_.size() || (static_cast<unsigned char>(text_[offset]) & 0xC0) != 0x80) ++column;
    }
    return std::min(offset, text_.size());
  }

 private:
  std::string_view text_;
  std::vector<size_t> line_starts_;
};

// Walks the parsed table down to each tunnel's keys, stops at the first error and copies good
// values into the ConfigFile. It keeps a reference to the path and a view of the text, so both
// must outlive it.
class Checker {
 public:
  Checker(const std::string& path, std::string_view text) : path_(path), positions_(text) {}

  Error Check(const toml::table& root, ConfigFile& file) {
    for (const Entry& entry : InFileOrder(root)) {
      const std::string_view key = entry.key->str();
      if (key == kTunnelsKey) {
        if (Error error = CheckTunnels(entry, file)) return error;
        continue;
      }
      auto setting = std::find_if(std::begin(kStringSettings), std::end(kStringSettings),
                                  [&](const StringSetting& s) { return s.key == key; });
      if (setting == std::end(kStringSettings)) {
        return At(entry.key->source(),
                  fmt::format("unknown key {} (the keys are api_key, api_host, tunnel_host, inspect and "
                              "tunnels)",
                              GoQuote(key)));
      }
      if (Error error = CheckStringSetting(*setting, entry, file)) return error;
    }
    return Error{};
  }

 private:
  Error At(const toml::source_region& where, std::string_view what) const {
    if (where.begin.line == 0) return Error(fmt::format("{}: {}", path_, what));
    return Error(fmt::format("{}:{}: {}", path_, where.begin.line, what));
  }

  Error CheckStringSetting(const StringSetting& setting, const Entry& entry, ConfigFile& file) {
    const auto* value = entry.value->as_string();
    if (value == nullptr) {
      return At(entry.value->source(),
                fmt::format("{} must be a string, not {}", setting.key, TypeWord(entry.value->type())));
    }
    const std::string& text = value->get();
    if (Error refused = setting.check(text)) {
      // For a secret the message gives the reason without the value; this relies on check keeping
      // the value out of its own text too, as CheckKeyText promises.
      if (setting.secret) {
        return At(entry.value->source(), fmt::format("{}: {}", setting.key, refused.Text()));
      }
      return At(entry.value->source(),
                fmt::format("{} = {}: {}", setting.key, GoQuote(text), refused.Text()));
    }
    file.*setting.field = text;
    if (setting.field == &ConfigFile::api_key) {
      // Kept as byte offsets so that the setting can be replaced in the text itself: from the
      // key's first byte to the value's end, without a comment that follows on the line.
      file.api_key_setting = TextRange{positions_.Offset(entry.key->source().begin),
                                       positions_.Offset(entry.value->source().end)};
    }
    return Error{};
  }

  Error CheckTunnels(const Entry& entry, ConfigFile& file) {
    const auto* tunnels = entry.value->as_table();
    if (tunnels == nullptr) {
      return At(entry.value->source(),
                fmt::format("tunnels must be a table, not {}", TypeWord(entry.value->type())));
    }
    std::map<int32_t, std::string> names_by_project;
    for (const Entry& tunnel : InFileOrder(*tunnels)) {
      TunnelEntry parsed;
      if (Error error = CheckTunnel(tunnel, parsed)) return error;
      // emplace leaves an existing entry alone, so for a project already taken, place points at
      // the earlier tunnel. With a and then b both on project 5, the error stands at b's project
      // line and names a as the holder.
      auto [place, added] = names_by_project.emplace(parsed.project, parsed.name);
      if (!added) {
        return At(project_source_, fmt::format("tunnel {} has project {}, as tunnel {} has: one tunnel per "
                                               "project",
                                               GoQuote(parsed.name), parsed.project, GoQuote(place->second)));
      }
      file.tunnels.push_back(std::move(parsed));
    }
    return Error{};
  }

  Error CheckTunnel(const Entry& tunnel, TunnelEntry& parsed) {
    const std::string_view name = tunnel.key->str();
    if (!IsTunnelName(name)) {
      return At(tunnel.key->source(), fmt::format("bad tunnel name {}: use 1 to {} of A-Z a-z 0-9 - _",
                                                  GoQuote(name), kMaxTunnelNameLength));
    }
    const auto* table = tunnel.value->as_table();
    if (table == nullptr) {
      return At(tunnel.value->source(), fmt::format("tunnel {} must be a table, not {}", GoQuote(name),
                                                    TypeWord(tunnel.value->type())));
    }
    parsed.name = std::string(name);
    parsed.line = static_cast<int>(tunnel.key->source().begin.line);
    // A flag of its own, because project = 0 is accepted and so could not stand for a missing key.
    bool has_project = false;
    for (const Entry& entry : InFileOrder(*table)) {
      const std::string_view key = entry.key->str();
      if (key == kProjectKey) {
        if (Error error = CheckProject(name, entry, parsed)) return error;
        has_project = true;
      } else if (key == kLocalKey) {
        if (Error error = CheckLocal(name, entry, parsed)) return error;
      } else {
        return At(entry.key->source(), fmt::format("unknown key {} in tunnel {} (a tunnel's keys are project "
                                                   "and local)",
                                                   GoQuote(key), GoQuote(name)));
      }
    }
    if (!has_project) return At(tunnel.key->source(), fmt::format("tunnel {} has no project", GoQuote(name)));
    return Error{};
  }

  Error CheckProject(std::string_view name, const Entry& entry, TunnelEntry& parsed) {
    const auto* value = entry.value->as_integer();
    if (value == nullptr) {
      return At(entry.value->source(), fmt::format("project in tunnel {} must be an integer, not {}",
                                                   GoQuote(name), TypeWord(entry.value->type())));
    }
    const int64_t project = value->get();
    // Checked in 64 bits before the cast, which could otherwise change the number silently:
    // 2147483647 passes, 2147483648 is refused. Zero and negative numbers pass.
    if (project < std::numeric_limits<int32_t>::min() || project > std::numeric_limits<int32_t>::max()) {
      return At(entry.value->source(), fmt::format("project = {} in tunnel {}: out of range (a signed 32-bit "
                                                   "integer)",
                                                   project, GoQuote(name)));
    }
    parsed.project = static_cast<int32_t>(project);
    // Overwritten by each tunnel. CheckTunnels reads it right after CheckTunnel succeeds, which
    // needs a project, so it then belongs to the tunnel just read.
    project_source_ = entry.value->source();
    return Error{};
  }

  Error CheckLocal(std::string_view name, const Entry& entry, TunnelEntry& parsed) {
    const auto* value = entry.value->as_string();
    if (value == nullptr) {
      return At(entry.value->source(), fmt::format("local in tunnel {} must be a string, not {}",
                                                   GoQuote(name), TypeWord(entry.value->type())));
    }
    if (Error refused = CheckLocalAddress(value->get())) {
      return At(entry.value->source(), fmt::format("local = {} in tunnel {}: {}", GoQuote(value->get()),
                                                   GoQuote(name), refused.Text()));
    }
    parsed.local = value->get();
    return Error{};
  }

  const std::string& path_;
  TextPositions positions_;
  toml::source_region project_source_;  // of the project last read: where a second use is reported
};

}  // namespace

// Syntax is settled first, then keys and values; a file half filled when a check fails is dropped.
// A key given twice is a syntax error in TOML, so Checker meets each key of a table once.
std::pair<std::optional<ConfigFile>, Error> ParseConfigText(const std::string& path, std::string_view text) {
  toml::table root;
  // toml++ reports bad syntax by throwing; the exception ends in this function and becomes an
  // Error like the others.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The parser's description may quote bytes of the file.
    const std::string what = EscapeControlBytes(error.description());
    const auto line = error.source().begin.line;
    if (line == 0) return {std::nullopt, Error(fmt::format("{}: {}", path, what))};
    return {std::nullopt, Error(fmt::format("{}:{}: {}", path, line, what))};
  }
  ConfigFile file;
  file.path = path;
  if (Error error = Checker(path, text).Check(root, file)) return {std::nullopt, std::move(error)};
  return {std::move(file), Error{}};
}

}  // namespace pravellix::config
