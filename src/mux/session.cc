#include "mux/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>

#include "common/as_tuple.h"
#include "common/host_port.h"
#include "mux/errors.h"
#include "mux/stream.h"

namespace pravellix::mux {

namespace {

// Opening fails once the next ID would reach this value: IDs are never reused.
constexpr uint32_t kFirstExhaustedId = 0xFFFFFFFE;

io::WaitClock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  auto now = io::WaitClock::now();
  if (d > std::chrono::hours(24 * 365)) return io::WaitClock::time_point::max();
  return now + std::chrono::duration_cast<io::WaitClock::duration>(d);
}

}  // namespace

std::pair<std::shared_ptr<MuxSession>, Error> MuxSession::Create(net::ip::tcp::socket socket,
                                                                 const MuxConfig* config, Role role,
                                                                 std::string initial_bytes) {
  return Create(Transport(std::move(socket)), config, role, std::move(initial_bytes));
}

std::pair<std::shared_ptr<MuxSession>, Error> MuxSession::Create(Transport&& connection,
                                                                 const MuxConfig* config, Role role,
                                                                 std::string initial_bytes) {
  MuxConfig defaults;
  const MuxConfig& cfg = config ? *config : defaults;
  if (Error err = VerifyConfig(cfg)) return {nullptr, err};
  boost::system::error_code ignored;
  connection.Socket().set_option(net::ip::tcp::no_delay(true), ignored);
  auto session = std::make_shared<SessionImpl>(std::move(connection), cfg, role, std::move(initial_bytes));
  session->Start();
  return {session, {}};
}

SessionImpl::SessionImpl(Transport connection, const MuxConfig& config, Role role, std::string initial_bytes)
    : executor_(connection.get_executor()),
      connection_(std::move(connection)),
      config_(config),
      reader_(connection_, initial_bytes),
      next_stream_id_(role == Role::Client ? 1 : 2),
      window_budget_(config.GrownWindowBudget) {
  boost::system::error_code ec;
  auto local = connection_.Socket().local_endpoint(ec);
  local_addr_ = ec ? "yamux:local" : EndpointText(local);
  auto remote = connection_.Socket().remote_endpoint(ec);
  remote_addr_ = ec ? "yamux:remote" : EndpointText(remote);
}

SessionImpl::~SessionImpl() = default;

void SessionImpl::Start() {
  auto self = shared_from_this();
  net::co_spawn(executor_, RecvLoop(self), net::detached);
  net::co_spawn(executor_, SendLoop(self), net::detached);
  if (config_.EnableKeepAlive) {
    keepalive_done_ = false;
    net::co_spawn(executor_, KeepAlive(self), net::detached);
  }
}

void SessionImpl::NoteRoundTrip(std::chrono::nanoseconds sample) {
  if (sample <= std::chrono::nanoseconds::zero()) return;
  if (round_trip_ == std::chrono::nanoseconds::zero() || sample < round_trip_) round_trip_ = sample;
}

void SessionImpl::Log(std::string_view text) const {
  StdLogTo(config_.LogOutput, text);
}

Error SessionImpl::ShutdownError() const {
  return shutdown_err_;
}

void SessionImpl::Close() {
  ExitErr(Error());
}

void SessionImpl::ExitErr(const Error& err) {
  if (shutdown_) return;
  shutdown_ = true;
  shutdown_err_ = err ? err : MuxError::SessionShutdown;
  connection_.Close();
  // Every stream sees the end; the table is emptied so that streams and session no longer keep
  // each other alive.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->ForceClose();
  inflight_.clear();
  accept_queue_.clear();
  shutdown_list_.WakeAll();
  open_slot_list_.WakeAll();
  accept_list_.WakeAll();
  sends_.Close();
  pings_.answered().WakeAll();
  pings_.room().WakeAll();
}

net::awaitable<void> SessionImpl::Done() {
  auto self = shared_from_this();
  while (!(shutdown_ && recv_done_ && send_done_ && keepalive_done_)) {
    co_await io::WaitOn(&done_list_, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Sending

net::awaitable<Error> SessionImpl::QueueNoWait(const MuxFrameHeader& header) {
  co_return co_await sends_.Enqueue(header, {}, nullptr, DeadlineAfter(config_.ConnectionWriteTimeout));
}

namespace {

// Takes a ticket out of the session's queues if its owner leaves before the outcome is known
// (including when the waiting coroutine is destroyed).
class TicketGuard {
 public:
  TicketGuard(FrameTicket& t, std::function<void(FrameTicket*)> forget) : t_(t), forget_(std::move(forget)) {}
  ~TicketGuard() {
    if (t_.stage != FrameTicket::Stage::Done) forget_(&t_);
  }

 private:
  FrameTicket& t_;
  std::function<void(FrameTicket*)> forget_;
};

}  // namespace

net::awaitable<Error> SessionImpl::SendAndWait(const MuxFrameHeader& header, net::const_buffer payload) {
  auto self = shared_from_this();
  auto deadline = DeadlineAfter(config_.ConnectionWriteTimeout);
  FrameTicket ticket;
  if (Error err = co_await sends_.Enqueue(header, payload, &ticket, deadline)) co_return err;
  TicketGuard guard(ticket, [this](FrameTicket* t) { sends_.Forget(t); });
  const bool has_payload = payload.size() > 0;
  while (ticket.stage != FrameTicket::Stage::Done) {
    if (shutdown_) {
      // The socket is closed, so an in-flight write completes at once; the payload is the
      // caller's memory and must not be in use when we return.
      if (ticket.stage == FrameTicket::Stage::InFlight && has_payload) {
        co_await io::WaitOn(&ticket.done, nullptr);
        continue;
      }
      co_return MuxError::SessionShutdown;
    }
    bool woken = co_await io::WaitOn(&ticket.done, &shutdown_list_, deadline);
    if (woken || ticket.stage == FrameTicket::Stage::Done || shutdown_) continue;
    // Timed out.
    if (ticket.stage == FrameTicket::Stage::InFlight && has_payload) {
      // Part of the caller's bytes may be on the wire and the rest still referenced by the
      // write in progress: the stream can no longer be kept consistent, so the connection is
      // given up, which also releases the caller's memory.
      ExitErr(MuxError::WriteTimeout);
      while (ticket.stage != FrameTicket::Stage::Done) co_await io::WaitOn(&ticket.done, nullptr);
    }
    co_return MuxError::WriteTimeout;
  }
  co_return ticket.error;
}

net::awaitable<void> SessionImpl::SendLoop(std::shared_ptr<SessionImpl> self) {
  while (!self->shutdown_) {
    if (self->sends_.Empty() && !self->pings_.OwesReply()) {
      co_await io::WaitOn(&self->sends_.ready(), &self->shutdown_list_);
      continue;
    }
    // Everything queued so far leaves in one gather write, in queue order, behind the ping
    // replies owed (if any).
    const auto& buffers = self->sends_.TakeBatch(self->pings_.TakeReplies());
    auto [ec, written] = co_await self->connection_.WriteAll(buffers);
    auto [failure, in_header] = self->sends_.FinishBatch(ec, written);
    if (failure) {
      if (!self->shutdown_) {
        self->Log(fmt::format("[ERR] yamux: Failed to write {}: {}", in_header ? "header" : "body",
                              failure.Text()));
      }
      self->ExitErr(failure);
    }
    if (ec) break;
  }
  self->send_done_ = true;
  self->done_list_.WakeAll();
}

// ---------------------------------------------------------------------------------------------
// Receiving

net::awaitable<void> SessionImpl::RecvLoop(std::shared_ptr<SessionImpl> self) {
  Error err = co_await self->RecvFrames();
  if (self->goaway_pending_ && !self->shutdown_) {
    // A protocol-error go-away was queued just before this failure: let it reach the peer
    // before the connection closes (bounded by the write time-out).
    auto deadline = DeadlineAfter(self->config_.ConnectionWriteTimeout);
    while (!self->shutdown_ && self->goaway_ticket_.stage != FrameTicket::Stage::Done) {
      if (!co_await io::WaitOn(&self->goaway_ticket_.done, &self->shutdown_list_, deadline)) break;
    }
    if (self->goaway_ticket_.stage != FrameTicket::Stage::Done) {
      self->sends_.Forget(&self->goaway_ticket_);
    }
  }
  self->recv_done_ = true;
  self->ExitErr(err);
  self->done_list_.WakeAll();
}

net::awaitable<Error> SessionImpl::RecvFrames() {
  uint8_t raw[kHeaderSize];
  for (;;) {
    if (Error err = co_await reader_.ReadExact(raw, kHeaderSize)) {
      // The peer's end of the connection, or ours, is no failure worth a line.
      bool quiet = IsEof(err) || shutdown_ || err.Is(net::error::connection_reset) ||
                   err.Is(net::error::bad_descriptor) || err.Is(net::error::operation_aborted);
      if (!quiet) Log(fmt::format("[ERR] yamux: Failed to read header: {}", err.Text()));
      co_return err;
    }
    MuxFrameHeader h = MuxFrameHeader::Decode(raw);
    if (h.version != kProtoVersion) {
      Log(fmt::format("[ERR] yamux: Invalid protocol version: {}", h.version));
      co_return MuxError::InvalidVersion;
    }
    Error err;
    switch (h.type) {
      case static_cast<uint8_t>(MuxFrameType::Data):
      case static_cast<uint8_t>(MuxFrameType::WindowUpdate):
        err = co_await HandleStreamMessage(h);
        break;
      case static_cast<uint8_t>(MuxFrameType::Ping):
        err = co_await HandlePing(h);
        break;
      case static_cast<uint8_t>(MuxFrameType::GoAway):
        err = HandleGoAway(h);
        break;
      default:
        err = MuxError::InvalidMsgType;
    }
    if (err) co_return err;
  }
}

void SessionImpl::QueueProtocolGoAway() {
  // Queued without waiting for room: the receive loop is about to end and waits for the
  // outcome itself.
  if (shutdown_) {
    Log(fmt::format("[WARN] yamux: failed to send go away: {}", MuxError::SessionShutdown.Text()));
    return;
  }
  auto h =
      MuxFrameHeader::Make(MuxFrameType::GoAway, 0, 0, static_cast<uint32_t>(MuxGoAwayCode::ProtocolError));
  goaway_ticket_.stage = FrameTicket::Stage::Queued;
  goaway_ticket_.error = Error();
  sends_.PushNow(h, &goaway_ticket_);
  goaway_pending_ = true;
}

net::awaitable<Error> SessionImpl::HandleStreamMessage(const MuxFrameHeader& h) {
  if (h.Has(FlagSYN)) {
    // (A SYN for a stream in use is a protocol error whoever opens streams: IncomingStream says so.)
    if (!config_.AcceptStreams && !streams_.contains(h.stream_id)) co_return co_await RefuseIncomingStream(h);
    if (Error err = co_await IncomingStream(h.stream_id)) co_return err;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end() && !config_.AcceptStreams && OpenedByPeer(h.stream_id)) {
    // The rest of a stream this side reset at its SYN (its data may follow in frames of its own
    // until the peer sees the reset): dropped without a line each, the refusal was said already.
    if (h.type == static_cast<uint8_t>(MuxFrameType::Data) && h.length > 0) {
      if (Error err = co_await reader_.Discard(h.length)) {
        Log(fmt::format("[ERR] yamux: Failed to discard data: {}", err.Text()));
      }
    }
    co_return Error();
  }
  if (it == streams_.end()) {
    if (h.type == static_cast<uint8_t>(MuxFrameType::Data) && h.length > 0) {
      Log(fmt::format("[WARN] yamux: Discarding data for stream: {}", h.stream_id));
      if (Error err = co_await reader_.Discard(h.length)) {
        Log(fmt::format("[ERR] yamux: Failed to discard data: {}", err.Text()));
      }
    } else {
      Log(fmt::format("[WARN] yamux: frame for missing stream: {}", h.String()));
    }
    co_return Error();
  }
  std::shared_ptr<StreamImpl> stream = it->second;
  Error err = stream->ProcessFlags(h.flags);
  if (!err) {
    if (h.type == static_cast<uint8_t>(MuxFrameType::WindowUpdate)) {
      stream->AddSendWindow(h.length);
      co_return Error();
    }
    if (h.length == 0) co_return Error();
    if (h.length > stream->recv_window()) {
      Log(fmt::format("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", h.stream_id,
                      stream->recv_window(), h.length));
      err = MuxError::RecvWindowExceeded;
    } else {
      // The payload goes straight into the stream's buffer, and the reader may take each part as
      // it arrives: a frame can be a whole window long, and waiting for all of it before the
      // reader (and so the next window update) could start would stall the sender for as long as
      // the window takes to arrive and decrypt.
      uint8_t* dst = stream->ReserveReceive(h.length);
      size_t done = 0;
      while (done < h.length) {
        auto [got, read_err] = co_await reader_.ReadSome(dst + done, h.length - done, done > 0);
        if (read_err) {
          err = read_err;
          break;
        }
        stream->CommitReceive(got);
        done += got;
      }
      stream->EndReceive();
      if (!err) co_return Error();
      Log(fmt::format("[ERR] yamux: Failed to read stream data: {}", err.Text()));
    }
  }
  QueueProtocolGoAway();
  co_return err;
}

net::awaitable<Error> SessionImpl::IncomingStream(uint32_t id) {
  auto rst = MuxFrameHeader::Make(MuxFrameType::WindowUpdate, FlagRST, id, 0);
  if (local_goaway_) {
    co_await QueueNoWait(rst);
    co_return Error();
  }
  auto stream = std::make_shared<StreamImpl>(shared_from_this(), id, MuxStreamState::SynReceived);
  if (streams_.count(id)) {
    Log("[ERR] yamux: duplicate stream declared");
    QueueProtocolGoAway();
    co_return MuxError::DuplicateStream;
  }
  if (accept_queue_.size() >= static_cast<size_t>(config_.AcceptBacklog)) {
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    co_await QueueNoWait(rst);
    co_return Error();
  }
  if (config_.MaxStreams > 0 && streams_.size() >= config_.MaxStreams) {
    auto now = io::WaitClock::now();
    if (now - last_limit_log_ >= std::chrono::seconds(1)) {
      last_limit_log_ = now;
      Log(fmt::format("[WARN] yamux: {} streams open, the limit: refusing stream {}", streams_.size(), id));
    }
    co_await QueueNoWait(rst);
    co_return Error();
  }
  streams_.emplace(id, stream);
  accept_queue_.push_back(std::move(stream));
  accept_list_.WakeAll();
  co_return Error();
}

net::awaitable<Error> SessionImpl::RefuseIncomingStream(const MuxFrameHeader& h) {
  // Nothing is registered, so nothing the peer sends can be held here: a hostile peer opening
  // stream after stream with data costs a reset each, not a backlog of buffers.
  auto now = io::WaitClock::now();
  if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
    last_refusal_log_ = now;
    const std::string more =
        refusals_unlogged_ > 0 ? fmt::format(" ({} more since the last such line)", refusals_unlogged_) : "";
    refusals_unlogged_ = 0;
    Log(fmt::format("[WARN] yamux: reset stream {} opened by the peer: this side accepts no streams{}",
                    h.stream_id, more));
  } else {
    ++refusals_unlogged_;
  }
  co_await QueueNoWait(MuxFrameHeader::Make(MuxFrameType::WindowUpdate, FlagRST, h.stream_id, 0));
  if (h.type == static_cast<uint8_t>(MuxFrameType::Data) && h.length > 0) {
    if (Error err = co_await reader_.Discard(h.length)) {
      Log(fmt::format("[ERR] yamux: Failed to discard data: {}", err.Text()));
    }
  }
  co_return Error();
}

net::awaitable<Error> SessionImpl::HandlePing(const MuxFrameHeader& h) {
  if (!h.Has(FlagSYN)) {
    pings_.Answer(h.length);
    co_return Error();
  }
  // Room for the reply first: while the peer does not read what we owe it, we do not read its
  // next frames either (within the write limit, as for any frame queued).
  const auto deadline = DeadlineAfter(config_.ConnectionWriteTimeout);
  while (!shutdown_ && !pings_.ReplyRoom()) {
    if (!co_await io::WaitOn(&pings_.room(), &shutdown_list_, deadline)) break;
  }
  if (shutdown_ || !pings_.ReplyRoom()) {
    Log(fmt::format("[WARN] yamux: failed to send ping reply: {}",
                    (shutdown_ ? MuxError::SessionShutdown : MuxError::WriteTimeout).Text()));
    co_return Error();
  }
  pings_.OweReply(h.length);
  sends_.ready().WakeAll();
  co_return Error();
}

Error SessionImpl::HandleGoAway(const MuxFrameHeader& h) {
  switch (h.length) {
    case static_cast<uint32_t>(MuxGoAwayCode::Normal):
      remote_goaway_ = true;
      return Error();
    case static_cast<uint32_t>(MuxGoAwayCode::ProtocolError):
      Log("[ERR] yamux: received protocol error go away");
      return MuxError::GoAwayProtocolError;
    case static_cast<uint32_t>(MuxGoAwayCode::InternalError):
      Log("[ERR] yamux: received internal error go away");
      return MuxError::GoAwayInternalError;
    default:
      Log("[ERR] yamux: received unexpected go away");
      return MuxError::GoAwayUnexpected;
  }
}

// ---------------------------------------------------------------------------------------------
// Streams, pings, go-away, keep-alive

void SessionImpl::ReleaseOpenSlot(std::string_view log_when_none) {
  if (open_slots_used_ > 0) {
    --open_slots_used_;
    open_slot_list_.WakeAll();
  } else {
    Log(log_when_none);
  }
}

void SessionImpl::RemoveStream(uint32_t id) {
  if (inflight_.erase(id)) ReleaseOpenSlot("[ERR] yamux: SYN tracking out of sync");
  streams_.erase(id);
}

void SessionImpl::EstablishStream(uint32_t id) {
  if (!inflight_.erase(id)) {
    Log("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  }
  ReleaseOpenSlot("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
}

net::awaitable<std::pair<std::shared_ptr<MuxStream>, Error>> SessionImpl::Open() {
  auto self = shared_from_this();
  if (shutdown_) co_return std::pair{nullptr, MuxError::SessionShutdown};
  if (remote_goaway_) co_return std::pair{nullptr, MuxError::RemoteGoAway};
  while (!shutdown_ && open_slots_used_ >= config_.AcceptBacklog) {
    co_await io::WaitOn(&open_slot_list_, &shutdown_list_);
  }
  if (shutdown_) co_return std::pair{nullptr, MuxError::SessionShutdown};
  uint32_t id = next_stream_id_;
  if (id >= kFirstExhaustedId) co_return std::pair{nullptr, MuxError::StreamsExhausted};
  next_stream_id_ = id + 2;
  ++open_slots_used_;

  auto stream = std::make_shared<StreamImpl>(self, id, MuxStreamState::Init);
  streams_.emplace(id, stream);
  inflight_.insert(id);
  if (Error err = co_await stream->SendWindowUpdate()) {
    // Give the slot back and forget the stream: nobody will ever use it.
    if (!shutdown_) RemoveStream(id);
    co_return std::pair{nullptr, err};
  }
  co_return std::pair{std::move(stream), Error()};
}

net::awaitable<std::pair<std::shared_ptr<MuxStream>, Error>> SessionImpl::Accept() {
  auto self = shared_from_this();
  while (!shutdown_ && accept_queue_.empty()) {
    co_await io::WaitOn(&accept_list_, &shutdown_list_);
  }
  if (shutdown_) co_return std::pair{nullptr, shutdown_err_};
  auto stream = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  if (Error err = co_await stream->SendWindowUpdate()) co_return std::pair{nullptr, err};
  co_return std::pair{std::move(stream), Error()};
}

net::awaitable<Error> SessionImpl::GoAway() {
  auto self = shared_from_this();
  local_goaway_ = true;
  co_return co_await SendAndWait(
      MuxFrameHeader::Make(MuxFrameType::GoAway, 0, 0, static_cast<uint32_t>(MuxGoAwayCode::Normal)), {});
}

net::awaitable<std::pair<std::chrono::nanoseconds, Error>> SessionImpl::Ping() {
  auto self = shared_from_this();
  auto [value, waiter] = pings_.Start();
  // Drops the table entry whichever way this returns.
  struct Unregister {
    PingTable& pings;
    uint32_t value;
    std::shared_ptr<PingTable::Waiter> waiter;
    ~Unregister() { pings.Forget(value, waiter); }
  } unregister{pings_, value, waiter};

  auto start = io::WaitClock::now();
  if (Error err = co_await SendAndWait(MuxFrameHeader::Make(MuxFrameType::Ping, FlagSYN, 0, value), {})) {
    co_return std::pair{std::chrono::nanoseconds(0), err};
  }
  auto deadline = DeadlineAfter(config_.ConnectionWriteTimeout);
  while (!waiter->replied) {
    if (shutdown_) co_return std::pair{std::chrono::nanoseconds(0), MuxError::SessionShutdown};
    bool woken = co_await io::WaitOn(&pings_.answered(), &shutdown_list_, deadline);
    if (!woken && !waiter->replied && !shutdown_) {
      co_return std::pair{std::chrono::nanoseconds(0), MuxError::Timeout};
    }
  }
  const std::chrono::nanoseconds round_trip = io::WaitClock::now() - start;
  NoteRoundTrip(round_trip);
  co_return std::pair{round_trip, Error()};
}

net::awaitable<void> SessionImpl::KeepAlive(std::shared_ptr<SessionImpl> self) {
  while (!self->shutdown_) {
    co_await io::WaitOn(&self->shutdown_list_, nullptr, DeadlineAfter(self->config_.KeepAliveInterval));
    if (self->shutdown_) break;
    auto [rtt, err] = co_await self->Ping();
    if (err) {
      // A ping cut short by the session's own end is not a keep-alive failure.
      if (!self->shutdown_) {
        self->Log(fmt::format("[ERR] yamux: keepalive failed: {}", err.Text()));
        self->ExitErr(MuxError::KeepAliveTimeout);
      }
      break;
    }
  }
  self->keepalive_done_ = true;
  self->done_list_.WakeAll();
}

}  // namespace pravellix::mux
