// A passive view of the tunnel's traffic for a local inspector. The tunnel calls these hooks when
// one is configured and otherwise holds a null pointer: nothing is allocated and each hook costs a
// pointer check. Hooks run on the tunnel's event loop and must never block or fail.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/pipe.h"
#include "tunnel/client_state.h"
#include "tunnel/control_message.h"

namespace pravellix::tunnel {

// What one forwarded stream shows. The two directions hand their bytes to the observers (called
// with each piece read, before it is written on), then report how their copy ended.
class StreamTap {
 public:
  virtual ~StreamTap() = default;
  virtual PipeObserver* FromRemote() = 0;  // the request direction: stream to local service
  virtual PipeObserver* FromLocal() = 0;   // the answer direction: local service to stream
  // The local service could not be reached; for HTTP the fixed 503 answer was sent.
  virtual void DialFailed(const Error& error, bool answer_sent) = 0;
  // One direction's copy is over: `failure` empty when its source simply ended.
  virtual void DirectionEnded(bool from_remote, const Error& failure) = 0;
};

class TrafficTap {
 public:
  virtual ~TrafficTap() = default;
  // A stream announced by `message` is about to be forwarded to `local_addr`; `remote_addr` is the
  // tunnel server's end. May return null to watch nothing on this stream.
  virtual std::shared_ptr<StreamTap> OpenStream(const ControlMessage& message, std::string_view local_addr,
                                                std::string_view remote_addr) = 0;
  // The client moved to `state`.
  virtual void StateChanged(ClientState state) = 0;
};

}  // namespace pravellix::tunnel
