// Error values. Operations return a result together with an Error; an empty Error means success.
//
// An Error carries a code and a text. Code decides what happened (compare codes, never texts); the
// text is what reaches the user, so callers pass it on unchanged unless they wrap it in a fixed
// format. Errors that come from the platform keep the platform's code; the program's own errors
// that nobody tells apart carry ErrorKind::kFailed.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <utility>

namespace pravellix {

// The program's own kinds of failure, where callers must tell them apart.
enum class ErrorKind {
  kFailed = 1,     // a failure with nothing more to tell
  kUnexpectedEof,  // the input ended in the middle of something
};

const boost::system::error_category& ErrorKindCategory();
inline boost::system::error_code make_error_code(ErrorKind kind) {
  return {static_cast<int>(kind), ErrorKindCategory()};
}

class Error {
 public:
  Error() = default;
  // A failure of the program's own, told apart by nobody.
  explicit Error(std::string text) : code_(make_error_code(ErrorKind::kFailed)), text_(std::move(text)) {}
  Error(boost::system::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
  // A platform failure, with the platform's text.
  static Error From(const boost::system::error_code& code) { return Error(code, code.message()); }

  explicit operator bool() const { return static_cast<bool>(code_); }
  const boost::system::error_code& Code() const { return code_; }
  const std::string& Text() const { return text_; }
  bool Is(const boost::system::error_code& code) const { return code_ == code; }

  // Same code and same text.
  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.text_ == b.text_; }

 private:
  boost::system::error_code code_;
  std::string text_;
};

// The end of a byte stream: a normal end, not a failure, for readers that reach it ("EOF").
const Error& EofError();
// True for the end of a byte stream.
bool IsEof(const Error& error);

}  // namespace pravellix

namespace boost::system {
template <>
struct is_error_code_enum<pravellix::ErrorKind> : std::true_type {};
}  // namespace boost::system
