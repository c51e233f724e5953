// A TCP relay that tests put between two real programs to inject faults on the connection between
// them. It listens on 127.0.0.1 (port chosen by the system), dials its target for every connection
// it accepts, and copies bytes both ways, one chunk at a time (so back-pressure passes through).
// On command it cuts every connection (orderly close or reset), freezes them (no byte passes,
// nothing is closed), or injects bytes toward either side.
//
// With multiplexer framing on, each direction is parsed as an HTTP head (the CONNECT request or its
// answer) followed by multiplexer frames: injected bytes then go in between two frames, never into
// the middle of one, and the headers of the frames that passed can be inspected.
//
// The relay runs its own event loop on its own thread; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pravellix::faults {

// The way bytes travel: toward the relay's target, or back toward the peer that dialled the relay.
enum class Toward { kTarget, kDialer };

enum class CutHow {
  kClose,  // both sockets closed in order: the peers read end of stream
  kReset,  // both sockets closed with a zero linger time: the peers see a reset
};

// Multiplexer frame header fields, as on the wire (12 bytes, big-endian).
struct FrameHeader {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

inline constexpr uint8_t kFrameData = 0;
inline constexpr uint8_t kFrameWindowUpdate = 1;
inline constexpr uint8_t kFramePing = 2;
inline constexpr uint8_t kFrameGoAway = 3;
inline constexpr uint16_t kFlagSyn = 1, kFlagAck = 2, kFlagFin = 4, kFlagRst = 8;

std::string EncodeFrame(const FrameHeader& header);

class FaultRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    bool mux_framing = false;
  };

  FaultRelay(const std::string& target_host_port, Options options);
  explicit FaultRelay(const std::string& target_host_port) : FaultRelay(target_host_port, Options{}) {}
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"

  size_t Accepted() const;               // connections accepted so far
  size_t Open() const;                   // connections not yet closed by the relay
  uint64_t Passed(Toward toward) const;  // bytes delivered so far, over all connections

  // When each connection was accepted, and when each one ended (a cut, or both directions done),
  // in order.
  std::vector<Clock::time_point> AcceptTimes() const;
  std::vector<Clock::time_point> EndTimes() const;

  // Each returns once the relay's loop has carried out the command.
  void CutAll(CutHow how);
  void FreezeAll();  // the connections open now; later ones pass bytes as usual
  void Inject(Toward toward, const std::string& bytes);  // into every open connection
  // Stops (or resumes) reading the bytes that travel `toward`, in the connections open now, so
  // that their sender backs up while bytes still flow the other way.
  void StallReading(Toward toward, bool stalled);

  // Headers of the frames that passed (with multiplexer framing; injected ones are not counted).
  std::vector<FrameHeader> FramesSeen(Toward toward) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pravellix::faults
