/*
 * Streams server-sent events over one HTTP connection: the tunnels as they are, then an event for
 * each exchange or tunnel change reported. Subscription callbacks end in Push, which queues text
 * and wakes Write, the only place that sends events. The two share queued_bytes_ and closed_, so a
 * reader that falls too far behind is cut off instead of filling memory. ServeEventFeed owns the
 * feed until Run ends, and the stream must outlive that call.
 */
#include "inspect/event_feed.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <deque>
#include <string>

#include "common/as_tuple.h"
#include "inspect/exchange_json.h"
#include "io/wait_list.h"

namespace pravellix::inspect {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);

std::string EventText(std::string_view name, const json::object& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json::serialize(data));
}

class EventFeed : public std::enable_shared_from_this<EventFeed> {
 public:
  EventFeed(beast::tcp_stream& stream, std::shared_ptr<InspectedTunnels> tunnels, FeedLimits limits)
      : stream_(stream), tunnels_(std::move(tunnels)), limits_(limits) {}

  net::awaitable<void> Run(http::response<http::string_body> head) {
    boost::system::error_code ignored;
    stream_.socket().set_option(net::socket_base::send_buffer_size(limits_.send_buffer), ignored);
    head.keep_alive(true);
    head.chunked(false);
    // The stream has no known length and is not chunked, so the body lasts until the connection
    // closes.
    head.erase(http::field::content_length);
    http::response_serializer<http::string_body> serializer(head);
    stream_.expires_after(limits_.write_limit);
    auto [head_ec, head_n] = co_await http::async_write_header(stream_, serializer, kAsTuple);
    if (head_ec) co_return;

    // Weak, so that a subscription does not keep the feed alive and a late callback does nothing.
    std::weak_ptr<EventFeed> weak = shared_from_this();
    const int exchange_token = tunnels_->Store().Subscribe([weak](const Exchange& exchange) {
      if (auto feed = weak.lock()) feed->Push(EventText("exchange", ExchangeSummary(exchange)));
    });
    const int tunnel_token = tunnels_->Subscribe([weak](const std::string& name) {
      if (auto feed = weak.lock()) feed->TunnelChanged(name);
    });
    // Queued after subscribing, so a change cannot fall between this first picture and the events.
    // The retry field asks the client to wait 1000 ms before it reconnects.
    Push("retry: 1000\n\n" + EventText("tunnel", TunnelsJson(*tunnels_)));
    co_await Write();
    tunnels_->Store().Unsubscribe(exchange_token);
    tunnels_->Unsubscribe(tunnel_token);
  }

 private:
  void TunnelChanged(const std::string& name) {
    json::object data = TunnelsJson(*tunnels_);
    data["name"] = name;
    Push(EventText("tunnel", data));
  }

  void Push(std::string text) {
    if (closed_) return;
    // Counts the batch being written as well: with a limit of 100 and 60 bytes in flight, a text
    // of 50 closes the feed.
    if (queued_bytes_ + text.size() > limits_.queued_bytes) {
      // Too far behind: let it go now, which also ends a write that is waiting for it.
      closed_ = true;
      stream_.close();
    } else {
      queued_bytes_ += text.size();
      queue_.push_back(std::move(text));
    }
    pushed_.WakeAll();
  }

  net::awaitable<void> Write() {
    while (!closed_) {
      if (queue_.empty()) {
        const bool pushed = co_await io::WaitOn(&pushed_, nullptr, io::WaitClock::now() + kHeartbeat);
        if (!pushed && queue_.empty()) Push(": keep-alive\n\n");  // finds a reader that has gone
        continue;
      }
      std::string batch;
      // Takes all that is queued into one write; events pushed meanwhile wait for the next round.
      while (!queue_.empty()) {
        batch += queue_.front();
        queue_.pop_front();
      }
      stream_.expires_after(limits_.write_limit);
      auto [ec, n] = co_await net::async_write(stream_, net::buffer(batch), kAsTuple);
      // Released only now, so that bytes the reader has not taken still count against the limit in
      // Push.
      queued_bytes_ -= batch.size();
      if (ec) break;
    }
  }

  beast::tcp_stream& stream_;
  std::shared_ptr<InspectedTunnels> tunnels_;
  FeedLimits limits_;
  io::WaitList pushed_;  // woken when an event is queued or the feed is let go
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace

net::awaitable<void> ServeEventFeed(beast::tcp_stream& stream, http::response<http::string_body> head,
                                    std::shared_ptr<InspectedTunnels> tunnels, FeedLimits limits) {
  auto feed = std::make_shared<EventFeed>(stream, std::move(tunnels), limits);
  co_await feed->Run(std::move(head));
}

}  // namespace pravellix::inspect
