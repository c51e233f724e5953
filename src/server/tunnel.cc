#include "server/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common/std_log.h"

namespace pravellix::server {

std::string ControlMessageJson(StreamProtocol protocol, int local_port) {
  const auto& keys = tunnel_protocol::kControlMessageKeys;
  return fmt::format("{{\"{}\":1,\"{}\":{},\"{}\":{}}}", keys[0], keys[1], static_cast<int>(protocol),
                     keys[2], local_port);
}

Tunnel::Tunnel(const Project& project, std::shared_ptr<mux::MuxSession> session,
               std::shared_ptr<mux::MuxStream> control, std::string peer, size_t max_streams)
    : project_(project),
      session_(std::move(session)),
      control_(std::move(control)),
      peer_(std::move(peer)),
      max_waiting_(max_streams > 0 ? std::min(max_streams, kMaxWaitingRequests) : kMaxWaitingRequests) {}

void Tunnel::Start(std::function<void(Tunnel*)> on_gone) {
  on_gone_ = std::move(on_gone);
  auto executor = session_->get_executor();
  net::co_spawn(
      executor, [self = shared_from_this()] { return self->PairIncomingStreams(); }, net::detached);
  net::co_spawn(
      executor, [self = shared_from_this()] { return self->WatchControlStream(); }, net::detached);
}

net::awaitable<std::pair<std::shared_ptr<mux::MuxStream>, Error>> Tunnel::RequestStream(
    StreamProtocol protocol, Clock::duration limit) {
  if (closed_) co_return std::pair{nullptr, Error("tunnel closed")};
  if (pending_.size() >= max_waiting_) {
    // Streams come in the order of the requests: the oldest given up means none came for any.
    if (!pending_.front()->abandoned)
      co_return std::pair{nullptr, Error("too many requests waiting for a stream")};
    StdLog(fmt::format("tunnel: project {}: the client opened no stream for {} requests", project_.id,
                       pending_.size()));
    Close();
    co_return std::pair{nullptr, Error("tunnel closed")};
  }
  auto self = shared_from_this();  // the tunnel may be replaced while this request waits
  auto pending = std::make_shared<PendingStream>(session_->get_executor());
  pending->wake.expires_after(limit);
  pending_.push_back(pending);
  outgoing_ += ControlMessageJson(protocol);
  if (!writing_) {
    writing_ = true;
    net::co_spawn(
        session_->get_executor(), [self] { return self->FlushControlMessages(); }, net::detached);
  }
  if (!pending->settled) co_await pending->wake.async_wait(net::as_tuple(net::use_awaitable));
  if (!pending->settled) {
    pending->abandoned = true;
    co_return std::pair{nullptr, Error("the tunnel client opened no stream in time")};
  }
  co_return std::pair{std::move(pending->stream), pending->error};
}

void Tunnel::Settle(PendingStream& pending, std::shared_ptr<mux::MuxStream> stream, Error error) {
  pending.settled = true;
  pending.stream = std::move(stream);
  pending.error = std::move(error);
  pending.wake.cancel();
}

net::awaitable<void> Tunnel::FlushControlMessages() {
  // One writer at a time keeps the messages in the order of the queue they pair with.
  while (!outgoing_.empty() && !closed_) {
    std::string batch = std::move(outgoing_);
    outgoing_.clear();
    auto [n, err] = co_await control_->Write(net::buffer(batch));
    if (err) {
      StdLog(
          fmt::format("tunnel: project {}: writing a control message failed: {}", project_.id, err.Text()));
      Close();
    }
  }
  writing_ = false;
}

net::awaitable<void> Tunnel::PairIncomingStreams() {
  for (;;) {
    auto [stream, err] = co_await session_->Accept();
    if (err) break;
    if (pending_.empty()) {
      // A stream nobody asked for: the client is confused or hostile. It gets nothing, and it costs
      // nothing: reset and forgotten at once, whatever it carries.
      LogUnrequested(stream->StreamID());
      co_await stream->Reset();
      continue;
    }
    std::shared_ptr<PendingStream> pending = std::move(pending_.front());
    pending_.pop_front();
    if (pending->abandoned) {
      co_await stream->Reset();
      continue;
    }
    Settle(*pending, std::move(stream), Error());
  }
  Close();
}

net::awaitable<void> Tunnel::WatchControlStream() {
  // After the greeting the client sends nothing on the control stream; its end (or the session's)
  // ends the tunnel.
  char sink[512];
  for (;;) {
    auto [n, err] = co_await control_->Read(net::buffer(sink));
    if (err) break;
  }
  Close();
}

void Tunnel::LogUnrequested(uint32_t stream_id) {
  // One line a second at most: a client that floods streams must not flood the log as well.
  if (std::optional<size_t> held_back = unrequested_log_.Pass())
    StdLog(fmt::format("tunnel: project {}: reset unrequested stream {}{}", project_.id, stream_id,
                       LogThrottle::MoreSinceLastLine(*held_back)));
}

void Tunnel::Close() {
  if (closed_) return;
  closed_ = true;
  session_->Close();
  for (auto& pending : pending_) {
    if (!pending->settled) Settle(*pending, nullptr, Error("tunnel closed"));
  }
  pending_.clear();
  StdLog(fmt::format("tunnel: project {} (subdomain {}) from {} closed", project_.id, project_.subdomain,
                     peer_));
  if (on_gone_) {
    auto on_gone = std::move(on_gone_);
    on_gone_ = nullptr;
    on_gone(this);
  }
}

}  // namespace pravellix::server
