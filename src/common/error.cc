/*
 * Gives the program's own error kinds a Boost error category and defines the shared end-of-stream
 * value.
 */
#include "common/error.h"

#include <boost/asio/error.hpp>

namespace pravellix {
namespace {

class KindCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pravellix"; }
  std::string message(int value) const override {
    switch (static_cast<ErrorKind>(value)) {
      case ErrorKind::kFailed:
        return "failed";
      case ErrorKind::kUnexpectedEof:
        return "unexpected EOF";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& ErrorKindCategory() {
  // One object for the whole process: categories without an id compare by address, so a second
  // instance would make equal codes differ.
  static const KindCategory category;
  return category;
}

const Error& EofError() {
  static const Error eof(boost::asio::error::eof, "EOF");
  return eof;
}

bool IsEof(const Error& error) {
  return error.Is(boost::asio::error::eof);
}

}  // namespace pravellix
