// Error values. Operations return a result together with an Error; an empty Error means success.
// The text is what reaches the user, so callers pass it on unchanged unless they wrap it in a
// fixed format.
#pragma once

#include <string>
#include <utility>

namespace pravellix {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  bool set_ = false;
};

// The end of a byte stream: a normal end, not a failure, for readers that reach it.
inline const Error& EofError() {
  static const Error eof("EOF");
  return eof;
}

}  // namespace pravellix
