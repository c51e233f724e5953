// The multiplexer's error values. Their texts reach users and peers' logs unchanged.
#pragma once

#include "common/error.h"

namespace pravellix::mux {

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
