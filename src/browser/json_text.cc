/*
 * Reads and writes JSON text by hand, one byte position at a time. ReadJsonDocument runs a Reader
 * that walks the text once by recursive descent: ReadValue picks a method by the first byte, and
 * ReadObject and ReadArray call it again for their contents. The methods share the position i_,
 * and the first one to return false ends the whole read with an empty, invalid document. The
 * functions after the reader write strings, compare keys and turn number literals into integers.
 */
#include "browser/json_text.h"

#include <charconv>
#include <cstdint>

#include "common/utf8.h"

namespace pravellix::browser {
namespace {

// ReadValue, ReadObject and ReadArray call each other, so every nested bracket uses call stack;
// this bound stops a text made of opening brackets from exhausting it.
constexpr int kMaxNesting = 10000;

// Does not check the code point: callers pass no surrogate and nothing above 0x10ffff. The first
// byte tells the length and each later byte holds six bits, so 0x20ac becomes e2 82 ac.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

constexpr char32_t kReplacement = 0xfffd;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict, single-pass reader: any deviation from the JSON grammar makes the whole text invalid.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  JsonDocument Read() {
    JsonDocument doc;
    SkipSpace();
    if (At('{')) {
      doc.is_object = true;
      // The outermost object counts as level 1. On failure a fresh document is returned, so
      // members read before the error are dropped.
      if (!ReadObject(&doc.members, 1)) return {};
    } else {
      JsonMember ignored;
      if (!ReadValue(ignored, 0)) return {};
    }
    SkipSpace();
    if (i_ != s_.size()) return {};
    doc.valid = true;
    if (!doc.is_object) doc.members.clear();
    return doc;
  }

 private:
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a truncated word such as "tru" compares unequal and
    // nothing is read past the end.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Reads one value at the current position into `out` (kind and scalar text).
  bool ReadValue(JsonMember& out, int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        out.kind = JsonMember::Kind::kObject;
        return ReadObject(nullptr, depth + 1);
      case '[':
        out.kind = JsonMember::Kind::kArray;
        return ReadArray(depth + 1);
      case '"':
        out.kind = JsonMember::Kind::kString;
        return ReadString(out.value);
      case 't':
        out.kind = JsonMember::Kind::kBool;
        return Literal("true");
      case 'f':
        out.kind = JsonMember::Kind::kBool;
        return Literal("false");
      case 'n':
        out.kind = JsonMember::Kind::kNull;
        return Literal("null");
      default:
        // Any other byte is tried as a number. ReadNumber refuses what does not start like one,
        // which also rejects a ']' right after a comma.
        out.kind = JsonMember::Kind::kNumber;
        return ReadNumber(out.value);
    }
  }

  // At '{'. Keeps the members when `members` is given.
  bool ReadObject(std::vector<JsonMember>* members, int depth) {
    if (depth > kMaxNesting) return false;
    ++i_;
    SkipSpace();
    // An empty object is accepted only here. After a comma the loop insists on a key, so {"a":1,}
    // is invalid.
    if (At('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!At('"')) return false;
      JsonMember member;
      if (!ReadString(member.key)) return false;
      SkipSpace();
      if (!At(':')) return false;
      ++i_;
      SkipSpace();
      if (!ReadValue(member, depth)) return false;
      // Duplicate keys stay as separate entries; choosing between them is left to the user of the
      // members.
      if (members) {
        members->push_back(std::move(member));
      }
      SkipSpace();
      if (At(',')) {
        ++i_;
        continue;
      }
      if (At('}')) {
        ++i_;
        return true;
      }
      return false;
    }
  }

  // At '['.
  bool ReadArray(int depth) {
    if (depth > kMaxNesting) return false;
    ++i_;
    SkipSpace();
    if (At(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      SkipSpace();
      JsonMember ignored;
      if (!ReadValue(ignored, depth)) return false;
      SkipSpace();
      if (At(',')) {
        ++i_;
        continue;
      }
      if (At(']')) {
        ++i_;
        return true;
      }
      return false;
    }
  }

  // Checks the grammar and keeps the literal as text, so a number of any size or precision passes.
  // After a leading 0 no further integer digit is taken: "01" yields "0", and the caller then
  // fails on the 1, where it needs a separator or the end.
  bool ReadNumber(std::string& literal) {
    size_t start = i_;
    if (At('-')) ++i_;
    if (At('0')) {
      ++i_;
    } else if (i_ < s_.size() && IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (At('.')) {
      ++i_;
      if (!(i_ < s_.size() && IsDigit(s_[i_]))) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (At('e') || At('E')) {
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!(i_ < s_.size() && IsDigit(s_[i_]))) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    literal.assign(s_.substr(start, i_ - start));
    return true;
  }

  // Four hex digits at the current position, or -1.
  int32_t Hex4() {
    // The subtraction cannot wrap because i_ never passes the end of the text. i_ moves only once
    // all four digits are known to be good.
    if (s_.size() - i_ < 4) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexValue(s_[i_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  // At '"'. Decodes into `out`.
  bool ReadString(std::string& out) {
    ++i_;
    out.clear();
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!ReadEscape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      Utf8Rune r = DecodeUtf8(s_.substr(i_));
      if (r.valid) {
        out.append(s_.substr(i_, r.length));
      } else {
        AppendUtf8(out, kReplacement);
      }
      i_ += r.length;
    }
    return false;  // the text ended inside the string
  }

  // At '\\'.
  bool ReadEscape(std::string& out) {
    ++i_;
    if (i_ >= s_.size()) return false;
    char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int32_t unit = Hex4();
    if (unit < 0) return false;
    if (unit < 0xd800 || unit > 0xdfff) {
      AppendUtf8(out, static_cast<char32_t>(unit));
      return true;
    }
    // A high surrogate joins a following \u low surrogate; anything else leaves a replacement
    // character and the following escape is read on its own.
    if (unit <= 0xdbff && s_.substr(i_, 2) == "\\u") {
      size_t save = i_;
      i_ += 2;
      int32_t low = Hex4();
      if (low < 0) return false;
      if (low >= 0xdc00 && low <= 0xdfff) {
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) +
                            (static_cast<char32_t>(low) - 0xdc00));
        return true;
      }
      i_ = save;
    }
    AppendUtf8(out, kReplacement);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212a) return 'k';  // Kelvin sign
  if (r == 0x17f) return 's';   // long s
  return r;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Utf8Rune r = DecodeUtf8(text.substr(i));
    if (!r.valid) {
      out.append("\\ufffd");
    } else if (r.value == 0x2028) {
      // JSON allows U+2028 and U+2029 unescaped, but JavaScript before ES2019 took them as line
      // ends inside string literals.
      out.append("\\u2028");
    } else if (r.value == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(text.substr(i, r.length));
    }
    i += r.length;
  }
  out.push_back('"');
}

JsonDocument ReadJsonDocument(std::string_view text) { return Reader(text).Read(); }

bool KeyFoldsTo(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  // The two positions advance separately because texts that fold alike can differ in length: the
  // Kelvin sign takes three bytes, k one.
  while (i < key.size() && j < field.size()) {
    Utf8Rune a = DecodeUtf8(key.substr(i));
    Utf8Rune b = DecodeUtf8(field.substr(j));
    if (a.valid != b.valid) return false;
    // Bytes that are not valid UTF-8 have no letter case, so they must match exactly.
    if (a.valid ? FoldRune(a.value) != FoldRune(b.value) : key[i] != field[j]) return false;
    i += a.length;
    j += b.length;
  }
  return i == key.size() && j == field.size();
}

std::optional<int32_t> IntegerLiteral32(std::string_view literal) {
  if (literal.empty()) return std::nullopt;
  // Only digits may follow the optional minus sign, so "1.0" and "1e3" are refused although their
  // values are whole.
  for (size_t k = literal[0] == '-' ? 1 : 0; k < literal.size(); ++k) {
    if (!IsDigit(literal[k])) return std::nullopt;
  }
  int64_t value = 0;
  // Parsing into 64 bits lets the range check below see values just outside 32 bits: 2147483648
  // parses and is then refused. A literal too large even for 64 bits sets ec, and so does a lone
  // "-".
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace pravellix::browser
