#include "mux/errors.h"

namespace pravellix::mux {

const Error MuxError::InvalidVersion{"invalid protocol version"};
const Error MuxError::InvalidMsgType{"invalid msg type"};
const Error MuxError::SessionShutdown{"session shutdown"};
const Error MuxError::StreamsExhausted{"streams exhausted"};
const Error MuxError::DuplicateStream{"duplicate stream initiated"};
const Error MuxError::RecvWindowExceeded{"recv window exceeded"};
const Error MuxError::Timeout{"i/o deadline reached"};
const Error MuxError::StreamClosed{"stream closed"};
const Error MuxError::UnexpectedFlag{"unexpected flag"};
const Error MuxError::RemoteGoAway{"remote end is not accepting connections"};
const Error MuxError::ConnectionReset{"connection reset"};
const Error MuxError::WriteTimeout{"connection write timeout"};
const Error MuxError::KeepAliveTimeout{"keepalive timeout"};
const Error MuxError::GoAwayProtocolError{"yamux protocol error"};
const Error MuxError::GoAwayInternalError{"remote yamux internal error"};
const Error MuxError::GoAwayUnexpected{"unexpected go away received"};

}  // namespace pravellix::mux
