/*
 * Runs the inspector's HTTP side as coroutines: one accept loop, and one coroutine for each
 * admitted socket. A socket first passes the connection limit and the owner check; each request on
 * it then passes the Host check before it goes to the event feed, a page file or a handler from
 * the route table. Handlers build a whole response and leave the sending to the connection's loop.
 * Connections share the server's tunnels, token and count, and hold the server by shared pointer,
 * so it must itself be owned by one. Listen has to succeed before Start.
 */
#include "inspect/inspect_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "common/go_quote.h"
#include "common/log_throttle.h"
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
#include "io/listener.h"

namespace pravellix::inspect {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// Set anew before each read and each write, so it bounds the wait for one request or one answer,
// not the life of a connection.
constexpr auto kIdleLimit = std::chrono::seconds(60);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

bool SameToken(std::string_view a, std::string_view b) {
  // The time taken does not tell how much of a guess was right.
  if (a.size() != b.size() || a.empty()) return false;
  // Every differing bit stays set in diff, so one wrong character anywhere leaves it nonzero: 'a'
  // ^ 'b' is 3. An early exit from the loop would make the time depend on the guess.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string NewToken() {
  std::random_device device;
  std::string token;
  // Each call gives 32 bits, and the padding keeps leading zeros: 0x2a becomes 0000002a, so four
  // rounds make 32 digits.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// One accepted connection: requests one after another (keep-alive); the events feed keeps the
// connection for itself until the reader goes.
class InspectServer::Connection {
 public:
  // The shared pointer keeps the server, and with it the tunnels and the token, alive until this
  // connection has ended.
  Connection(std::shared_ptr<InspectServer> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  // Serves the connection until it ends; the coroutine keeps the connection.
  static net::awaitable<void> Serve(std::shared_ptr<Connection> connection) { co_await connection->Run(); }

 private:
  // Each round reads one request and answers it, and the loop goes on only if the answer was sent
  // and allows keep-alive. A request over the size limits fails the read and ends the connection
  // without an answer, as a timeout or a closed peer does.
  net::awaitable<void> Run() {
    for (;;) {
      // A parser serves one message, so each round makes a new one; buffer_ outlives it, because a
      // read may already have taken in the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      stream_.expires_after(kIdleLimit);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kAsTuple);
      if (ec) break;
      Request request = parser.release();
      // Checked before any routing, so that the feed, the metrics and the page with the token are
      // all behind it. The connection ends here even if the client asked for keep-alive.
      if (!IsLoopbackHostHeader(request[http::field::host])) {
        // DNS rebinding: a foreign name that points here. Answer nothing of substance.
        co_await Send(
            Plain(request, http::status::forbidden,
                  "Forbidden: the inspector answers requests for localhost and loopback addresses only\n"));
        break;
      }
      // The whole target is compared, so /api/events with a query, or with another method, goes on
      // to Answer like other requests.
      if (request.target() == "/api/events" && request.method() == http::verb::get) {
        // The feed keeps the connection for itself until the reader goes.
        co_await ServeEventFeed(stream_, Plain(request, http::status::ok, "", "text/event-stream"),
                                server_->tunnels_, server_->feed_limits_);
        break;
      }
      Response response = co_await Answer(request);
      // Read before the response is moved into Send, since its fields cannot be relied on
      // afterwards.
      const bool keep = response.keep_alive();
      const bool sent = co_await Send(std::move(response));
      if (!sent || !keep) break;
    }
    beast::error_code ignored;
    // Tells the peer that nothing more follows; an error does not matter, as the peer may have
    // gone already.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Responses of every kind start here, errors and the feed's head included, so the headers
  // against caching, framing and foreign scripts are on all of them.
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
    // Derives Content-Length from the body, so it has to come after the body is set; changing the
    // body later would make the length wrong.
    response.prepare_payload();
    return response;
  }

  Response Json(const Request& request, http::status status, const json::value& value) {
    return Plain(request, status, json::serialize(value) + "\n", "application/json");
  }

  // Takes the response by value, so that the coroutine's frame owns it while the write is under
  // way. False means that the connection is of no further use.
  net::awaitable<bool> Send(Response response) {
    stream_.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_write(stream_, response, kAsTuple);
    co_return !ec;
  }

  // What a request asks for: its path (without the query), its query, and the number of the
  // exchange that its path names.
  struct Call {
    // The views below point into this request's target, so a Call must not outlive it; Run keeps
    // the request alive while the handler is awaited.
    const Request& request;
    std::string_view path;
    std::string_view query;
    // Filled in by Matches; stays 0 for a route without a number.
    uint64_t id = 0;
  };
  using Handler = net::awaitable<Response> (Connection::*)(const Call&);
  // A path the inspector answers ("{id}" in it stands for an exchange's number), the one method it
  // takes (GET takes HEAD as well) and what answers it.
  struct Route {
    std::string_view pattern;
    http::verb method;
    Handler handler;
  };

  // Page files are looked up first, then the routes in order. A known path with the wrong method
  // gets 405, an unknown path 404.
  net::awaitable<Response> Answer(const Request& request) {
    static constexpr Route kRoutes[] = {
        {"/metrics", http::verb::get, &Connection::Metrics},
        {"/api/tunnel", http::verb::get, &Connection::TunnelState},
        {"/api/exchanges", http::verb::get, &Connection::ExchangeList},
        {"/api/exchanges/{id}", http::verb::get, &Connection::OneExchange},
        {"/api/exchanges/{id}/replay", http::verb::post, &Connection::ReplayExchange},
    };
    std::string_view target(request.target().data(), request.target().size());
    const size_t query_at = target.find('?');
    // /api/exchanges/12?x=1 gives the path /api/exchanges/12 and the query x=1. Without a '?',
    // query_at is npos and substr takes the whole target as the path.
    Call call{request, target.substr(0, query_at),
              query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1)};
    if (std::optional<PageAsset> asset = FindPageAsset(call.path)) {
      if (!Takes(http::verb::get, request)) co_return MethodNotAllowed(request);
      co_return PageFile(call, std::move(*asset));
    }
    for (const Route& route : kRoutes) {
      if (!Matches(route.pattern, call.path, call.id)) continue;
      if (!Takes(route.method, request)) co_return MethodNotAllowed(request);
      co_return co_await (this->*route.handler)(call);
    }
    co_return Plain(request, http::status::not_found, "Not Found\n");
  }

  static bool Takes(http::verb method, const Request& request) {
    return request.method() == method || (method == http::verb::get && request.method() == http::verb::head);
  }

  // Whether `path` is `pattern`, with a decimal number (put in `id`) where the pattern has "{id}".
  static bool Matches(std::string_view pattern, std::string_view path, uint64_t& id) {
    constexpr std::string_view kHole = "{id}";
    const size_t hole = pattern.find(kHole);
    if (hole == std::string_view::npos) return path == pattern;
    // Also guards the pointer arithmetic below: a path shorter than the prefix fails here, so
    // path.data() + hole stays within the path.
    if (path.substr(0, hole) != pattern.substr(0, hole)) return false;
    const char* end = path.data() + path.size();
    auto [after, ec] = std::from_chars(path.data() + hole, end, id);
    // In /api/exchanges/12/replay the number stops at "/replay": the pattern ending in {id} wants
    // nothing after it and fails, while the replay pattern matches with id 12. Missing digits, or
    // a number too large for 64 bits, are no match, so the request ends as a 404.
    return ec == std::errc() && std::string_view(after, end - after) == pattern.substr(hole + kHole.size());
  }

  Response MethodNotAllowed(const Request& request) {
    return Plain(request, http::status::method_not_allowed, "Method Not Allowed\n");
  }

  Response PageFile(const Call& call, PageAsset asset) {
    // Only the page itself gets the token. The asset came by value, so the replacement changes
    // this answer alone; without a placeholder the page goes out as it is.
    if (call.path == "/" || call.path == "/index.html") {
      // The page carries the run's token; a page of another origin can never read it.
      const std::string placeholder = "{{TOKEN}}";
      if (size_t at = asset.bytes.find(placeholder); at != std::string::npos)
        asset.bytes.replace(at, placeholder.size(), server_->token_);
    }
    return Plain(call.request, http::status::ok, std::move(asset.bytes), asset.content_type);
  }

  net::awaitable<Response> Metrics(const Call& call) {
    co_return Plain(call.request, http::status::ok, MetricsText(*server_->tunnels_),
                    "text/plain; version=0.0.4; charset=utf-8");
  }

  net::awaitable<Response> TunnelState(const Call& call) {
    co_return Json(call.request, http::status::ok, TunnelsJson(*server_->tunnels_));
  }

  net::awaitable<Response> ExchangeList(const Call& call) {
    const ExchangeSearch search(QueryValue(call.query, "search"));
    const std::string tunnel_name = QueryValue(call.query, "tunnel");
    json::array list;
    for (const auto& exchange : server_->tunnels_->Store().All()) {
      // An empty name means no filter. Exchanges are compared by the name they carry, so those of
      // a stopped tunnel are listed while the store has them.
      if (!tunnel_name.empty() && exchange->tunnel_name != tunnel_name) continue;
      if (search.Finds(*exchange)) list.push_back(ExchangeSummary(*exchange));
    }
    json::object out;
    out["exchanges"] = std::move(list);
    out["tunnel"] = TunnelsJson(*server_->tunnels_);
    co_return Json(call.request, http::status::ok, out);
  }

  net::awaitable<Response> OneExchange(const Call& call) {
    ExchangeStore& store = server_->tunnels_->Store();
    auto exchange = store.Find(call.id);
    if (!exchange) co_return Plain(call.request, http::status::not_found, "Not Found\n");
    // Done only for the one exchange asked for; the list goes without this step.
    store.DecodeBodies(*exchange);
    co_return Json(call.request, http::status::ok, ExchangeDetail(*exchange));
  }

  net::awaitable<Response> ReplayExchange(const Call& call) {
    const Request& request = call.request;
    // Comes before the lookup, so a caller without the token gets 403 whether or not the exchange
    // exists. An absent header reads as empty, which SameToken refuses.
    if (!SameToken(request[kTokenHeader], server_->token_))
      co_return Plain(request, http::status::forbidden, "Forbidden: missing or wrong inspector token\n");
    ExchangeStore& store = server_->tunnels_->Store();
    auto exchange = store.Find(call.id);
    if (!exchange) co_return Plain(request, http::status::not_found, "Not Found\n");
    if (!Replayable(*exchange)) {
      co_return Plain(request, http::status::conflict,
                      "This request cannot be replayed: it was not recorded whole\n");
    }
    // Its own tunnel's local service answers it, or nobody: another tunnel's service is another
    // program.
    const TunnelRecord* running = server_->tunnels_->Find(exchange->tunnel_name);
    // The lookup is by name, so a tunnel restarted under its old name counts as the same one, and
    // the replay goes to its present local address.
    if (!running) {
      co_return Plain(request, http::status::conflict,
                      fmt::format("This request cannot be replayed: its tunnel {} is not running\n",
                                  GoQuote(exchange->tunnel_name)));
    }
    // The result goes out with status 200; only the refusals above have a status of their own.
    json::object result =
        co_await Replay(ReplayRequestOf(*exchange), running->local_addr, store.Settings().body_limit);
    co_return Json(request, http::status::ok, result);
  }

  std::shared_ptr<InspectServer> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

InspectServer::InspectServer(net::any_io_executor executor, std::shared_ptr<InspectedTunnels> tunnels,
                             std::string token, FeedLimits feed_limits)
    : executor_(executor),
      tunnels_(std::move(tunnels)),
      token_(std::move(token)),
      feed_limits_(feed_limits),
      acceptor_(executor) {}

Error InspectServer::Listen(const tcp::endpoint& endpoint) {
  if (boost::system::error_code ec = io::Listen(acceptor_, endpoint))
    return Error(ec,
                 fmt::format("inspector: listening on {} failed: {}", EndpointText(endpoint), ec.message()));
  return Error{};
}

// After listening on port 0 this tells the port the system chose; on an error it returns a default
// endpoint.
tcp::endpoint InspectServer::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

// The accept loop is detached, so its end is reported to nobody.
void InspectServer::Start() {
  net::co_spawn(executor_, Serve(), net::detached);
}

std::string InspectServer::RefusalOf(const tcp::socket& socket) const {
  // The count comes first, so a full server refuses without an owner lookup: with 63 open the next
  // one may pass, with 64 it is refused.
  if (connections_ >= kMaxInspectorConnections) {
    return fmt::format("{} connections are open already", kMaxInspectorConnections);
  }
  // Loopback is open to every user of the machine; the exchanges (cookies, tokens) are the user's.
  auto [owner, error] = PeerSocketOwner(socket);
  // A peer whose owner cannot be determined is refused just like a foreign one.
  if (error) return error.Text();
  if (owner != ::geteuid()) {
    return fmt::format("it belongs to user {}, and the inspector serves only its own user ({})", owner,
                       ::geteuid());
  }
  return "";
}

net::awaitable<void> InspectServer::Serve() {
  // Keeps the server alive for as long as the accept loop runs.
  auto self = shared_from_this();
  io::AcceptPolicy policy;
  policy.filter = [self](const tcp::socket& socket, const tcp::endpoint&) {
    std::string refusal = self->RefusalOf(socket);
    if (!refusal.empty()) return io::Admission::Refuse(std::move(refusal));
    // Counted at admission, before the connection's coroutine exists, and given back by the
    // callback below. The refusals above return before this line, so they must not give a place
    // back.
    ++self->connections_;
    return io::Admission::Admit(io::PlaceReleasedBy([self] { --self->connections_; }));
  };
  policy.log_refusal = [](const tcp::endpoint& peer, const std::string& refusal, size_t held_back) {
    StdLog(fmt::format("WARNING: inspector: refused a connection from {}: {}{}", EndpointText(peer), refusal,
                       LogThrottle::MoreSinceLastLine(held_back)));
  };
  auto accepting =
      io::AcceptLoop(acceptor_, std::move(policy), [self](tcp::socket socket, const tcp::endpoint&) {
        // Serve gets the shared pointer by value, so the Connection lives as long as its coroutine
        // needs it.
        return Connection::Serve(std::make_shared<Connection>(self, std::move(socket)));
      });
  co_await std::move(accepting);
}

}  // namespace pravellix::inspect
