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
  return tunnel_protocol::EncodeControlMessage(tunnel_protocol::kActionOpenStream, static_cast<int32_t>(protocol),
                                               local_port);
}

Tunnel::Tunnel(const Project& project, std::shared_ptr<mux::MuxSession> session,
               std::shared_ptr<mux::MuxStream> control, std::string peer, size_t max_streams)
    : project_(project),
      session_(std::move(session)),
      control_(std::move(control)),
      peer_(std::move(peer)),
      max_waiting_(max_streams > 0 ? std::min(max_streams, kMaxWaitingRequests) : kMaxWaitingRequests),
      next_stream_id_(uint64_t{control_->StreamID()} + 2) {}

void Tunnel::Start(std::function<void(Tunnel*)> on_gone) {
  on_gone_ = std::move(on_gone);
  auto executor = session_->get_executor();
  session_->SetRefusalHook([weak = weak_from_this()](uint32_t stream_id) {
    if (auto self = weak.lock()) self->FailRefused(stream_id);
  });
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
  auto pending = std::make_shared<PendingStream>(next_stream_id_);
  next_stream_id_ += 2;
  pending_.push_back(pending);
  outgoing_ += ControlMessageJson(protocol);
  if (!writing_) {
    writing_ = true;
    net::co_spawn(
        session_->get_executor(), [self] { return self->FlushControlMessages(); }, net::detached);
  }
  const bool settled = co_await pending->settled.Wait(io::WaitClock::now() + limit);
  if (!settled) {
    pending->abandoned = true;
    co_return std::pair{nullptr, Error("the tunnel client opened no stream in time")};
  }
  co_return std::pair{std::move(pending->stream), pending->error};
}

void Tunnel::Settle(PendingStream& pending, std::shared_ptr<mux::MuxStream> stream, Error error) {
  pending.stream = std::move(stream);
  pending.error = std::move(error);
  pending.settled.Set();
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

void Tunnel::FailRefused(uint32_t stream_id) {
  // The client's later streams have higher IDs (this one may have been none of ours).
  next_stream_id_ = std::max(next_stream_id_, uint64_t{stream_id} + 2);
  // Streams of lower IDs may still wait in the session's accept queue: only this one's request
  // is settled here.
  auto it = std::lower_bound(pending_.begin(), pending_.end(), uint64_t{stream_id},
                             [](const auto& pending, uint64_t id) { return pending->stream_id < id; });
  if (it == pending_.end() || (*it)->stream_id != stream_id) return;
  std::shared_ptr<PendingStream> pending = std::move(*it);
  pending_.erase(it);
  if (!pending->abandoned)
    Settle(*pending, nullptr, Error("the client's stream was refused: too many streams open"));
}

net::awaitable<void> Tunnel::PairIncomingStreams() {
  for (;;) {
    auto [stream, err] = co_await session_->Accept();
    if (err) break;
    const uint64_t id = stream->StreamID();
    // Streams come in the order of their IDs: requests whose streams the client has gone past
    // will get none, and its next streams have higher IDs than this one.
    while (!pending_.empty() && pending_.front()->stream_id < id) {
      std::shared_ptr<PendingStream> passed = std::move(pending_.front());
      pending_.pop_front();
      if (!passed->abandoned) Settle(*passed, nullptr, Error("the client opened no stream for it"));
    }
    next_stream_id_ = std::max(next_stream_id_, id + 2);
    if (pending_.empty() || pending_.front()->stream_id != id) {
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
    if (!pending->settled.IsSet()) Settle(*pending, nullptr, Error("tunnel closed"));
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
