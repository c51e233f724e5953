/*
 * Turns multiplexer error codes into error values that carry both the code and its fixed text. One
 * table words the category's messages as well as the ready-made constants, so a bare code and its
 * constant print the same. The constants are built during static initialisation and reach the
 * category through its accessor.
 */
#include "mux/errors.h"

namespace pravellix::mux {
namespace {

// The texts of the protocol's error table, by code.
const char* TextOf(MuxErrc e) {
  // The switch has no default, which lets a compiler warn when a new enumerator gets no text here.
  switch (e) {
    case MuxErrc::kInvalidVersion:
      return "invalid protocol version";
    case MuxErrc::kInvalidMsgType:
      return "invalid msg type";
    case MuxErrc::kSessionShutdown:
      return "session shutdown";
    case MuxErrc::kStreamsExhausted:
      return "streams exhausted";
    case MuxErrc::kDuplicateStream:
      return "duplicate stream initiated";
    case MuxErrc::kRecvWindowExceeded:
      return "recv window exceeded";
    case MuxErrc::kTimeout:
      return "i/o deadline reached";
    case MuxErrc::kStreamClosed:
      return "stream closed";
    case MuxErrc::kUnexpectedFlag:
      return "unexpected flag";
    case MuxErrc::kRemoteGoAway:
      return "remote end is not accepting connections";
    case MuxErrc::kConnectionReset:
      return "connection reset";
    case MuxErrc::kWriteTimeout:
      return "connection write timeout";
    case MuxErrc::kKeepAliveTimeout:
      return "keepalive timeout";
    case MuxErrc::kGoAwayProtocolError:
      return "yamux protocol error";
    case MuxErrc::kGoAwayInternalError:
      return "remote yamux internal error";
    case MuxErrc::kGoAwayUnexpected:
      return "unexpected go away received";
  }
  // Reached by a number outside the enum, such as message(0) or message(99), since the category
  // casts whatever int it is given.
  return "unknown multiplexer error";
}

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  // The int is the enumerator's number: 7 casts back to kTimeout and gives "i/o deadline reached".
  std::string message(int value) const override { return TextOf(static_cast<MuxErrc>(value)); }
};

Error Make(MuxErrc e) {
  return Error(make_error_code(e), TextOf(e));
}

}  // namespace

// The local static is built on the first call, so the constants below can use it while they are
// being initialised. Comparing codes compares their categories too, so all codes must share this
// one instance.
const boost::system::error_category& MuxErrorCategory() {
  static const Category category;
  return category;
}

// Each constant must name its own enumerator: a mismatched pair would still compile, but
// comparisons by code would go wrong.
const Error MuxError::InvalidVersion = Make(MuxErrc::kInvalidVersion);
const Error MuxError::InvalidMsgType = Make(MuxErrc::kInvalidMsgType);
const Error MuxError::SessionShutdown = Make(MuxErrc::kSessionShutdown);
const Error MuxError::StreamsExhausted = Make(MuxErrc::kStreamsExhausted);
const Error MuxError::DuplicateStream = Make(MuxErrc::kDuplicateStream);
const Error MuxError::RecvWindowExceeded = Make(MuxErrc::kRecvWindowExceeded);
const Error MuxError::Timeout = Make(MuxErrc::kTimeout);
const Error MuxError::StreamClosed = Make(MuxErrc::kStreamClosed);
const Error MuxError::UnexpectedFlag = Make(MuxErrc::kUnexpectedFlag);
const Error MuxError::RemoteGoAway = Make(MuxErrc::kRemoteGoAway);
const Error MuxError::ConnectionReset = Make(MuxErrc::kConnectionReset);
const Error MuxError::WriteTimeout = Make(MuxErrc::kWriteTimeout);
const Error MuxError::KeepAliveTimeout = Make(MuxErrc::kKeepAliveTimeout);
const Error MuxError::GoAwayProtocolError = Make(MuxErrc::kGoAwayProtocolError);
const Error MuxError::GoAwayInternalError = Make(MuxErrc::kGoAwayInternalError);
const Error MuxError::GoAwayUnexpected = Make(MuxErrc::kGoAwayUnexpected);

}  // namespace pravellix::mux
