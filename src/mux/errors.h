// The multiplexer's error values. Their texts reach users and peers' logs unchanged; their codes
// (category "yamux") are what callers compare.
#pragma once

#include <boost/system/error_code.hpp>

#include "common/error.h"

namespace pravellix::mux {

enum class MuxErrc {
  kInvalidVersion = 1,
  kInvalidMsgType,
  kSessionShutdown,
  kStreamsExhausted,
  kDuplicateStream,
  kRecvWindowExceeded,
  kTimeout,
  kStreamClosed,
  kUnexpectedFlag,
  kRemoteGoAway,
  kConnectionReset,
  kWriteTimeout,
  kKeepAliveTimeout,
  kGoAwayProtocolError,
  kGoAwayInternalError,
  kGoAwayUnexpected,
};

const boost::system::error_category& MuxErrorCategory();
inline boost::system::error_code make_error_code(MuxErrc e) {
  return {static_cast<int>(e), MuxErrorCategory()};
}

struct MuxError {
  static const Error InvalidVersion;
  static const Error InvalidMsgType;
  static const Error SessionShutdown;
  static const Error StreamsExhausted;
  static const Error DuplicateStream;
  static const Error RecvWindowExceeded;
  static const Error Timeout;
  static const Error StreamClosed;
  static const Error UnexpectedFlag;
  static const Error RemoteGoAway;
  static const Error ConnectionReset;
  static const Error WriteTimeout;
  static const Error KeepAliveTimeout;
  // Made when the peer's go-away carries a code other than Normal.
  static const Error GoAwayProtocolError;
  static const Error GoAwayInternalError;
  static const Error GoAwayUnexpected;
};

}  // namespace pravellix::mux

namespace boost::system {
template <>
struct is_error_code_enum<pravellix::mux::MuxErrc> : std::true_type {};
}  // namespace boost::system
