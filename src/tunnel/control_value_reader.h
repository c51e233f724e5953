// Reads one JSON value of the control stream piece by piece without building it: a control message
// needs only the kind of the value and, when it is an object, the top-level members whose keys
// select one of its three fields. Everything else is checked for syntax and dropped.
#pragma once

#include "common/tunnel_protocol.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pravellix::tunnel {

using tunnel_protocol::kControlMessageKeys;

class ControlValueReader {
 public:
  // Nesting beyond this many containers is refused ("too deep"). Every level costs at least one
  // byte, so the decoder's bound on the size of a message keeps within it. The levels are kept in
  // a heap vector, never in recursion, so any depth up to here is safe.
  static constexpr size_t kMaxDepth = 64 * 1024;

  // Reads bytes of `data` until the value is complete (see done()) or the bytes run out, and
  // returns how many it used. Syntax errors set `error` (the JSON reader's reason, for example
  // "syntax error") and make every later call fail the same way until Reset(). Strings may hold
  // any bytes from 0x20 up, valid UTF-8 or not, and any escape of four hexadecimal digits.
  size_t Write(std::string_view data, Error& error);

  // True once a whole value has been read. A number at the top level is complete only when a byte
  // that cannot continue it arrives (that byte is not used) or the input ends (Finish).
  bool done() const { return state_ == State::kDone; }

  // The input ended: true when that completes the value, which a top-level number can; false
  // inside any other unfinished value. A number that cannot be read sets `error` as Write does.
  bool Finish(Error& error);

  // The value read, with only what a control message uses: its kind, and for an object the members
  // whose keys select a field (matched exactly or ignoring ASCII case), in order of first
  // appearance, each holding the last value given for that key. A member whose value is not a
  // number or null holds an empty value of the same kind. Call only when done().
  boost::json::value Value() const;

  // Forgets everything, ready for the next value.
  void Reset();

 private:
  enum class State {
    kValue,        // a value must start
    kArrayFirst,   // after "[": a value or "]"
    kObjectFirst,  // after "{": a key or "}"
    kObjectKey,    // after ",": a key
    kColon,        // after a key
    kAfterValue,   // inside a container, after a member: "," or the closing bracket
    kString,
    kEscape,   // after a backslash in a string
    kUnicode,  // reading the four hexadecimal digits of "\u"
    kNumber,
    kLiteral,  // reading the rest of true, false or null
    kDone,
    kFailed,
  };
  enum class NumberPart {
    kMinus,
    kZero,
    kInt,
    kPoint,
    kFraction,
    kExponent,
    kExponentSign,
    kExponentDigits,
  };
  enum class Kind { kNone, kNull, kBool, kNumber, kString, kArray, kObject };

  // One byte; false when it was not used (only the byte that ends a number is handed back).
  bool Step(char c);
  bool StartValue(char c);
  // One step per state that has more to it than skipping white space; each returns as Step does.
  bool StepArrayFirst(char c);
  bool StepKeyStart(char c);  // in an object, where a key (or, right after "{", a "}") is due
  bool StepColon(char c);
  bool StepAfterValue(char c);
  bool StepString(char c);
  bool StepEscape(char c);
  bool StepUnicode(char c);
  bool StepLiteral(char c);
  bool StepNumber(char c);
  // A character of a top-level key, as a code unit: keeps it while the key may still select a field.
  void AddToKey(uint32_t unit);
  // The number just read is complete: records it when a field needs it. False when it cannot be
  // read (too large an exponent).
  bool EndNumber();
  void EndString();
  void EndValue();
  void Fail(const Error& reason);

  // True when a value starting now is a top-level member whose key selects a field.
  bool AtSelectedMember() const { return stack_.size() == 1 && key_selects_field_; }
  void Record(boost::json::value value);

  State state_ = State::kValue;
  Error failure_;
  std::vector<char> stack_;  // '{' or '[' per open container
  Kind top_kind_ = Kind::kNone;

  // The string being read.
  bool string_is_key_ = false;
  bool collecting_key_ = false;  // a key of the top-level object
  std::string key_;
  bool key_selectable_ = true;  // false once the key holds what no field key has
  uint32_t unicode_ = 0;
  int unicode_digits_ = 0;

  // The number being read, and its text when it is a selected member's value.
  NumberPart number_ = NumberPart::kInt;
  bool keep_number_text_ = false;
  std::string number_text_;

  const char* literal_rest_ = "";

  bool key_selects_field_ = false;  // said of the last top-level key
  boost::json::object members_;
};

}  // namespace pravellix::tunnel
