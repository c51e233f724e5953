#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/output.h"
#include "common/terminal_text.h"
#include "command/tunnel_by_project.h"

namespace pravellix::command {

net::awaitable<void> monitorState(std::shared_ptr<tunnel::StateChangeChannel> channel,
                                  webapi::TunnelConnection connection,
                                  std::chrono::milliseconds update_limit, RefreshReport report,
                                  tunnel::LineSink print) {
  auto print_line = [&print](std::string_view line) {
    if (print) {
      print(line);
    } else {
      PrintLine(line);
    }
  };
  for (;;) {
    auto [ec, change] = co_await channel->async_receive(net::as_tuple(net::use_awaitable));
    if (ec || !change) co_return;  // the channel was closed
    if (change->Current == tunnel::ClientState::ClientConnected) {
      print_line(EscapeControlBytes(connection.Registration.Identifier));
      // While this runs the monitor is not waiting, so changes made meanwhile are dropped by
      // the client (with its warning); that is the channel's contract.
      auto [registration, update_error] =
          co_await connection.UpdateHostRegistration({.total_limit = update_limit});
      if (report) report(update_error);
    }
    print_line("Got state change");
    // The identifier and the error come from the network: control bytes shown, not sent.
    print_line(EscapeControlBytes(change->String()));
  }
}

}  // namespace pravellix::command
