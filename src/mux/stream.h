// One logical byte stream of a session: its state machine, flow-control windows and receive
// buffer. Only the session's receive loop fills the buffer and changes windows on receipt;
// callers read, write and close through the MuxStream interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mux/api.h"
#include "mux/frame.h"
#include "mux/receive_window.h"
#include "io/async_mutex.h"
#include "io/wait_list.h"

namespace pravellix::mux {

class SessionImpl;

// The numbers appear in the log line "[ERR] yamux: unexpected FIN flag in state %d".
enum class MuxStreamState : int {
  Init = 0,
  SynSent = 1,
  SynReceived = 2,
  Established = 3,
  LocalClose = 4,
  RemoteClose = 5,
  Closed = 6,
  Reset = 7,
};

class StreamImpl final : public MuxStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, uint32_t id, MuxStreamState state);

  net::awaitable<std::pair<size_t, Error>> Read(net::mutable_buffer buffer) override;
  net::awaitable<std::pair<size_t, Error>> Write(net::const_buffer bytes) override;
  net::awaitable<void> Close() override;
  net::awaitable<void> CloseWrite() override;
  net::awaitable<void> Reset() override;
  void SetDeadline(Clock::time_point when) override;
  void SetReadDeadline(Clock::time_point when) override;
  void SetWriteDeadline(Clock::time_point when) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  uint32_t StreamID() const override { return id_; }
  void SetEndHook(std::function<void()> on_end) override;

  // --- used by the session ---

  // Grants receive window (and carries SYN/ACK as the stream's first frame): sends a window
  // update when the consumed part reaches half the window or a flag is due.
  net::awaitable<Error> SendWindowUpdate();

  // Applies SYN/ACK/FIN/RST of a received frame. Fails only with "unexpected flag".
  Error ProcessFlags(uint16_t flags);
  void AddSendWindow(uint32_t delta);

  uint32_t recv_window() const { return recv_window_; }
  // Room for `n` more received bytes at the end of the buffer. The pointer stays valid until
  // EndReceive: readers only consume from the front and never move the storage.
  uint8_t* ReserveReceive(size_t n);
  // The next `n` reserved bytes arrived. Readers take a frame's payload once it is whole; a reader
  // whose buffer the part that arrived can fill takes that part at once.
  void CommitReceive(size_t n);
  // The frame's payload is over (whole, or cut off by a failure).
  void EndReceive();

  // The session ended: the stream reads end-of-stream once drained and refuses writes.
  void ForceClose();

  MuxStreamState state() const { return state_; }

 private:
  uint16_t NextFlags();
  // Sends FIN (the first close only); `keep_reading` keeps reads going until the peer's FIN.
  net::awaitable<void> SendFin(bool keep_reading);
  void NotifyAll();
  void EndAbruptly();  // reset or session end: wakes everyone and runs the end hook
  size_t Buffered() const { return buf_end_ - buf_start_; }
  // What a read of `wanted` bytes may take now: the payloads of whole frames, or, when that is
  // nothing, `wanted` bytes of the frame still arriving once that many are there.
  size_t Readable(size_t wanted) const;
  // Gives the receive buffer's memory back (a reset stream is never read again).
  void DropBuffer();

  std::shared_ptr<SessionImpl> session_;
  const uint32_t id_;
  MuxStreamState state_;
  ReceiveWindow window_;  // the window updates restore (after session_: gives its budget back first)
  Clock::time_point syn_sent_{};  // a stream opened here: when its SYN went out
  uint32_t recv_window_ = kInitialStreamWindow;
  uint64_t read_since_update_ = 0;  // bytes reads took since the last window update
  uint32_t send_window_ = kInitialStreamWindow;

  // Set by CloseWrite: in LocalClose reads still wait for the peer's data and FIN.
  bool reads_after_fin_ = false;
  bool ended_abruptly_ = false;
  std::function<void()> end_hook_;

  std::vector<uint8_t> buf_;
  bool receiving_ = false;  // between ReserveReceive and EndReceive
  size_t arriving_ = 0;     // buffered bytes of the frame still arriving (at the buffer's end)
  size_t reader_wants_ = 0;  // the buffer size of a read waiting for data, 0 when none waits
  size_t buf_start_ = 0;
  size_t buf_end_ = 0;

  io::AsyncMutex send_mu_;     // held across one whole Write call: writes never interleave
  io::AsyncMutex control_mu_;  // window updates and FIN are built and sent one at a time
  io::WaitList recv_notify_;
  io::WaitList send_notify_;

  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
};

}  // namespace pravellix::mux
