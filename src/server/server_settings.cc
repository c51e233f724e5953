/*
 * Turns the command line and JSON files into one checked ServerSettings. ParseServerOptions looks
 * each argument up in a table whose rows write straight into the settings, in argument order: a
 * later listen address replaces an earlier one, while projects add up. JSON projects and --project
 * share a second table of field names and setters. The parsers check mainly form; ranges,
 * duplicates and missing fields wait for ValidateSettings, which runs last, after the demo project
 * has been added if no other was given.
 */
#include "server/server_settings.h"

#include <charconv>
#include <cctype>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "common/loopback.h"
#include "server/host_port.h"

namespace pravellix::server {
namespace json = boost::json;
namespace {

// 1048576 bytes; a file of exactly this size still loads.
constexpr size_t kMaxConfigBytes = 1 << 20;
// Holds for identifiers too. The messages in ValidateSettings spell the number out, so change them
// together.
constexpr size_t kMaxKeyBytes = 4096;

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// 63 is the DNS limit for one label. Upper case is refused here, but the field table lowers its
// input first, so "Demo" from a file or option arrives as "demo" and passes. The empty test has to
// come first, as front() needs a character.
bool ValidSubdomain(const std::string& label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A key travels in an Authorization header: visible ASCII only, so it cannot end a header line.
bool ValidKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  // Leaves out space (0x20) and DEL (0x7f). Bytes of 0x80 and up fail either way: as a signed char
  // they are negative, as an unsigned one they are above 0x7f.
  return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool ValidIdentifier(const std::string& identifier) {
  return ValidKey(identifier);
}

// On a parse error the project keeps the target it had.
Error ApplyTarget(const std::string& text, Project& project) {
  auto [target, err] = ParseTargetUrl(text);
  if (err) return err;
  project.target = {target.scheme, target.host, target.port};
  return {};
}

// A project's fields, one row each, as the JSON file and the --project option both name them.
// A field holds either a 32-bit integer or a text; "key" may be given more than once.
struct ProjectField {
  std::string_view name;
  // Each row sets exactly one of the two setters and leaves the other null; callers test
  // set_number to choose, then call set_text without a test.
  void (*set_number)(Project&, int);              // for integer fields
  Error (*set_text)(Project&, std::string text);  // for text fields
};

// A row added here is accepted in both the JSON file and --project. Setters store what they get,
// except that "target" is parsed and "subdomain" lowered. Repeating a field in --project
// overwrites it, so "id=1,id=2" gives 2, while each "key" is appended.
const ProjectField kProjectFields[] = {
    {"id", [](Project& p, int n) { p.id = n; }, nullptr},
    {"port", [](Project& p, int n) { p.port = n; }, nullptr},
    {"identifier", nullptr,
     [](Project& p, std::string t) {
       p.identifier = std::move(t);
       return Error();
     }},
    {"subdomain", nullptr,
     [](Project& p, std::string t) {
       // Lowered so that "Demo" and "demo" meet as duplicates in ValidateSettings.
       p.subdomain = Lower(std::move(t));
       return Error();
     }},
    {"hostname", nullptr,
     [](Project& p, std::string t) {
       p.hostname = std::move(t);
       return Error();
     }},
    {"target", nullptr, [](Project& p, std::string t) { return ApplyTarget(t, p); }},
    {"key", nullptr,
     [](Project& p, std::string t) {
       p.keys.push_back(std::move(t));
       return Error();
     }},
};

// The match is exact, case included. The result points into the static table, so it stays valid;
// null means an unknown name.
const ProjectField* FindProjectField(std::string_view name) {
  for (const auto& field : kProjectFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// A whole decimal 32-bit integer, with an optional sign after optional leading white space.
std::optional<int> ParseInt32(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand: " +7" gives
  // 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared as well: "12x"
  // and "12 " are refused. A value such as 99999999999 fails through ec as out of range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Fields that are absent keep their Project defaults, so a project without "id" has id 0. A
// missing identifier, subdomain or key is caught later by ValidateSettings.
Error ProjectFromJson(const json::value& value, Project& project) {
  const json::object* obj = value.if_object();
  if (obj == nullptr) return Error("each project must be a JSON object");
  for (const auto& [key, item] : *obj) {
    // The file also takes "keys", as a list of keys or one key.
    const ProjectField* field =
        FindProjectField(key == "keys" ? std::string_view("key") : std::string_view(key));
    if (field == nullptr) return Error("unknown project field \"" + std::string(key) + "\"");
    if (field->set_number) {
      // Boost.JSON holds 1.0 as a double and numbers above the int64 range as uint64, so both give
      // null here. The range test comes before the cast because 4294967297 would otherwise turn
      // into 1.
      const auto* number = item.if_int64();
      if (number == nullptr || *number < INT32_MIN || *number > INT32_MAX)
        return Error("project field \"" + std::string(key) + "\" must be a 32-bit integer");
      field->set_number(project, static_cast<int>(*number));
    } else if (field->name == "key") {
      // "key" and "keys" both arrive here and both take one string or a list. They add up:
      // {"key":"a","keys":["b","c"]} yields three keys. The setter's result is dropped because the
      // key setter returns no error.
      if (const auto* text = item.if_string()) {
        field->set_text(project, std::string(*text));
        continue;
      }
      const auto* list = item.if_array();
      if (list == nullptr) return Error("project field \"keys\" must be a list of strings");
      for (const auto& entry : *list) {
        if (!entry.is_string()) return Error("project field \"keys\" must be a list of strings");
        field->set_text(project, std::string(entry.get_string()));
      }
    } else {
      const auto* text = item.if_string();
      if (text == nullptr) return Error("project field \"" + std::string(key) + "\" must be a string");
      if (Error e = field->set_text(project, std::string(*text))) return e;
    }
  }
  return {};
}

}  // namespace

// The target keeps ForwardTarget's defaults unless --target replaces it. ServerUsage repeats these
// values in its closing text, so the two must change together.
Project DemoProject() {
  Project demo;
  demo.id = 1;
  demo.identifier = "demo-identifier";
  demo.subdomain = "demo";
  demo.keys = {"demo-key"};
  return demo;
}

// Adds to `settings` instead of replacing them: projects are appended, and only the listen
// addresses named in the text are overwritten. After an error the settings may be partly changed;
// ParseServerOptions then discards them.
Error ParseSettingsJson(const std::string& text, ServerSettings& settings) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return Error("invalid JSON: " + ec.message());
  const json::object* obj = root.if_object();
  if (obj == nullptr) return Error("the configuration must be a JSON object");
  for (const auto& [key, field] : *obj) {
    if (key == "projects") {
      const auto* list = field.if_array();
      if (list == nullptr) return Error("\"projects\" must be a list");
      for (const auto& item : *list) {
        // A new Project for each item, so that no field carries over from the one before.
        Project project;
        if (Error e = ProjectFromJson(item, project)) return e;
        settings.projects.push_back(std::move(project));
      }
    } else if (key == "apiListen" || key == "tunnelListen" || key == "publicListen") {
      const auto* value = field.if_string();
      if (value == nullptr) return Error("\"" + std::string(key) + "\" must be a string");
      // The last branch can only be publicListen, because the condition above lets just three
      // names in. A fourth address would need both places changed.
      std::string& slot = key == "apiListen"      ? settings.api_listen
                          : key == "tunnelListen" ? settings.tunnel_listen
                                                  : settings.public_listen;
      slot = std::string(*value);
    } else {
      return Error("unknown configuration field \"" + std::string(key) + "\"");
    }
  }
  return {};
}

Error LoadSettingsFile(const std::string& path, ServerSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read configuration file \"" + path + "\"");
  std::string text;
  char chunk[4096];
  // The last, short read fails but still delivers bytes, which gcount() reports. A file of 5000
  // bytes gives 4096, then 904 from a failed read, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // Tested after each chunk, so an oversized file is given up at most one chunk past the limit.
    if (text.size() > kMaxConfigBytes) return Error("configuration file \"" + path + "\" is too large");
  }
  if (Error e = ParseSettingsJson(text, settings)) return Error(path + ": " + e.Text());
  return {};
}

std::pair<Project, Error> ParseProjectOption(const std::string& text) {
  Project project;
  bool has_id = false;
  std::stringstream parts(text);
  std::string part;
  // Commas separate the parts, so a key that contains a comma can only come from a JSON file. An
  // empty part, as in "id=1,,key=k", is refused below for having no '='.
  while (std::getline(parts, part, ',')) {
    // Only the first '=' splits, so "key=a=b" gives the key "a=b".
    size_t eq = part.find('=');
    if (eq == std::string::npos) return {{}, Error("invalid project option part \"" + part + "\"")};
    std::string name = part.substr(0, eq), value = part.substr(eq + 1);
    const ProjectField* field = FindProjectField(name);
    if (field == nullptr) return {{}, Error("unknown project option part \"" + name + "\"")};
    if (field->set_number) {
      std::optional<int> number = ParseInt32(value);
      if (!number) return {{}, Error("invalid number in project option: \"" + value + "\"")};
      field->set_number(project, *number);
      // Remembered apart from the value, since id 0 written out could not be told from the
      // default.
      has_id = has_id || name == "id";
    } else if (Error e = field->set_text(project, value)) {
      return {{}, e};
    }
  }
  if (!has_id) return {{}, Error("project option needs id=")};
  return {project, Error()};
}

// Reports the first problem found and changes nothing. It has to see the final settings, with the
// demo project already in place.
Error ValidateSettings(const ServerSettings& settings) {
  if (settings.projects.empty()) return Error("no project configured");
  std::set<int> ids;
  std::set<std::string> identifiers, subdomains;
  for (const auto& p : settings.projects) {
    std::string name = "project " + std::to_string(p.id);
    // insert() reports false in `second` when the value is already there, so one call both tests
    // and records.
    if (!ids.insert(p.id).second) return Error(name + ": duplicate id");
    if (!ValidIdentifier(p.identifier))
      return Error(name + ": identifier must be 1 to 4096 visible ASCII characters");
    if (!identifiers.insert(p.identifier).second) return Error(name + ": duplicate identifier");
    if (!ValidSubdomain(p.subdomain))
      return Error(name + ": subdomain must be one DNS label (a-z, 0-9, '-')");
    if (!subdomains.insert(p.subdomain).second) return Error(name + ": duplicate subdomain");
    if (p.keys.empty()) return Error(name + ": needs at least one key");
    for (const auto& key : p.keys) {
      if (!ValidKey(key)) return Error(name + ": keys must be 1 to 4096 visible ASCII characters");
    }
    // The table's setter stores any 32-bit integer, so "port=70000" parses and is refused only
    // here. 0 is allowed and stands for the public entry's port.
    if (p.port < 0 || p.port > 65535) return Error(name + ": port out of range");
  }
  for (const std::string* address :
       {&settings.api_listen, &settings.tunnel_listen, &settings.public_listen}) {
    auto [hp, err] = ParseHostPort(*address);
    if (err) return err;
    // The demo key is public knowledge: never let it guard anything reachable from outside.
    if (settings.demo_project && !IsLoopbackHost(hp.host))
      return Error(
          "the built-in demo project is served on loopback addresses only; configure "
          "projects with --config or --project to listen on " +
          *address);
  }
  // True when exactly one of the two is empty. SetUpTls relies on this and looks at cert_file
  // only.
  if (settings.cert_file.empty() != settings.key_file.empty()) return Error("--cert and --key go together");
  return {};
}

namespace {

// What the command line fills in: the settings, and the demo project's target, which applies only
// when no project is configured.
struct OptionValues {
  // Both are references to locals of ParseServerOptions, so this must not outlive that call. The
  // demo target is kept apart because whether there is a demo project is known only after the last
  // argument.
  ServerSettings& settings;
  std::string& demo_target;
};

// The command line's options, one row each: its lines in the usage text (where "{}" stands for the
// default, taken from the settings' own defaults) and what its value sets.
struct ServerOption {
  std::string_view name;
  // Empty for an option described in another row's text, as --key is under --cert.
  std::string_view usage;
  // Null prints the usage text as it stands. Otherwise the text is a format string, in which a
  // literal brace would have to be doubled.
  std::string (*default_text)();
  Error (*apply)(OptionValues&, const std::string& value);
  bool takes_value = true;  // false: a switch, given by its name alone
};

Error SetText(std::string& slot, const std::string& value) {
  slot = value;
  return {};
}

// A count from 1 to 1048576 for `option`.
Error SetCount(size_t& slot, const char* option, const std::string& value) {
  // from_chars takes neither white space nor a sign for an unsigned type, so "-1" and "+5" are
  // refused, as are "10k" and 0. The slot changes only once the value has passed.
  size_t count = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (ec != std::errc() || end != value.data() + value.size() || count == 0 || count > (1u << 20))
    return Error(std::string(option) + " takes a number from 1 to 1048576, not \"" + value + "\"");
  slot = count;
  return Error();
}

// The usage text follows the order of these rows.
const ServerOption kServerOptions[] = {
    {"--config", "  --config FILE          projects (and listen addresses) from a JSON file\n", nullptr,
     [](OptionValues& o, const std::string& v) { return LoadSettingsFile(v, o.settings); }},
    {"--project",
     "  --project FIELDS       a project: id=N,key=K,identifier=I,subdomain=S[,target=URL]\n"
     "                         (repeatable)\n",
     nullptr,
     [](OptionValues& o, const std::string& v) {
       auto [project, err] = ParseProjectOption(v);
       if (!err) o.settings.projects.push_back(std::move(project));
       return err;
     }},
    {"--target",
     "  --target URL           forwarding target of the built-in demo project\n"
     "                         (default {})\n",
     [] {
       ForwardTarget target;
       return target.scheme + "://" + JoinHostPort(target.host, target.port);
     },
     [](OptionValues& o, const std::string& v) { return SetText(o.demo_target, v); }},
    {"--api-listen", "  --api-listen HOST:PORT     web API over HTTPS (default {})\n",
     [] { return ServerSettings().api_listen; },
     [](OptionValues& o, const std::string& v) { return SetText(o.settings.api_listen, v); }},
    {"--tunnel-listen", "  --tunnel-listen HOST:PORT  tunnel server (default {})\n",
     [] { return ServerSettings().tunnel_listen; },
     [](OptionValues& o, const std::string& v) { return SetText(o.settings.tunnel_listen, v); }},
    {"--tunnel-tls",
     "  --tunnel-tls               the tunnel server speaks TLS, with the web API's certificate\n"
     "                             (clients use PRAVELLIX_TUNNEL_HOST=tls://HOST:PORT)\n",
     nullptr,
     [](OptionValues& o, const std::string&) {
       o.settings.tunnel_tls = true;
       return Error();
     },
     false},
    {"--public-listen", "  --public-listen HOST:PORT  public HTTP entry (default {})\n",
     [] { return ServerSettings().public_listen; },
     [](OptionValues& o, const std::string& v) { return SetText(o.settings.public_listen, v); }},
    {"--cert", "  --cert FILE --key FILE     TLS certificate and key (PEM) of the web API\n", nullptr,
     [](OptionValues& o, const std::string& v) { return SetText(o.settings.cert_file, v); }},
    {"--key", "", nullptr,
     [](OptionValues& o, const std::string& v) { return SetText(o.settings.key_file, v); }},
    {"--cert-out",
     "  --cert-out PATH        where the self-signed certificate is written\n"
     "                         (default ./{})\n",
     [] { return ServerSettings().cert_out; },
     [](OptionValues& o, const std::string& v) { return SetText(o.settings.cert_out, v); }},
    {"--max-streams", "  --max-streams N        streams one tunnel may hold open at once (default {})\n",
     [] { return std::to_string(ServerSettings().max_streams); },
     [](OptionValues& o, const std::string& v) {
       return SetCount(o.settings.max_streams, "--max-streams", v);
     }},
    {"--max-per-address",
     "  --max-per-address N    public connections one address may hold open at once\n"
     "                         (default {}; behind a proxy on this host, all come from its address)\n",
     [] { return std::to_string(ServerSettings().max_per_address); },
     [](OptionValues& o, const std::string& v) {
       return SetCount(o.settings.max_per_address, "--max-per-address", v);
     }},
};

}  // namespace

std::string ServerUsage() {
  std::string usage = "Usage: pravellix-server [options]\n";
  for (const auto& option : kServerOptions) {
    // The format string comes from the table at run time, so fmt::runtime turns off fmt's
    // compile-time check. For --cert-out, "./{}" becomes "./pravellix-server-cert.pem".
    usage += option.default_text ? fmt::format(fmt::runtime(option.usage), option.default_text())
                                 : std::string(option.usage);
  }
  usage +=
      "  --help                 this text\n"
      "Port 0 picks any free port; the bound addresses are printed at start-up.\n"
      "Without --config and --project, one demo project is served: id 1, key \"demo-key\",\n"
      "identifier \"demo-identifier\", subdomain \"demo\".\n";
  return usage;
}

// Arguments take effect one by one, so an error before --help is returned as an error, while
// whatever follows --help is not looked at. Errors come with default options, never with
// half-filled ones.
std::pair<ParsedOptions, Error> ParseServerOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  ServerSettings& s = parsed.settings;
  std::string demo_target;
  OptionValues values{s, demo_target};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    if (name == "--help" || name == "-help" || name == "-h") {
      parsed.help = true;
      return {parsed, Error()};
    }
    if (name.rfind("--", 0) != 0) return {{}, Error("unexpected argument \"" + name + "\"")};
    // Splits at the first '=', so "--project=id=1,key=k" gives the value "id=1,key=k".
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const ServerOption* option = nullptr;
    for (const auto& row : kServerOptions) {
      if (row.name == name) option = &row;
    }
    if (option == nullptr) return {{}, Error("unknown option " + name)};
    if (!option->takes_value) {
      if (has_value) return {{}, Error("option " + name + " takes no value")};
    } else if (!has_value) {
      if (i + 1 >= args.size()) return {{}, Error("option " + name + " needs a value")};
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "--".
      value = args[++i];
    }
    if (Error e = option->apply(values, value)) return {{}, e};
  }
  // Decided after the loop, so --target may stand before or after --config and --project. An empty
  // --target counts as not given.
  if (s.projects.empty()) {
    s.projects.push_back(DemoProject());
    // Set before ValidateSettings runs, since this flag is what limits the listeners to loopback
    // addresses there.
    s.demo_project = true;
    if (!demo_target.empty()) {
      if (Error e = ApplyTarget(demo_target, s.projects.back())) return {{}, e};
    }
  } else if (!demo_target.empty()) {
    return {{}, Error("--target applies to the built-in demo project only; give each project its target")};
  }
  if (Error e = ValidateSettings(s)) return {{}, e};
  return {parsed, Error()};
}

}  // namespace pravellix::server
