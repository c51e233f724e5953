#include "mux/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/copy_bytes.h"
#include "mux/errors.h"
#include "mux/session.h"

namespace pravellix::mux {

namespace {

io::WaitClock::time_point WaitLimit(MuxStream::Clock::time_point deadline) {
  return deadline == MuxStream::Clock::time_point{} ? io::WaitClock::time_point::max() : deadline;
}

}  // namespace

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, uint32_t id, MuxStreamState state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      window_(session_->config().MaxStreamWindowSize, session_->config().MaxGrownStreamWindow,
              session_->window_budget(), Clock::now()) {}

std::string StreamImpl::LocalAddr() const {
  return session_->LocalAddr();
}
std::string StreamImpl::RemoteAddr() const {
  return session_->RemoteAddr();
}

void StreamImpl::SetDeadline(Clock::time_point when) {
  read_deadline_ = when;
  write_deadline_ = when;
}
void StreamImpl::SetReadDeadline(Clock::time_point when) {
  read_deadline_ = when;
}
void StreamImpl::SetWriteDeadline(Clock::time_point when) {
  write_deadline_ = when;
}

void StreamImpl::NotifyAll() {
  recv_notify_.WakeAll();
  send_notify_.WakeAll();
}

void StreamImpl::EndAbruptly() {
  NotifyAll();
  ended_abruptly_ = true;
  if (auto hook = std::exchange(end_hook_, nullptr)) hook();
}

void StreamImpl::SetEndHook(std::function<void()> on_end) {
  end_hook_ = std::move(on_end);
  if (ended_abruptly_ && end_hook_) std::exchange(end_hook_, nullptr)();
}

uint16_t StreamImpl::NextFlags() {
  switch (state_) {
    case MuxStreamState::Init:
      state_ = MuxStreamState::SynSent;
      return FlagSYN;
    case MuxStreamState::SynReceived:
      state_ = MuxStreamState::Established;
      return FlagACK;
    default:
      return 0;
  }
}

net::awaitable<Error> StreamImpl::SendWindowUpdate() {
  auto self = shared_from_this();
  co_await control_mu_.Lock();
  io::AsyncLockGuard guard(control_mu_);
  const uint16_t flags = NextFlags();
  if (flags == FlagSYN) syn_sent_ = Clock::now();
  // Reads earn window back only for bytes they took out of the buffer: crediting bytes that still
  // sit in it would let a sender outrun a slow reader and grow the buffer without bound. The one
  // exception is the acknowledgement of an accepted stream, which grants back what arrived before
  // the accept at once (at most one window, once).
  const uint64_t outstanding = uint64_t{recv_window_} + (flags == 0 ? Buffered() : 0);
  auto delta_to = [outstanding](uint32_t window) {
    return outstanding >= window ? uint32_t{0} : static_cast<uint32_t>(window - outstanding);
  };
  uint32_t delta = delta_to(window_.size());
  if (flags == 0) {
    if (delta < window_.UpdateThreshold()) co_return Error();
    // Enough of the window came back: the moment the window may grow (or shrink back).
    delta = delta_to(
        window_.Update(Clock::now(), std::exchange(read_since_update_, 0), Buffered(), session_->RoundTrip()));
    if (delta == 0) co_return Error();
  }
  recv_window_ += delta;
  co_return co_await session_->QueueNoWait(
      MuxFrameHeader::Make(MuxFrameType::WindowUpdate, flags, id_, delta));
}

Error StreamImpl::ProcessFlags(uint16_t flags) {
  bool remove = false;
  if (flags & FlagACK) {
    if (state_ == MuxStreamState::SynSent) {
      state_ = MuxStreamState::Established;
      session_->NoteRoundTrip(Clock::now() - syn_sent_);
    }
    session_->EstablishStream(id_);
  }
  if (flags & FlagFIN) {
    switch (state_) {
      case MuxStreamState::SynSent:
      case MuxStreamState::SynReceived:
      case MuxStreamState::Established:
        state_ = MuxStreamState::RemoteClose;
        NotifyAll();
        break;
      case MuxStreamState::LocalClose:
        state_ = MuxStreamState::Closed;
        remove = true;
        NotifyAll();
        break;
      default:
        session_->Log(fmt::format("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_)));
        return MuxError::UnexpectedFlag;
    }
  }
  if (flags & FlagRST) {
    state_ = MuxStreamState::Reset;
    remove = true;
    EndAbruptly();
  }
  if (remove) session_->RemoveStream(id_);
  return Error();
}

void StreamImpl::AddSendWindow(uint32_t delta) {
  send_window_ += delta;
  send_notify_.WakeAll();
}

uint8_t* StreamImpl::ReserveReceive(size_t n) {
  receiving_ = true;
  if (buf_start_ == buf_end_) buf_start_ = buf_end_ = 0;
  if (buf_.size() - buf_end_ < n) {
    // Compact only once the consumed prefix is at least as large as what is still buffered, so a
    // reader that drains in small pieces does not make every arriving frame move the whole
    // window; otherwise grow. The buffer stays bounded: what is buffered never exceeds the receive
    // window, and the prefix is smaller than that whenever it is kept.
    if (buf_start_ > 0 && buf_start_ >= Buffered()) {
      std::memmove(buf_.data(), buf_.data() + buf_start_, Buffered());
      buf_end_ -= buf_start_;
      buf_start_ = 0;
    }
    if (buf_.size() - buf_end_ < n) buf_.resize(buf_end_ + n);
  }
  return buf_.data() + buf_end_;
}

void StreamImpl::CommitReceive(size_t n) {
  if (state_ == MuxStreamState::Reset) return;  // nobody will read it; dropped at EndReceive
  buf_end_ += n;
  arriving_ += n;
  recv_window_ -= static_cast<uint32_t>(n);
  if (reader_wants_ > 0 && arriving_ >= reader_wants_) recv_notify_.WakeAll();
}

void StreamImpl::EndReceive() {
  receiving_ = false;
  arriving_ = 0;
  if (state_ == MuxStreamState::Reset) {
    DropBuffer();  // reset while the payload was arriving
    return;
  }
  recv_notify_.WakeAll();
}

size_t StreamImpl::Readable(size_t wanted) const {
  const size_t whole = Buffered() - arriving_;
  if (whole > 0) return std::min(wanted, whole);
  return arriving_ >= wanted ? wanted : 0;
}

void StreamImpl::DropBuffer() {
  // The receive loop may be reading a payload straight into the buffer; it is dropped when that
  // payload ends (EndReceive) instead.
  if (receiving_) return;
  std::vector<uint8_t>().swap(buf_);
  buf_start_ = buf_end_ = 0;
}

void StreamImpl::ForceClose() {
  state_ = MuxStreamState::Closed;
  EndAbruptly();
}

net::awaitable<std::pair<size_t, Error>> StreamImpl::Read(net::mutable_buffer buffer) {
  auto self = shared_from_this();
  for (;;) {
    switch (state_) {
      // Closed on this side: the reader is done with it, unless only the writing half was closed.
      case MuxStreamState::LocalClose:
        if (reads_after_fin_) break;
        [[fallthrough]];
      case MuxStreamState::RemoteClose:
      case MuxStreamState::Closed:
        if (Buffered() == 0) {
          recv_notify_.WakeAll();
          co_return std::pair{size_t{0}, EofError()};
        }
        break;
      case MuxStreamState::Reset:
        recv_notify_.WakeAll();
        co_return std::pair{size_t{0}, MuxError::ConnectionReset};
      default:
        break;
    }
    if (buffer.size() == 0 && Buffered() > 0) co_return std::pair{size_t{0}, Error()};
    if (const size_t n = Readable(buffer.size()); n > 0) {
      CopyBytes(buffer.data(), buf_.data() + buf_start_, n);
      buf_start_ += n;
      read_since_update_ += n;
      // What went beyond the whole frames came out of the frame still arriving.
      if (Buffered() < arriving_) arriving_ = Buffered();
      Error err = co_await SendWindowUpdate();
      recv_notify_.WakeAll();
      co_return std::pair{n, err};
    }
    auto limit = WaitLimit(read_deadline_);
    const MuxStreamState state_before_wait = state_;
    reader_wants_ = std::max<size_t>(buffer.size(), 1);
    window_.ReaderWaited();
    bool woken = co_await io::WaitOn(&recv_notify_, &session_->shutdown_list(), limit);
    reader_wants_ = 0;
    if (!woken && Readable(buffer.size()) == 0 && state_ == state_before_wait) {
      recv_notify_.WakeAll();
      co_return std::pair{size_t{0}, MuxError::Timeout};
    }
  }
}

net::awaitable<std::pair<size_t, Error>> StreamImpl::Write(net::const_buffer bytes) {
  auto self = shared_from_this();
  co_await send_mu_.Lock();
  io::AsyncLockGuard guard(send_mu_);
  const auto* data = static_cast<const uint8_t*>(bytes.data());
  size_t total = 0;
  while (total < bytes.size()) {
    if (state_ == MuxStreamState::LocalClose || state_ == MuxStreamState::Closed) {
      co_return std::pair{total, MuxError::StreamClosed};
    }
    if (state_ == MuxStreamState::Reset) co_return std::pair{total, MuxError::ConnectionReset};
    if (send_window_ == 0) {
      auto limit = WaitLimit(write_deadline_);
      bool woken = co_await io::WaitOn(&send_notify_, &session_->shutdown_list(), limit);
      if (!woken && send_window_ == 0 && state_ != MuxStreamState::LocalClose &&
          state_ != MuxStreamState::Closed && state_ != MuxStreamState::Reset) {
        co_return std::pair{total, MuxError::Timeout};
      }
      continue;
    }
    size_t n = std::min<size_t>(send_window_, bytes.size() - total);
    auto header = MuxFrameHeader::Make(MuxFrameType::Data, NextFlags(), id_, static_cast<uint32_t>(n));
    if (Error err = co_await session_->SendAndWait(header, net::buffer(data + total, n))) {
      co_return std::pair{total, err};
    }
    send_window_ -= static_cast<uint32_t>(n);
    total += n;
  }
  co_return std::pair{total, Error()};
}

net::awaitable<void> StreamImpl::Close() {
  co_await SendFin(false);
}

net::awaitable<void> StreamImpl::CloseWrite() {
  co_await SendFin(true);
}

net::awaitable<void> StreamImpl::SendFin(bool keep_reading) {
  auto self = shared_from_this();
  bool remove = false;
  switch (state_) {
    case MuxStreamState::SynSent:
    case MuxStreamState::SynReceived:
    case MuxStreamState::Established:
      state_ = MuxStreamState::LocalClose;
      reads_after_fin_ = keep_reading;
      break;
    case MuxStreamState::RemoteClose:
      state_ = MuxStreamState::Closed;
      remove = true;
      break;
    case MuxStreamState::LocalClose:
      // The FIN is out already; a Close after CloseWrite only ends the reading.
      if (!keep_reading && reads_after_fin_) {
        reads_after_fin_ = false;
        NotifyAll();
      }
      co_return;
    default:
      co_return;
  }
  // Readers and writers waiting now learn of the close without waiting for the FIN's write.
  NotifyAll();
  {
    co_await control_mu_.Lock();
    io::AsyncLockGuard guard(control_mu_);
    auto fin = MuxFrameHeader::Make(MuxFrameType::WindowUpdate, NextFlags() | FlagFIN, id_, 0);
    co_await session_->QueueNoWait(fin);  // a failed FIN is not the caller's concern
  }
  if (remove) session_->RemoveStream(id_);
  NotifyAll();
}

net::awaitable<void> StreamImpl::Reset() {
  auto self = shared_from_this();
  if (state_ == MuxStreamState::Reset || state_ == MuxStreamState::Closed) co_return;
  const bool was_open = state_ != MuxStreamState::Init;
  const uint16_t flags = NextFlags() | FlagRST;
  state_ = MuxStreamState::Reset;
  DropBuffer();
  session_->RemoveStream(id_);
  NotifyAll();
  if (!was_open) co_return;
  co_await control_mu_.Lock();
  io::AsyncLockGuard guard(control_mu_);
  co_await session_->QueueNoWait(MuxFrameHeader::Make(MuxFrameType::WindowUpdate, flags, id_, 0));
}

}  // namespace pravellix::mux
