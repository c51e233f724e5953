/*
 * Brings up the tunnel of one project: it looks up the registration, spawns the state monitor and
 * the registration refresher, then configures and starts a client. The client and the monitor
 * share one channel for state changes. A failed lookup ends the call before anything is spawned.
 */
#include "session/tunnel_by_project.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/output.h"
#include "service/settings.h"

namespace pravellix::session {

net::awaitable<std::pair<service::TunnelConnection, Error>> TunnelByProjectID(
    std::string apiKey, int32_t projectId, std::string localAddr, bool daemon,
    TunnelOptions options) {
  auto [registration, lookup_error] =
      co_await service::LookupHostRegistration(apiKey, projectId, options.lookup_controls);
  if (lookup_error) co_return std::pair{service::TunnelConnection{}, lookup_error};

  auto executor = co_await net::this_coro::executor;
  // Zero capacity: a change reaches the monitor only while it waits on the channel.
  auto channel = std::make_shared<tunnel::StateChangeChannel>(executor, 0);

  service::TunnelConnection connection{registration, apiKey, projectId};
  net::co_spawn(executor, monitorState(channel, connection, options.registration_update_limit),
                net::detached);
  net::co_spawn(executor,
                keepAliveRegistration(connection, options.refresh_interval,
                                      options.registration_update_limit),
                net::detached);

  tunnel::ClientConfig config;
  config.Identifier = registration.Identifier;
  config.ServerAddr = service::TunnelServerAddress();
  config.Debug = true;
  config.LocalAddr = localAddr;
  config.StateChanges = channel;
  // Runs after the fields above are set, so the hook can override them, and before the config is
  // moved into the client.
  if (options.adjust_config) options.adjust_config(config);

  auto [client, create_error] = tunnel::NewClient(std::move(config));
  if (create_error) co_return std::pair{connection, create_error};
  if (options.on_client) options.on_client(client);

  PrintLine(registration.Subdomain);
  // A stop requested during the lookup or the hooks above takes effect here, before Start is
  // called.
  if (options.stop_requested && options.stop_requested()) co_return std::pair{connection, Error{}};

  // As a daemon the client runs in its own coroutine, which holds a copy of the handle, and the
  // caller gets the connection at once; otherwise the call lasts until Start finishes.
  if (daemon) {
    net::co_spawn(
        executor, [client]() -> net::awaitable<void> { co_await client->Start(); },
        net::detached);
  } else {
    co_await client->Start();
  }
  co_return std::pair{connection, Error{}};
}

}  // namespace pravellix::session
