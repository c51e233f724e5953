#include "browser/native_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstring>
#include <exception>
#include <thread>

#include "browser/frame.h"
#include "browser/frame_writer.h"
#include "browser/message.h"
#include "browser/output_capture.h"
#include "browser/std_out.h"
#include "cli/fatal.h"
#include "common/descriptor_limit.h"
#include "common/std_log.h"
#include "common/terminal_text.h"

namespace pravellix::browser {
namespace {

namespace net = boost::asio;

const char kNoTunnels[] = "tunnels are not available in this build";

// Logs what escapes a background task instead of letting it out of the event loop.
void LogTaskFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    StdLog(std::string("native host task failed: ") + e.what());
  } catch (...) {
    StdLog("native host task failed");
  }
}

class NativeHost {
 public:
  NativeHost(const TunnelServices& services, FrameWriter& writer) : services_(services), writer_(writer) {}

  // Acts on one frame body. Runs on the event loop; returns once the answer is sent or, for
  // "tunnel", once the tunnel task has been started.
  net::awaitable<void> parseMessage(std::string body) {
    Message message;
    DecodeMessage(body, message);
    if (message.Action == "Hi") {
      writer_.send(Message{"Oh hello there!", "", ""});
    } else if (message.Action == "tunnel") {
      co_await startTunnel(message.Payload);
    } else {
      writer_.send(message);
    }
  }

 private:
  net::awaitable<void> startTunnel(const std::string& payload) {
    TunnelAction action;
    DecodeTunnelAction(payload, action);
    StdLog(MaskedForLog(action));
    if (!services_.tunnel_by_project_id || (action.Address.empty() && !services_.generate_proxy_server)) {
      StdLog(kNoTunnels);
      writer_.send(Message{kNoTunnels, "", ""});
      co_return;
    }
    if (action.Address.empty()) {
      ProxyStart proxy = co_await services_.generate_proxy_server();
      cli::logErrorOrDie(proxy.error);
      action.Address = proxy.address;
      StdLog(action.Address);
    }
    auto executor = co_await net::this_coro::executor;
    net::co_spawn(executor, runTunnel(std::move(action)), LogTaskFailure);
  }

  net::awaitable<void> runTunnel(TunnelAction action) {
    Error err = co_await services_.tunnel_by_project_id(action.ApiKey, action.ProjectId, action.Address);
    if (err) {
      StdLog(EscapeControlBytes(err.Text()));  // the extension's reply below carries it as JSON
      writer_.send(Message{err.Text(), "", ""});
    } else {
      writer_.send(Message{"Success!", "", ""});
    }
  }

  const TunnelServices& services_;
  FrameWriter& writer_;
};

// Reads frames on a thread of its own and has each one handled on the event loop, waiting for it
// before reading on. Standard input is shared with the process that started the host: the
// non-blocking mode an event-loop read needs would leak into that process, and a regular file
// cannot be polled at all, so it is read with plain blocking reads. Waiting per frame bounds what
// is held to one frame and keeps the frames in order.
Error read(net::io_context& loop, NativeHost& host) {
  NativeMessageReader frames(0);
  for (;;) {
    NativeMessageReader::Result r = frames.Next();
    switch (r.status) {
      case NativeMessageReader::Status::kFrame:
        try {
          net::co_spawn(loop, host.parseMessage(std::move(r.body)), net::use_future).get();
        } catch (const std::exception& e) {
          StdLog(std::string("native message not handled: ") + e.what());
        }
        continue;
      case NativeMessageReader::Status::kEnd:
        return Error();
      case NativeMessageReader::Status::kEndMidFrame:
        StdLog("standard input ended inside a native message; the host stops");
        return Error();
      case NativeMessageReader::Status::kTooLarge:
        return Error("native message of " + std::to_string(r.length) + " bytes refused: the limit is " +
                     std::to_string(kMaxMessageBytes) + " bytes");
      case NativeMessageReader::Status::kReadError:
        return Error(std::string("reading standard input: ") + std::strerror(r.error_number));
    }
  }
}

}  // namespace

Error StartChromeNativeClient(const TunnelServices& services) {
  // The tunnels it starts forward requests, each holding descriptors: take all the system allows
  // before their share is worked out (common/descriptor_limit.h).
  RaiseDescriptorLimit();
  // A browser that went away must not kill the host in the middle of a write; the write fails
  // and the end of standard input stops the host.
  std::signal(SIGPIPE, SIG_IGN);
  FrameWriter writer(StdOut());
  NativeHost host(services, writer);
  Error result;
  {
    // Destroyed before `host` and `writer`: tasks still running (the drain, tunnels) end here.
    net::io_context loop;
    captureOutput(loop.get_executor());
    auto keep_running = net::make_work_guard(loop);
    std::thread reader([&] {
      result = read(loop, host);
      net::post(loop, [&] {
        keep_running.reset();
        loop.stop();
      });
    });
    loop.run();
    reader.join();
  }
  return result;
}

}  // namespace pravellix::browser
