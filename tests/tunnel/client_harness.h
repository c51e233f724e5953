// A tunnel client under test: started on the test's loop with fast reconnects, a reader on its
// state-change channel, and its log and progress lines recorded.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.h"
#include "tunnel/client.h"

namespace pravellix::testing {

using tunnel::ClientState;
using tunnel::ClientStateChange;

struct ClientHarness {
  std::shared_ptr<tunnel::StateChangeChannel> channel;
  std::vector<ClientStateChange> changes;
  LineRecorder log;
  LineRecorder progress;
  std::shared_ptr<tunnel::Client> client;
  bool start_returned = false;

  // Settings for tests: debug lines on, waits of about a millisecond between attempts.
  tunnel::ClientConfig Config(const std::string& server_addr, const std::string& local_addr = "") {
    tunnel::ClientConfig config;
    config.Identifier = "id1";
    config.ServerAddr = server_addr;
    config.Debug = true;
    config.LocalAddr = local_addr;
    config.Reconnect.initial_interval = std::chrono::milliseconds(1);
    config.Reconnect.max_interval = std::chrono::milliseconds(10);
    config.LogOutput = log.Sink();
    config.ProgressOutput = progress.Sink();
    return config;
  }

  // Starts the client; with `read_changes` a task receives every change it is offered.
  void Begin(net::io_context& io, tunnel::ClientConfig config, bool read_changes = true) {
    channel = std::make_shared<tunnel::StateChangeChannel>(io, 0);
    config.StateChanges = channel;
    auto [c, error] = tunnel::NewClient(std::move(config));
    EXPECT_FALSE(error) << error.Text();
    client = c;
    if (read_changes) {
      net::co_spawn(
          io,
          [this, ch = channel]() -> net::awaitable<void> {
            for (;;) {
              auto [ec, change] = co_await ch->async_receive(kAsTuple);
              if (ec) co_return;
              changes.push_back(*change);
            }
          },
          net::detached);
    }
    net::co_spawn(
        io,
        [this, c = client]() -> net::awaitable<void> {
          co_await c->Start();
          start_returned = true;
        },
        net::detached);
  }

  std::vector<std::string> ChangeTexts() const {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.String());
    return out;
  }

  int CountChanges(ClientState current) const {
    int n = 0;
    for (const auto& c : changes) n += c.Current == current;
    return n;
  }

  // The first recorded change into `current` at or after position `from`, or null.
  const ClientStateChange* Find(ClientState current, size_t from = 0) const {
    for (size_t i = from; i < changes.size(); ++i)
      if (changes[i].Current == current) return &changes[i];
    return nullptr;
  }

  // Closes the client and waits for its run loop to end.
  net::awaitable<void> Stop() {
    if (!client) co_return;
    co_await client->Close();
    EXPECT_TRUE(co_await WaitFor([this] { return start_returned; })) << "Start did not return after Close";
    channel->close();
  }
};

}  // namespace pravellix::testing
