/*
 * Checks one JSON value byte by byte and keeps only what a control message needs from it. Write
 * passes each byte to Step, which hands it to the handler for the current state_; stack_ holds the
 * open brackets and tells what may follow a value. Only members of the outermost object whose key
 * matches a field are recorded, and containers and strings among them are recorded empty, since
 * their kind is enough for the error text. Value builds the result after Write or Finish has
 * reached kDone. A failure or a finished value stops the reader until Reset.
 */
#include "tunnel/control_value_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

namespace pravellix::tunnel {
namespace {

namespace json = boost::json;

// The texts are those of the JSON library, so that a malformed message is reported as it always
// was.
Error JsonError(json::error e) {
  return Error(json::make_error_code(e).message());
}

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lengths are compared first, so the loop can index both strings with i.
bool SelectsField(std::string_view key) {
  for (std::string_view field : kControlMessageKeys) {
    if (field.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < key.size(); ++i) same = LowerAscii(field[i]) == LowerAscii(key[i]);
    if (same) return true;
  }
  return false;
}

// No field key is longer; a longer key selects nothing and need not be kept.
constexpr size_t kLongestFieldKey = 17;

}  // namespace

void ControlValueReader::Reset() {
  *this = ControlValueReader();
}

// Handlers report errors by setting the state here; Write and Finish then copy failure_ to their
// caller.
void ControlValueReader::Fail(const Error& reason) {
  failure_ = reason;
  state_ = State::kFailed;
}

void ControlValueReader::Record(json::value value) {
  // As a parsed object keeps a repeated key: in its first place, with its last value.
  members_.insert_or_assign(key_, std::move(value));
}

// Step returns false when a byte only ended a number, and the loop then offers that byte again in
// the new state. With 5{ the brace ends the number, the state becomes kDone and the result is 1,
// which leaves the brace for the next value.
size_t ControlValueReader::Write(std::string_view data, Error& error) {
  size_t used = 0;
  while (used < data.size() && state_ != State::kDone && state_ != State::kFailed) {
    if (Step(data[used])) ++used;
  }
  if (state_ == State::kFailed) error = failure_;
  return used;
}

// Only a top-level number can be completed by the end of the input, as all other values have a
// closing byte of their own. Texts such as 1. or 1e+ are unfinished: the result is false and error
// stays unset, which the decoder reports as an unexpected end.
bool ControlValueReader::Finish(Error& error) {
  if (state_ == State::kNumber && stack_.empty()) {
    switch (number_) {
      case NumberPart::kZero:
      case NumberPart::kInt:
      case NumberPart::kFraction:
      case NumberPart::kExponentDigits:
        if (EndNumber()) state_ = State::kDone;
        break;
      default:
        break;
    }
  }
  if (state_ == State::kFailed) error = failure_;
  return state_ == State::kDone;
}

// Outside an object only the kind counts, because the message conversion names it in its error or
// takes null as an empty message. The false, 0 and empty values are therefore placeholders, not
// what was read.
json::value ControlValueReader::Value() const {
  switch (top_kind_) {
    case Kind::kBool:
      return json::value(false);
    case Kind::kNumber:
      return json::value(0);
    case Kind::kString:
      return json::value(json::string());
    case Kind::kArray:
      return json::value(json::array());
    case Kind::kObject:
      return json::value(members_);
    case Kind::kNone:
    case Kind::kNull:
      break;
  }
  return json::value(nullptr);
}

bool ControlValueReader::StartValue(char c) {
  const bool selected = AtSelectedMember();
  Kind kind = Kind::kNone;
  switch (c) {
    case '{':
    case '[':
      // Tested before the push, so stack_ never holds more than kMaxDepth brackets.
      if (stack_.size() >= kMaxDepth) {
        Fail(JsonError(json::error::too_deep));
        return true;
      }
      kind = c == '{' ? Kind::kObject : Kind::kArray;
      if (selected) Record(c == '{' ? json::value(json::object()) : json::value(json::array()));
      // The bracket itself is stored, so that StepAfterValue can match the closing one and tell
      // whether a key or a value follows a comma.
      stack_.push_back(c);
      state_ = c == '{' ? State::kObjectFirst : State::kArrayFirst;
      break;
    case '"':
      kind = Kind::kString;
      if (selected) Record(json::value(json::string()));
      string_is_key_ = false;
      collecting_key_ = false;
      state_ = State::kString;
      break;
    case 't':
    case 'f':
      kind = Kind::kBool;
      if (selected) Record(json::value(false));
      // The first letter is used up here; StepLiteral compares the rest one by one.
      literal_rest_ = c == 't' ? "rue" : "alse";
      state_ = State::kLiteral;
      break;
    case 'n':
      kind = Kind::kNull;
      if (selected) Record(json::value(nullptr));
      literal_rest_ = "ull";
      state_ = State::kLiteral;
      break;
    default:
      if (c != '-' && !IsDigit(c)) {
        Fail(JsonError(json::error::syntax));
        return true;
      }
      kind = Kind::kNumber;
      number_ = c == '-' ? NumberPart::kMinus : c == '0' ? NumberPart::kZero : NumberPart::kInt;
      // A top-level number fails the message whatever it is, but a number too large to read
      // fails it with the reader's reason, so its text is kept as well.
      keep_number_text_ = selected || stack_.empty();
      number_text_.clear();
      if (keep_number_text_) number_text_.push_back(c);
      state_ = State::kNumber;
      break;
  }
  // Only the outermost value sets the kind, since nested values start after it and find it set.
  if (top_kind_ == Kind::kNone) top_kind_ = kind;
  return true;
}

// A caller that closes a container must pop it first, because an empty stack is what marks the
// whole value as finished.
void ControlValueReader::EndValue() {
  state_ = stack_.empty() ? State::kDone : State::kAfterValue;
}

void ControlValueReader::EndString() {
  if (!string_is_key_) {
    EndValue();
    return;
  }
  // Keys of nested objects are not collected and leave key_ and its flags as they were.
  if (collecting_key_) key_selects_field_ = key_selectable_ && SelectsField(key_);
  state_ = State::kColon;
}

// Follows the number's grammar one part at a time. For -1.5e3 the parts are kMinus, kInt, kPoint,
// kFraction, kExponent and kExponentDigits; a comma behind it matches none, ends the number and is
// left for the next state. In [01] the 1 ends the number 0 and then fails in StepAfterValue.
bool ControlValueReader::StepNumber(char c) {
  const bool digit = IsDigit(c);
  const bool exponent = c == 'e' || c == 'E';
  bool continues = true;
  switch (number_) {
    case NumberPart::kMinus:
      if (!digit) {
        Fail(JsonError(json::error::syntax));
        return true;
      }
      number_ = c == '0' ? NumberPart::kZero : NumberPart::kInt;
      break;
    case NumberPart::kZero:
    case NumberPart::kInt:
      // A leading zero takes no further digits; other integer parts do.
      if (digit && number_ == NumberPart::kInt) break;
      if (c == '.') {
        number_ = NumberPart::kPoint;
      } else if (exponent) {
        number_ = NumberPart::kExponent;
      } else {
        continues = false;
      }
      break;
    case NumberPart::kPoint:
      if (!digit) {
        Fail(JsonError(json::error::syntax));
        return true;
      }
      number_ = NumberPart::kFraction;
      break;
    case NumberPart::kFraction:
      if (digit) break;
      if (exponent) {
        number_ = NumberPart::kExponent;
      } else {
        continues = false;
      }
      break;
    case NumberPart::kExponent:
      if (c == '+' || c == '-') {
        number_ = NumberPart::kExponentSign;
      } else if (digit) {
        number_ = NumberPart::kExponentDigits;
      } else {
        Fail(JsonError(json::error::syntax));
        return true;
      }
      break;
    case NumberPart::kExponentSign:
      if (!digit) {
        Fail(JsonError(json::error::syntax));
        return true;
      }
      number_ = NumberPart::kExponentDigits;
      break;
    case NumberPart::kExponentDigits:
      if (!digit) continues = false;
      break;
  }
  if (continues) {
    if (keep_number_text_) number_text_.push_back(c);
    return true;
  }
  // `c` follows the number and is not part of it.
  if (!EndNumber()) return false;
  // Runs only after EndNumber succeeded, since setting the state here would otherwise overwrite
  // kFailed.
  EndValue();
  return false;
}

// Numbers under ignored keys were checked for form only, so their size cannot fail a message. A
// kept number is parsed here, and the state is left to the caller unless parsing fails.
bool ControlValueReader::EndNumber() {
  if (!keep_number_text_) return true;
  // The library reads the number as a parsed document would hold it (integer, unsigned or
  // floating point), so that its value and its text in errors stay what they were.
  boost::system::error_code ec;
  json::value number = json::parse(number_text_, ec);
  if (ec) {
    Fail(Error(ec.message()));
    return false;
  }
  if (AtSelectedMember()) Record(std::move(number));
  return true;
}

// True means the byte is used up. Between tokens whitespace is taken without a change of state,
// while inside strings, numbers and literals it goes to the handler like other bytes.
bool ControlValueReader::Step(char c) {
  switch (state_) {
    case State::kValue:
      return IsWhitespace(c) || StartValue(c);
    case State::kArrayFirst:
      return IsWhitespace(c) || StepArrayFirst(c);
    case State::kObjectFirst:
    case State::kObjectKey:
      return IsWhitespace(c) || StepKeyStart(c);
    case State::kColon:
      return IsWhitespace(c) || StepColon(c);
    case State::kAfterValue:
      return IsWhitespace(c) || StepAfterValue(c);
    case State::kString:
      return StepString(c);
    case State::kEscape:
      return StepEscape(c);
    case State::kUnicode:
      return StepUnicode(c);
    case State::kNumber:
      return StepNumber(c);
    case State::kLiteral:
      return StepLiteral(c);
    case State::kDone:
    case State::kFailed:
      return false;
  }
  return false;
}

// A closing bracket is accepted here only straight after the opening one. After a comma the state
// is kValue, so [1,] fails in StartValue.
bool ControlValueReader::StepArrayFirst(char c) {
  if (c != ']') return StartValue(c);
  stack_.pop_back();
  EndValue();
  return true;
}

// kObjectFirst allows an empty object; after a comma the state is kObjectKey, so the brace in
// {"a":1,} is a syntax error.
bool ControlValueReader::StepKeyStart(char c) {
  if (c == '}' && state_ == State::kObjectFirst) {
    stack_.pop_back();
    EndValue();
    return true;
  }
  if (c != '"') {
    Fail(JsonError(json::error::syntax));
    return true;
  }
  string_is_key_ = true;
  // With one bracket open, this key belongs to the outermost object, the only one whose members
  // can be fields.
  collecting_key_ = stack_.size() == 1;
  if (collecting_key_) {
    key_.clear();
    key_selectable_ = true;
    key_selects_field_ = false;
  }
  state_ = State::kString;
  return true;
}

bool ControlValueReader::StepColon(char c) {
  if (c != ':') {
    Fail(JsonError(json::error::syntax));
    return true;
  }
  state_ = State::kValue;
  return true;
}

// EndValue enters this state only with a bracket still open, so back() has an element to read.
bool ControlValueReader::StepAfterValue(char c) {
  if (c == ',') {
    state_ = stack_.back() == '{' ? State::kObjectKey : State::kValue;
    return true;
  }
  if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
    stack_.pop_back();
    EndValue();
    return true;
  }
  Fail(JsonError(json::error::syntax));
  return true;
}

bool ControlValueReader::StepString(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
  // below; unsigned char keeps them apart.
  const auto byte = static_cast<unsigned char>(c);
  if (c == '"') {
    EndString();
  } else if (c == '\\') {
    state_ = State::kEscape;
  } else if (byte < 0x20) {
    Fail(JsonError(json::error::syntax));
  } else if (collecting_key_ && key_selectable_) {
    // Bytes from 0x80 up, valid UTF-8 or not, are in no field key.
    AddToKey(byte);
  }
  return true;
}

bool ControlValueReader::StepEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      // None of these characters is in a field key.
      if (collecting_key_) key_selectable_ = false;
      state_ = State::kString;
      return true;
    case 'u':
      unicode_ = 0;
      unicode_digits_ = 0;
      state_ = State::kUnicode;
      return true;
    default:
      Fail(JsonError(json::error::syntax));
      return true;
  }
}

bool ControlValueReader::StepUnicode(char c) {
  const int digit = HexValue(c);
  if (digit < 0) {
    Fail(JsonError(json::error::expected_hex_digit));
    return true;
  }
  unicode_ = unicode_ * 16 + static_cast<uint32_t>(digit);
  if (++unicode_digits_ < 4) return true;
  // Any code unit is taken, a lone surrogate included: only field values can fail a message.
  if (collecting_key_ && key_selectable_) AddToKey(unicode_);
  state_ = State::kString;
  return true;
}

bool ControlValueReader::StepLiteral(char c) {
  if (c != *literal_rest_) {
    Fail(JsonError(json::error::syntax));
    return true;
  }
  // The terminating zero marks the last letter, so true ends on its e without waiting for another
  // byte.
  if (*++literal_rest_ == '\0') EndValue();
  return true;
}

// Caps key_ at 17 characters, the length of transportProtocol. Once a key is ruled out its
// remaining bytes are not stored, and the shortened text in key_ cannot match, because EndString
// tests key_selectable_ first.
void ControlValueReader::AddToKey(uint32_t unit) {
  // Field keys are short and plain ASCII: anything else rules the key out.
  if (unit >= 0x80 || key_.size() >= kLongestFieldKey) {
    key_selectable_ = false;
  } else {
    key_.push_back(static_cast<char>(unit));
  }
}

}  // namespace pravellix::tunnel
