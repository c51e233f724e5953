#include "tunnel/join.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <fmt/format.h>

#include "common/as_tuple.h"
#include "common/host_port.h"
#include "common/output.h"
#include "common/pipe.h"
#include "io/event.h"
#include "mux/stream_io.h"
#include "tunnel/dial.h"

namespace pravellix::tunnel {

namespace {

// What both directions share; it lives as long as either direction runs.
struct JoinState {
  JoinState(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& peer, ProxyCallers::Record c,
            std::shared_ptr<mux::MuxStream> s, LineSink p, std::shared_ptr<StreamTap> t)
      : local(std::move(socket)),
        caller(std::move(c)),
        stream(std::move(s)),
        print(std::move(p)),
        tap(std::move(t)) {
    local_addr = EndpointText(peer);
    stream_addr = stream->RemoteAddr();
  }

  // One progress line, given as the pieces it is made of (formatting a dozen lines per request
  // costs more than the rest of the relay's own work).
  void Print(std::initializer_list<std::string_view> parts) const {
    if (print) {
      std::string line;
      for (std::string_view part : parts) line.append(part);
      print(line);
    } else {
      PrintLineParts(parts);
    }
  }

  void CloseLocal() {
    caller.Release();  // before the port is free for anyone else
    boost::system::error_code ec;
    local.close(ec);
  }

  // A failed operation on the local connection. When this side closed the connection under it
  // (the other direction finished, or the tunnel ended), the platform only says that a wait was
  // cancelled or that the descriptor is gone; say what happened instead.
  Error LocalError(const Error& error) const {
    if (!local.is_open() &&
        (error.Is(net::error::operation_aborted) || error.Is(net::error::bad_descriptor))) {
      return Error(error.Code(), "use of closed connection");
    }
    return error;
  }

  net::ip::tcp::socket local;
  ProxyCallers::Record caller;
  std::shared_ptr<mux::MuxStream> stream;
  LineSink print;
  std::shared_ptr<StreamTap> tap;  // null unless an inspector watches
  std::string local_addr;          // the local service, as the local connection's peer
  std::string stream_addr;         // the tunnel server, as the stream's peer
  int done = 0;
  io::Event finished;  // set when both directions are done
};

// A count as decimal text, without an allocation.
class DecimalText {
 public:
  explicit DecimalText(uint64_t value) : end_(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr) {}
  std::string_view View() const { return {digits_, static_cast<size_t>(end_ - digits_)}; }

 private:
  char digits_[24];
  char* end_;
};

void MarkDone(JoinState& state) {
  if (++state.done == 2) state.finished.Set();
}

net::awaitable<void> RemoteToLocal(std::shared_ptr<JoinState> state) {
  constexpr std::string_view name = "remote to local";
  const std::string& src = state->stream_addr;
  const std::string& dst = state->local_addr;
  state->Print({"proxing ", src, " -> ", dst});
  state->Print({"Start copy", src});

  PipeResult copy = co_await Pipe(*state->stream, state->local,
                                  PipeOptions{.observer = state->tap ? state->tap->FromRemote() : nullptr});
  if (state->tap) state->tap->DirectionEnded(true, copy.failure);
  state->Print({"Finish copy", src});
  if (copy.failure) {
    Error failure = copy.at_source ? copy.failure : state->LocalError(copy.failure);
    state->Print({name, ": copy error: ", failure.Text()});
  }
  co_await state->stream->Close();  // closing a stream never fails

  state->Print({"Starting yamux", src});
  boost::system::error_code ec;
  state->local.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec)
    state->Print({name, ": closeWrite error: ", state->LocalError(Error::From(ec)).Text()});
  state->Print({"Ending yamux", src});

  MarkDone(*state);
  state->Print({"done proxing ", src, " -> ", dst, ": ", DecimalText(copy.copied).View(), " bytes"});
  state->CloseLocal();
}

net::awaitable<void> LocalToRemote(std::shared_ptr<JoinState> state) {
  constexpr std::string_view name = "local to remote";
  const std::string& src = state->local_addr;
  const std::string& dst = state->stream_addr;
  state->Print({"proxing ", src, " -> ", dst});
  state->Print({"Start copy", src});

  // Nothing is allocated until the local service has something to say: a stream held open (a
  // long poll, a slow answer) costs little.
  PipeResult copy = co_await Pipe(
      state->local, *state->stream,
      PipeOptions{.allocate_on_data = true, .observer = state->tap ? state->tap->FromLocal() : nullptr});
  if (state->tap) state->tap->DirectionEnded(false, copy.failure);
  state->Print({"Finish copy", src});
  if (copy.failure) {
    Error failure = copy.at_source ? state->LocalError(copy.failure) : copy.failure;
    state->Print({name, ": copy error: ", failure.Text()});
  }
  state->caller.Release();
  boost::system::error_code close_ec;
  state->local.close(close_ec);
  if (close_ec) state->Print({name, ": close error: ", close_ec.message()});

  MarkDone(*state);
  state->Print({"done proxing ", src, " -> ", dst, ": ", DecimalText(copy.copied).View(), " bytes"});
  co_await state->stream->Close();
}

}  // namespace

net::awaitable<void> Join(net::ip::tcp::socket local, const net::ip::tcp::endpoint& local_peer,
                          ProxyCallers::Record caller, std::shared_ptr<mux::MuxStream> stream, LineSink print,
                          std::shared_ptr<StreamTap> tap) {
  auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<JoinState>(std::move(local), local_peer, std::move(caller), std::move(stream),
                                           std::move(print), std::move(tap));
  // When the tunnel goes away under the stream, a direction may be stuck on the local side (a
  // service that neither reads nor answers): closing the local connection lets both directions
  // end, so the forward finishes and the tunnel can be replaced.
  state->stream->SetEndHook([weak = std::weak_ptr<JoinState>(state)] {
    if (auto alive = weak.lock()) alive->CloseLocal();
  });
  // One direction runs in a task of its own, the other in this one.
  net::co_spawn(executor, LocalToRemote(state), net::detached);
  co_await RemoteToLocal(state);
  co_await state->finished.Wait();
  state->stream->SetEndHook(nullptr);
}

}  // namespace pravellix::tunnel
