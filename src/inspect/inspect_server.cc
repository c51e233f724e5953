#include "inspect/inspect_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <random>

#include "common/as_tuple.h"
#include "inspect/event_feed.h"
#include "inspect/exchange_json.h"
#include "inspect/exchange_search.h"
#include "inspect/host_check.h"
#include "inspect/metrics.h"
#include "inspect/page_assets.h"
#include "inspect/peer_owner.h"
#include "common/host_port.h"
#include "common/std_log.h"
#include "inspect/replay.h"

namespace pravellix::inspect {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(60);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

bool SameToken(std::string_view a, std::string_view b) {
  // The time taken does not tell how much of a guess was right.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string NewToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// One accepted connection: requests one after another (keep-alive); the events feed keeps the
// connection for itself until the reader goes.
class InspectServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<InspectServer> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {
    ++server_->connections_;
  }
  ~Connection() { --server_->connections_; }

  net::awaitable<void> Run() {
    auto self = shared_from_this();
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      stream_.expires_after(kIdleLimit);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kAsTuple);
      if (ec) break;
      Request request = parser.release();
      if (!IsLoopbackHostHeader(request[http::field::host])) {
        // DNS rebinding: a foreign name that points here. Answer nothing of substance.
        co_await Send(
            Plain(request, http::status::forbidden,
                  "Forbidden: the inspector answers requests for localhost and loopback addresses only\n"));
        break;
      }
      if (request.target() == "/api/events" && request.method() == http::verb::get) {
        // The feed keeps the connection for itself until the reader goes.
        co_await ServeEventFeed(stream_, Plain(request, http::status::ok, "", "text/event-stream"),
                                server_->recorder_, server_->feed_limits_);
        break;
      }
      Response response = co_await Route(request);
      const bool keep = response.keep_alive();
      if (!co_await Send(std::move(response)) || !keep) break;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  Response Plain(const Request& request, http::status status, std::string body,
                 std::string_view type = "text/plain; charset=utf-8") {
    Response response(status, request.version());
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
  }

  Response Json(const Request& request, http::status status, const json::value& value) {
    return Plain(request, status, json::serialize(value) + "\n", "application/json");
  }

  net::awaitable<bool> Send(Response response) {
    stream_.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_write(stream_, response, kAsTuple);
    co_return !ec;
  }

  net::awaitable<Response> Route(const Request& request) {
    InspectServer& server = *server_;
    ExchangeStore& store = server.recorder_->Store();
    std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;

    if (auto asset = FindPageAsset(path)) {
      if (!get) co_return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
      std::string bytes = std::move(asset->bytes);
      if (path == "/" || path == "/index.html") {
        // The page carries the run's token; a page of another origin can never read it.
        const std::string placeholder = "{{TOKEN}}";
        if (size_t at = bytes.find(placeholder); at != std::string::npos)
          bytes.replace(at, placeholder.size(), server.token_);
      }
      co_return Plain(request, http::status::ok, std::move(bytes), asset->content_type);
    }
    if (path == "/metrics") {
      if (!get) co_return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
      co_return Plain(request, http::status::ok, MetricsText(*server.recorder_),
                      "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/api/tunnel") {
      if (!get) co_return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
      co_return Json(request, http::status::ok, TunnelJson(server.recorder_->Tunnel()));
    }
    if (path == "/api/exchanges") {
      if (!get) co_return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
      const std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
      const ExchangeSearch search(QueryValue(query, "search"));
      json::array list;
      for (const auto& exchange : store.All()) {
        if (search.Finds(*exchange)) list.push_back(ExchangeSummary(*exchange));
      }
      json::object out;
      out["exchanges"] = std::move(list);
      out["tunnel"] = TunnelJson(server.recorder_->Tunnel());
      co_return Json(request, http::status::ok, out);
    }
    constexpr std::string_view prefix = "/api/exchanges/";
    if (path.substr(0, prefix.size()) == prefix) {
      std::string_view rest = path.substr(prefix.size());
      const size_t slash = rest.find('/');
      const std::string_view id_text = rest.substr(0, slash);
      const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash);
      uint64_t id = 0;
      auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
      if (ec != std::errc() || end != id_text.data() + id_text.size()) {
        co_return Plain(request, http::status::not_found, "Not Found\n");
      }
      auto exchange = store.Find(id);
      if (action.empty()) {
        if (!get) co_return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
        if (!exchange) co_return Plain(request, http::status::not_found, "Not Found\n");
        store.DecodeBodies(*exchange);
        co_return Json(request, http::status::ok, ExchangeDetail(*exchange));
      }
      if (action == "/replay") {
        if (request.method() != http::verb::post) {
          co_return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
        }
        if (!SameToken(request[kTokenHeader], server.token_)) {
          co_return Plain(request, http::status::forbidden, "Forbidden: missing or wrong inspector token\n");
        }
        if (!exchange) co_return Plain(request, http::status::not_found, "Not Found\n");
        if (!Replayable(*exchange)) {
          co_return Plain(request, http::status::conflict,
                          "This request cannot be replayed: it was not recorded whole\n");
        }
        json::object result =
            co_await Replay(ReplayRequestOf(*exchange), server.local_addr_, store.Settings().body_limit);
        co_return Json(request, http::status::ok, result);
      }
    }
    co_return Plain(request, http::status::not_found, "Not Found\n");
  }

  std::shared_ptr<InspectServer> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

InspectServer::InspectServer(net::any_io_executor executor, std::shared_ptr<TrafficRecorder> recorder,
                             std::string local_addr, std::string token, FeedLimits feed_limits)
    : executor_(executor),
      recorder_(std::move(recorder)),
      local_addr_(std::move(local_addr)),
      token_(std::move(token)),
      feed_limits_(feed_limits),
      acceptor_(executor) {}

Error InspectServer::Listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return Error(ec,
                 fmt::format("inspector: listening on {} failed: {}", EndpointText(endpoint), ec.message()));
  return Error{};
}

tcp::endpoint InspectServer::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void InspectServer::Start() {
  net::co_spawn(executor_, AcceptLoop(), net::detached);
}

std::string InspectServer::RefusalOf(const tcp::socket& socket) const {
  if (connections_ >= kMaxInspectorConnections) {
    return fmt::format("{} connections are open already", kMaxInspectorConnections);
  }
  // Loopback is open to every user of the machine; the exchanges (cookies, tokens) are the user's.
  auto [owner, error] = PeerSocketOwner(socket);
  if (error) return error.Text();
  if (owner != ::geteuid()) {
    return fmt::format("it belongs to user {}, and the inspector serves only its own user ({})", owner,
                       ::geteuid());
  }
  return "";
}

net::awaitable<void> InspectServer::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor_.async_accept(peer, kAsTuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors, say: wait a moment rather than spin.
      net::steady_timer pause(executor_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    boost::system::error_code ignored;
    if (const std::string refusal = RefusalOf(socket); !refusal.empty()) {
      socket.close(ignored);  // unread: nothing it sent is looked at
      if (std::optional<size_t> held_back = refusals_.Pass()) {
        StdLog(fmt::format("WARNING: inspector: refused a connection from {}: {}{}", EndpointText(peer), refusal,
                           LogThrottle::MoreSinceLastLine(*held_back)));
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(self, std::move(socket));
    net::co_spawn(executor_, connection->Run(), net::detached);
  }
}

}  // namespace pravellix::inspect
