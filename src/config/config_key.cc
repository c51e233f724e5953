/*
 * Stores an account key in the config file, and masks keys for display. SaveKey checks the key
 * first, then creates the file or edits the text of the existing one; both ways end in
 * ReplaceFile. An edit swaps the bytes of the old setting or adds a line at the top, and the
 * edited text is parsed again before anything is written.
 */
#include "config/config_key.h"

#include <errno.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <memory>

#include "common/utf8.h"
#include "config/config_file.h"
#include "config/config_path.h"
#include "config/file_replace.h"
#include "config/private_file.h"
#include "config/toml_string.h"

namespace pravellix::config {
namespace {

constexpr std::string_view kMask = "****";
constexpr size_t kShownFromLength = 16;  // characters a key needs before any of it is shown
constexpr size_t kShownCharacters = 4;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string KeyLine(std::string_view key) {
  return "api_key = " + TomlBasicString(key);
}

// `text` with its api_key setting replaced by `key`, or with one added as the first line.
std::string WithKey(std::string_view text, const ConfigFile& parsed, std::string_view key) {
  std::string edited;
  if (parsed.api_key_setting) {
    const TextRange& range = *parsed.api_key_setting;
    // The range ends with the value's last byte, so a comment or line end after it survives.
    edited.append(text.substr(0, range.begin)).append(KeyLine(key)).append(text.substr(range.end));
    return edited;
  }
  // After a byte order mark; in the file's own line ends.
  const size_t start = text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
  const size_t first_end = text.find('\n');
  // The check for first_end > 0 keeps the index valid when the text starts with a line feed. A
  // text without any line feed gets "\n".
  const bool crlf = first_end != std::string_view::npos && first_end > 0 && text[first_end - 1] == '\r';
  // The setting goes to the top because in TOML a key placed after a header such as [tunnels.web]
  // would belong to that table.
  edited.append(text.substr(0, start)).append(KeyLine(key)).append(crlf ? "\r\n" : "\n");
  return edited.append(text.substr(start));
}

// The real path of an existing file, so that a symbolic link to it stays a link.
std::pair<std::string, Error> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free is the matching
  // deleter.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) {
    const boost::system::error_code code(errno, boost::system::system_category());
    return {std::string(), Error(code, fmt::format("{}: cannot resolve the path: {}", path, code.message()))};
  }
  return {std::string(real.get()), Error{}};
}

Error SaveNewFile(const std::string& path, std::string_view key) {
  if (Error error = MakeFolders(FolderOf(path), kNewFolderMode)) return error;
  return ReplaceFile(path, KeyLine(key) + "\n", kNewFileMode);
}

Error SaveIntoExistingFile(const std::string& path, PrivateFile file, std::string_view key) {
  auto [text, read_error] = ReadAtMost(file.fd.Get(), path, kMaxConfigBytes);
  if (read_error) return read_error;
  auto [parsed, parse_error] = ParseConfigText(path, text);
  if (parse_error) return parse_error;
  const std::string edited = WithKey(text, *parsed, key);
  // The edit touches one setting; had it broken anything else, the file is left as it was.
  auto [reread, reread_error] = ParseConfigText(path, edited);
  // A setting that is absent after the edit also fails here, since an empty optional never equals
  // a string.
  if (reread_error || reread->api_key != std::string(key)) {
    return Error(fmt::format("{}: cannot place the key in this file; nothing written", path));
  }
  auto [target, real_error] = RealPath(path);
  if (real_error) return real_error;
  // The mask drops the file type from st_mode and keeps the permission bits, so the replacement
  // has the old file's mode.
  return ReplaceFile(target, edited, file.status.st_mode & 07777);
}

}  // namespace

// Counts characters, not bytes, by skipping continuation bytes. The 16 characters
// "abcdefghijklmnop" give "****mnop"; with 15, only "****" is returned.
std::string MaskKey(std::string_view key) {
  size_t characters = 0;
  for (char c : key) characters += IsContinuationByte(c) ? 0 : 1;
  if (characters < kShownFromLength) return std::string(kMask);
  // Walks back from the end and counts a character at its lead byte, so the cut never falls inside
  // a multi-byte character.
  size_t start = key.size();
  for (size_t shown = 0; shown < kShownCharacters && start > 0;) {
    --start;
    if (!IsContinuationByte(key[start])) ++shown;
  }
  return std::string(kMask) + std::string(key.substr(start));
}

Error CheckKeyText(std::string_view key) {
  if (key.empty()) return Error("the key is empty");
  for (size_t i = 0; i < key.size();) {
    const Utf8Rune rune = DecodeUtf8(key.substr(i));
    if (!rune.valid) return Error("the key is not valid UTF-8");
    // Tests the decoded value, not single bytes: C2 85 is refused as U+0085, while a continuation
    // byte of 85 in another character passes.
    if (rune.value < 0x20 || rune.value == 0x7f || (rune.value >= 0x80 && rune.value <= 0x9f)) {
      return Error("the key holds a control character");
    }
    i += rune.length;
  }
  return Error{};
}

Error SaveKey(const std::string& path, std::string_view key) {
  if (path.empty()) return Error(kNoConfigPath);
  if (Error refused = CheckKeyText(key)) return refused;
  auto [file, open_error] = OpenPrivateFile(path);
  // Tested before the general error, because a missing file is a normal case here: the key gets a
  // new file.
  if (IsMissingFile(open_error)) return SaveNewFile(path, key);
  if (open_error) return open_error;
  // The open file is handed on, so the text is read from the descriptor opened above and not by
  // opening the path again.
  return SaveIntoExistingFile(path, std::move(file), key);
}

}  // namespace pravellix::config
