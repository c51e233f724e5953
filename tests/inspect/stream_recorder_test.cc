// What the inspector records of forwarded streams, driven through the same hooks the tunnel's
// relay calls: bytes of each direction as they are read, then how each direction ended.
#include <gtest/gtest.h>

#include <zlib.h>

#include "inspect/exchange_json.h"
#include "inspect/stream_recorder.h"
#include "inspect/traffic_recorder.h"
#include "tunnel/forward.h"

namespace pravellix::inspect {
namespace {

// Packs `plain` in one deflate call. Adding 16 to the window bits of 15 makes zlib write a gzip
// header and trailer instead of its own. The output is sized by deflateBound, which must be asked
// after deflateInit2 because the bound depends on the chosen settings; with that much room a
// single Z_FINISH completes the stream. The string is then cut to the bytes really written.
std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Plays the relay's part for one stream: Request feeds bytes coming from the remote side, Answer
// feeds bytes coming from the local service, and End closes both directions. Calls may be split or
// interleaved as a test needs, since each one is a separate read to the recorder.
struct Stream {
  std::shared_ptr<tunnel::StreamTap> tap;
  void Request(std::string_view bytes) { tap->FromRemote()->Observe(bytes.data(), bytes.size()); }
  void Answer(std::string_view bytes) { tap->FromLocal()->Observe(bytes.data(), bytes.size()); }
  // The usual end: the local service's side ends first, then the other direction fails.
  void End(Error first = {}) {
    // `false` is the local service's direction, and its error is the one that tells a clean end
    // from a broken one. The second direction gets an error even after a clean end, so that error
    // alone must not turn an answered exchange into a failed one.
    tap->DirectionEnded(false, first);
    tap->DirectionEnded(true, Error("use of closed connection"));
  }
};

class StreamRecorderTest : public ::testing::Test {
 protected:
  // The tests pass 1 for HTTP, 2 for TCP and 3 for WebSocket, as the counters they check
  // afterwards show. A port is given only for the TCP stream.
  Stream Open(int protocol, int port = 0) {
    tunnel::ControlMessage message;
    message.Action = 1;
    message.Protocol = protocol;
    message.LocalPort = port;
    return Stream{recorder_->OpenStream(message, "127.0.0.1:3000", "127.0.0.1:9000")};
  }
  // Takes a position among the exchanges still held, oldest first, not an exchange id.
  const Exchange& At(size_t index) { return *recorder_->Store().All().at(index); }

  // Must stay above `recorder_`, whose initializer reads it.
  StoreSettings settings_;
  std::shared_ptr<TrafficRecorder> recorder_ = std::make_shared<TrafficRecorder>(settings_);
};

TEST_F(StreamRecorderTest, PipelinedRequestsEachGetTheirAnswer) {
  Stream s = Open(1);
  // Both requests arrive in a single read, and so do both answers below, so the recorder has to
  // find the boundaries itself and pair answers with requests in order.
  s.Request(
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\nPOST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody");
  s.Answer(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  s.End();
  ASSERT_EQ(recorder_->Store().All().size(), 2u);
  EXPECT_EQ(At(0).request.head.method, "GET");
  EXPECT_EQ(At(0).response.head.status, 200);
  EXPECT_EQ(At(0).response.body.bytes, "ok");
  EXPECT_EQ(At(0).outcome, Outcome::kAnswered);
  EXPECT_TRUE(At(0).duration.has_value());
  EXPECT_TRUE(At(0).first_answer_byte.has_value());
  EXPECT_EQ(At(1).request.head.target, "/two");
  EXPECT_EQ(At(1).request.body.bytes, "body");
  EXPECT_TRUE(Replayable(At(1)));
  EXPECT_EQ(At(1).response.head.status, 404);
  EXPECT_EQ(At(1).outcome, Outcome::kAnswered);
  const auto& counters = recorder_->Counters();
  EXPECT_EQ(counters.streams_http, 1u);
  // Nothing is lost or counted twice where one message ends and the next begins: the requests come
  // to 30 + 54 = 84 bytes, the answers to 40 + 45 = 85.
  EXPECT_EQ(counters.bytes_to_local, At(0).bytes_in + At(1).bytes_in);
  EXPECT_EQ(counters.bytes_from_local, At(0).bytes_out + At(1).bytes_out);
}

TEST_F(StreamRecorderTest, OutcomesOfStreamsThatEndEarly) {
  struct Case {
    const char* name;
    std::string request, answer;
    Error first_failure;
    Outcome expected;
  };
  // The second and third cases carry the same bytes, 3 of 9 promised, and differ only in the first
  // direction's error, which alone separates a cut-off from a reset. The last answer has no
  // Content-Length, so its body runs until the connection ends and a clean end completes it.
  const Case cases[] = {
      {"no answer at all", "GET / HTTP/1.1\r\n\r\n", "", Error{}, Outcome::kCutOff},
      {"answer cut in its body", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       Error{}, Outcome::kCutOff},
      {"connection reset", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       Error("connection reset by peer"), Outcome::kReset},
      {"answer until the end", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nall of it", Error{},
       Outcome::kAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = Open(1);
    s.Request(c.request);
    s.Answer(c.answer);
    s.End(c.first_failure);
    // The fixture's store keeps the exchanges of the earlier cases, so the current one is the
    // last.
    const Exchange& x = *recorder_->Store().All().back();
    EXPECT_EQ(x.outcome, c.expected);
    EXPECT_TRUE(x.duration.has_value());
  }
}

TEST_F(StreamRecorderTest, WebSocketSessionIsOneExchangeCountingItsFrames) {
  Stream s = Open(3);
  s.Request(
      "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
      "13\r\n\r\n");
  s.Answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  // After the 101 answer neither direction is HTTP any more. These bytes must not be parsed as
  // another request, which would add a second exchange or mark this one as unparsed.
  s.Request("\x81\x85\x01\x02\x03\x04garbage-looking frame");
  s.Answer("\x81\x05hello");
  s.End();
  ASSERT_EQ(recorder_->Store().All().size(), 1u);
  const Exchange& x = At(0);
  EXPECT_TRUE(x.upgraded);
  EXPECT_EQ(x.response.head.status, 101);
  EXPECT_TRUE(x.request.unparsed.empty());
  EXPECT_EQ(x.outcome, Outcome::kAnswered);
  EXPECT_FALSE(Replayable(x));
  EXPECT_EQ(recorder_->Counters().streams_websocket, 1u);
}

TEST_F(StreamRecorderTest, InterimAnswerKeepsTheRequestWaitingForTheFinalOne) {
  Stream s = Open(1);
  s.Request("POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // A 1xx answer does not finish the request. If it were taken for the final one, the body sent
  // next and the 201 would have no exchange to belong to.
  s.Answer("HTTP/1.1 100 Continue\r\n\r\n");
  s.Request("hi");
  s.Answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  s.End();
  ASSERT_EQ(recorder_->Store().All().size(), 1u);
  EXPECT_EQ(At(0).response.head.status, 201);
  EXPECT_EQ(At(0).request.body.bytes, "hi");
  EXPECT_EQ(At(0).outcome, Outcome::kAnswered);
}

TEST_F(StreamRecorderTest, UnreachableLocalServiceRecordsTheFixedAnswer) {
  Stream s = Open(1);
  // There is no local connection here, so no bytes are observed and End is not called: this one
  // hook must produce the finished exchange, including the 503 answer and its size.
  s.tap->DialFailed(Error("connection refused"), true);
  ASSERT_EQ(recorder_->Store().All().size(), 1u);
  EXPECT_EQ(At(0).outcome, Outcome::kNoLocalService);
  EXPECT_EQ(At(0).response.head.status, 503);
  EXPECT_EQ(At(0).bytes_out, tunnel::kNoLocalServerAnswer.size());
  EXPECT_EQ(At(0).error, "connection refused");
  EXPECT_EQ(recorder_->Counters().local_dial_failures, 1u);
}

TEST_F(StreamRecorderTest, TcpStreamKeepsAddressesCountsAndDuration) {
  Stream s = Open(2, 5432);
  s.Request(std::string(100, 'q'));
  s.Answer(std::string(250, 'a'));
  s.End();
  ASSERT_EQ(recorder_->Store().All().size(), 1u);
  EXPECT_EQ(At(0).protocol, 2);
  EXPECT_EQ(At(0).bytes_in, 100u);
  EXPECT_EQ(At(0).bytes_out, 250u);
  // No HTTP parsing is tried on a TCP stream, so no request is seen, although its bytes are
  // counted.
  EXPECT_FALSE(At(0).request.seen);
  EXPECT_EQ(At(0).outcome, Outcome::kAnswered);
  EXPECT_TRUE(At(0).duration.has_value());
  EXPECT_EQ(recorder_->Counters().streams_tcp, 1u);
}

TEST_F(StreamRecorderTest, GarbageIsRecordedAsUnparsedAndStillCounted) {
  Stream s = Open(1);
  s.Request("\x16\x03\x01 not http at all");
  s.Request(std::string(1000, 'x'));
  s.End();
  ASSERT_EQ(recorder_->Store().All().size(), 1u);
  EXPECT_FALSE(At(0).request.unparsed.empty());
  // The first read is 3 control bytes and 16 characters of text, 19 in all. The second read counts
  // too, though the stream was already known not to be HTTP.
  EXPECT_EQ(At(0).bytes_in, 1000u + 19u);
  auto summary = ExchangeSummary(At(0));
  EXPECT_TRUE(summary.at("unparsed").as_bool());
}

TEST(ExchangeStoreLimits, RingKeepsTheNewestAndFindsByID) {
  ExchangeStore store(StoreSettings{.capacity = 3});
  // Ids run from 1 to 5 and the capacity is 3, so 3, 4 and 5 stay. Below, 2 stands for an id that
  // has been pushed out and 6 for one not given yet.
  for (int i = 0; i < 5; ++i) store.Create(1, "l", "r");
  ASSERT_EQ(store.All().size(), 3u);
  EXPECT_EQ(store.All().front()->id, 3u);
  EXPECT_EQ(store.Find(2), nullptr);
  ASSERT_NE(store.Find(4), nullptr);
  EXPECT_EQ(store.Find(4)->id, 4u);
  EXPECT_EQ(store.Find(6), nullptr);
}

TEST(ExchangeStoreLimits, PreviewsStayWithinThePerBodyLimitAndTheBudget) {
  // Room for three bare exchanges and 250 bytes of previews.
  Exchange bare;
  // The same addresses as the exchanges created below, because their length may count towards
  // KeptBytes and the budget is computed from this one.
  bare.local_addr = "l";
  bare.remote_addr = "r";
  ExchangeStore store(
      StoreSettings{.capacity = 10, .body_limit = 100, .memory_budget = 3 * bare.KeptBytes() + 250});
  auto first = store.Create(1, "l", "r");
  // Of 150 bytes the first 100 are kept, while `total` still records all 150. That difference is
  // why the body is not whole even once it has ended.
  store.AppendBody(*first, first->response.body, std::string(150, 'a'));
  EXPECT_EQ(first->response.body.bytes.size(), 100u);
  EXPECT_EQ(first->response.body.total, 150u);
  first->response.body.ended = true;
  EXPECT_FALSE(first->response.body.Whole());

  auto second = store.Create(1, "l", "r");
  store.AppendBody(*second, second->response.body, std::string(100, 'b'));
  auto third = store.Create(1, "l", "r");
  // The previews would now come to 100 + 100 + 100 = 300 bytes against room for 250. Dropping the
  // first one brings them to 200, and its exchange is marked `dropped` so that an emptied body is
  // not mistaken for an empty one.
  store.AppendBody(*third, third->response.body, std::string(100, 'c'));
  // Over the budget: the oldest preview went first.
  EXPECT_LE(store.PreviewBytes(), 250u);
  EXPECT_TRUE(first->response.body.dropped);
  EXPECT_TRUE(first->response.body.bytes.empty());
  EXPECT_EQ(third->response.body.bytes.size(), 100u);

  // Leaving the ring gives the previews back.
  for (int i = 0; i < 10; ++i) store.Create(1, "l", "r");
  // Ten new exchanges fill the whole capacity, so none of the three older ones can remain. `third`
  // can still be read because the test shares ownership of it; `in_store` is what tells a holder
  // that the store has let it go.
  EXPECT_EQ(store.PreviewBytes(), 0u);
  EXPECT_FALSE(third->in_store);
}

TEST(ExchangeStoreLimits, LargeHeadsAreCountedAndKeptWithinTheBudget) {
  // Requests and answers with 31 KiB heads, as many as the store keeps exchanges: the heads (as
  // they came and as fields) alone would take about 3 times the budget.
  auto recorder = std::make_shared<TrafficRecorder>();
  const ExchangeStore& store = recorder->Store();
  const StoreSettings& settings = store.Settings();
  const std::string filler(31 * 1024, 'c');
  tunnel::ControlMessage message;
  message.Protocol = 1;
  for (size_t i = 0; i < settings.capacity; ++i) {
    Stream s{recorder->OpenStream(message, "127.0.0.1:3000", "127.0.0.1:9000")};
    // Each exchange holds the filler four times, once in the raw head and once as a field for both
    // request and answer: about 4 x 31 = 124 KiB.
    s.Request("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nCookie: " + filler + "\r\n\r\n");
    s.Answer("HTTP/1.1 200 OK\r\nSet-Cookie: " + filler + "\r\nContent-Length: 2\r\n\r\nok");
    s.End();
    // Checked after every request, since the limit has to hold all along and not just once the
    // store has settled.
    ASSERT_LE(store.KeptBytes(), settings.memory_budget) << "after request " << i;
  }
  // The count covers at least the bytes of every head and field held.
  size_t held = 0;
  for (const auto& x : store.All()) {
    for (const MessageHead* head : {&x->request.head, &x->response.head}) {
      held += head->raw.size() + head->target.size();
      for (const auto& [name, value] : head->fields) held += name.size() + value.size();
    }
    held += x->PreviewBytes();
  }
  EXPECT_GE(store.KeptBytes(), held);
  // Guards against a store that meets its budget by throwing away far more than it needs to.
  EXPECT_GT(held, settings.memory_budget / 2);
  // The budget, not the capacity, decided how many stay; the newest did.
  EXPECT_LT(store.All().size(), settings.capacity);
  EXPECT_EQ(store.All().back()->request.head.target, "/" + std::to_string(settings.capacity - 1));
}

TEST_F(StreamRecorderTest, AGzipBodyIsDecodedOnlyWhenAskedForAndThenOnce) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += R"({"n":)" + std::to_string(i) + "}\n";
  const std::string packed = Gzip(plain);
  Stream s = Open(1);
  s.Request("GET /logs HTTP/1.1\r\n\r\n");
  s.Answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
           "\r\n\r\n" + packed);
  s.End();
  Exchange& x = *recorder_->Store().All().back();
  // Must run before DecodeBodies: the check after it shows that building a summary does not
  // trigger decoding.
  ExchangeSummary(x);  // the list and the feed show no body
  EXPECT_FALSE(x.response.body.decoded.has_value());

  ExchangeStore& store = recorder_->Store();
  const size_t before = store.KeptBytes();
  store.DecodeBodies(x);
  ASSERT_TRUE(x.response.body.decoded.has_value());
  EXPECT_EQ(x.response.body.decoded->bytes, plain);
  EXPECT_GE(store.KeptBytes(), before + plain.size());  // the decoding counts against the budget
  // Shown from what was kept, and kept as it is when asked for again.
  const char* kept = x.response.body.decoded->bytes.data();
  store.DecodeBodies(x);
  EXPECT_EQ(x.response.body.decoded->bytes.data(), kept);
  // Planted text that the packed bytes could not produce. Finding it in the detail proves that the
  // detail reads the stored decoding instead of unpacking the body again.
  x.response.body.decoded->bytes = "as kept";
  EXPECT_EQ(ExchangeDetail(x).at("response").at("body").at("text"), "as kept");
}

TEST(ExchangeJson, BodiesAreShownDecoded) {
  struct Case {
    const char* name;
    HeaderFields fields;
    std::string bytes;
    std::string text;  // expected "text", or empty for base64
  };
  const std::string json_text = R"({"a":[1,2,3],"b":"x"})";
  // The binary case gives its length of 3 explicitly, because a plain C string would stop at the
  // leading zero byte. The last case ends with the first byte of a two-byte UTF-8 character, as a
  // preview limit can leave it: the stray byte is left out and the rest is still shown as text,
  // not as base64.
  const Case cases[] = {
      {"plain text", {{"Content-Type", "text/plain"}}, "hello", "hello"},
      {"gzip json",
       {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
       Gzip(json_text),
       json_text},
      {"binary", {{"Content-Type", "application/octet-stream"}}, std::string("\x00\xff\xfe", 3), ""},
      {"text cut inside a character",
       {{"Content-Type", "text/plain"}},
       "h\xc3\xa9llo w\xc3",
       "h\xc3\xa9llo w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHead head;
    head.fields = c.fields;
    auto body = BodyJson(head, c.bytes, c.bytes.size(), true, false);
    if (c.text.empty()) {
      EXPECT_EQ(body.at("base64").as_string(), Base64(c.bytes));
    } else {
      EXPECT_EQ(body.at("text").as_string(), c.text);
    }
  }
  // Fixed results for the helper that the binary case above relies on, covering both paddings: 16
  // bytes leave one over after groups of three and end in "==", 2 bytes end in "=".
  EXPECT_EQ(Base64("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(Base64("ab"), "YWI=");
}

}  // namespace
}  // namespace pravellix::inspect
