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

// What sets one direction apart from the other; all the rest they do alike, in the same order.
struct Direction {
  std::string_view name;  // in its error lines
  bool from_remote;       // the stream is the source and the local connection the destination
  PipeOptions copy;       // how its copy runs, and who sees its bytes
};

Direction RemoteToLocal(const JoinState& state) {
  return {"remote to local", true, PipeOptions{.observer = state.tap ? state.tap->FromRemote() : nullptr}};
}

Direction LocalToRemote(const JoinState& state) {
  // Nothing is allocated until the local service has something to say: a stream held open (a
  // long poll, a slow answer) costs little.
  return {"local to remote", false,
          PipeOptions{.allocate_on_data = true, .observer = state.tap ? state.tap->FromLocal() : nullptr}};
}

// Towards the local service the end of the stream becomes a half-close, so that it can still
// answer: after the stream is closed, the local connection's sending side is shut down.
void HalfCloseLocal(JoinState& state, std::string_view name) {
  const std::string& src = state.stream_addr;
  state.Print({"Starting yamux", src});
  boost::system::error_code ec;
  state.local.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) state.Print({name, ": closeWrite error: ", state.LocalError(Error::From(ec)).Text()});
  state.Print({"Ending yamux", src});
}

// Towards the tunnel the local connection, whose reading side ended, is closed first.
void EndFromLocal(JoinState& state, std::string_view name) {
  state.caller.Release();
  boost::system::error_code ec;
  state.local.close(ec);
  if (ec) state.Print({name, ": close error: ", ec.message()});
}

// One direction: copies from `source` to `destination` until the source ends, saying so on the
// progress lines, then hands the end on; the side that has not been closed yet is closed last.
template <class Source, class Destination>
net::awaitable<void> CopyOneWay(std::shared_ptr<JoinState> state, Source& source, Destination& destination,
                                Direction direction) {
  const std::string& src = direction.from_remote ? state->stream_addr : state->local_addr;
  const std::string& dst = direction.from_remote ? state->local_addr : state->stream_addr;
  state->Print({"proxing ", src, " -> ", dst});
  state->Print({"Start copy", src});

  PipeResult copy = co_await Pipe(source, destination, direction.copy);
  if (state->tap) state->tap->DirectionEnded(direction.from_remote, copy.failure);
  state->Print({"Finish copy", src});
  if (copy.failure) {
    const bool at_local = copy.at_source != direction.from_remote;
    Error failure = at_local ? state->LocalError(copy.failure) : copy.failure;
    state->Print({direction.name, ": copy error: ", failure.Text()});
  }
  if (direction.from_remote) {
    co_await state->stream->Close();  // closing a stream never fails
    HalfCloseLocal(*state, direction.name);
  } else {
    EndFromLocal(*state, direction.name);
  }

  MarkDone(*state);
  state->Print({"done proxing ", src, " -> ", dst, ": ", DecimalText(copy.copied).View(), " bytes"});
  if (direction.from_remote) {
    state->CloseLocal();
  } else {
    co_await state->stream->Close();
  }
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
  net::co_spawn(executor, CopyOneWay(state, state->local, *state->stream, LocalToRemote(*state)),
                net::detached);
  co_await CopyOneWay(state, *state->stream, state->local, RemoteToLocal(*state));
  if (!state->finished.IsSet()) co_await state->finished.Wait();
  state->stream->SetEndHook(nullptr);
}

}  // namespace pravellix::tunnel
