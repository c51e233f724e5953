// The passive HTTP reader, fed the bytes of one direction in pieces of every size: what it
// recognises must not depend on where the relay's reads happened to split the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspect/http_observer.h"

namespace pravellix::inspect {
namespace {

// Writes each event as one line; consecutive body pieces are joined, since their split follows
// the reads and not the message.
class EventLog final : public MessageSink {
 public:
  std::vector<std::string> lines;
  // One entry per HeadParsed call, so a head that was never recognised leaves no entry here.
  std::vector<MessageHead> heads;
  bool head_request_no_body = false;  // answer the next message as to a HEAD request
  // Not owned, and null unless a test sets it. It cannot be passed in at construction, because the
  // observer itself takes this log as its sink.
  HttpObserver* observer = nullptr;

  void MessageStarted(bool) override {
    lines.push_back("start");
    // Called back into the observer from inside its own event, before the head is reported, so the
    // setting is in place when the body's length is decided. It is repeated for each message that
    // starts while the flag is on.
    if (observer && head_request_no_body) observer->ExpectNoBody(true);
  }
  void HeadParsed(bool is_request, MessageHead head) override {
    lines.push_back(is_request ? "head " + head.method + " " + head.target
                               : "head " + std::to_string(head.status) + (head.upgrade ? " upgrade" : ""));
    // The move comes last because the line above still reads the method, target, status and
    // upgrade mark from head.
    heads.push_back(std::move(head));
  }
  void BodyBytes(bool, std::string_view decoded) override {
    // Only a directly preceding body line is extended; any other event starts a new one. Chunks
    // "hello" and " world" thus give the single line "body:hello world". The empty check guards
    // the call to back().
    if (lines.empty() || lines.back().rfind("body:", 0) != 0) lines.push_back("body:");
    lines.back().append(decoded);
  }
  void MessageDone(bool) override { lines.push_back("done"); }
  void Unparsed(bool, std::string_view why, std::string_view) override {
    lines.push_back("unparsed");
    // Kept apart from lines, so the expected lists do not depend on the wording of the reason.
    unparsed_why = std::string(why);
  }
  void CutOff(bool) override { lines.push_back("cut off"); }
  std::string unparsed_why;
};

struct ObserverCase {
  const char* name;
  bool is_request;
  std::string bytes;
  bool end;  // the source ends after the bytes
  std::vector<std::string> expected;
  bool head_request = false;
  // The oversize rows lower this to 1024, so a field of 3000 letters is enough to exceed it.
  size_t head_limit = HttpObserver::kDefaultHeadLimit;
};

// Some rows depend on details of their bytes. In AnswerToHeadHasNoBody the first answer declares
// 10 bytes, yet the next answer follows at once, so reading a body would swallow its start.
// Garbage passes its length, 11, because the literal contains a zero byte that would otherwise end
// the string. With the source ended, AnswerUntilEnd is done because its body has no declared
// length, while BodyCutOff has 3 of 10 bytes and is cut off.
std::vector<ObserverCase> Cases() {
  return {
      {"SimpleGet", true, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, {"start", "head GET /a", "done"}},
      {"Pipelined",
       true,
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c "
       "HTTP/1.1\r\n\r\n",
       false,
       {"start", "head GET /a", "done", "start", "head POST /b", "body:xyz", "done", "start", "head GET /c",
        "done"}},
      {"PostBody",
       true,
       "POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
       false,
       {"start", "head POST /p", "body:hello world", "done"}},
      {"ChunkedAnswer",
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       false,
       {"start", "head 200", "body:hello world", "done"}},
      {"ChunkedAnswerWithTrailer",
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
       false,
       {"start", "head 200", "body:abc", "done"}},
      {"AnswerToHeadHasNoBody",
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       false,
       {"start", "head 200", "done", "start", "head 204", "done"},
       true},
      {"AnswerUntilEnd",
       false,
       "HTTP/1.0 200 OK\r\n\r\nabc",
       true,
       {"start", "head 200", "body:abc", "done"}},
      {"UpgradeAnswer",
       false,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       false,
       {"start", "head 101 upgrade", "done"}},
      {"InterimThenFinal",
       false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false,
       {"start", "head 100", "done", "start", "head 201", "body:ok", "done"}},
      {"Garbage",
       true,
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "more",
       false,
       {"start", "unparsed"}},
      {"GarbageAfterAGoodRequest",
       true,
       "GET / HTTP/1.1\r\n\r\n\x01\x02 nonsense\r\n\r\n",
       false,
       {"start", "head GET /", "done", "start", "unparsed"}},
      {"OversizeHead",
       true,
       "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n",
       false,
       {"start", "unparsed"},
       false,
       1024},
      {"OversizeHeadNeverEnding",
       true,
       "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'a'),
       false,
       {"start", "unparsed"},
       false,
       1024},
      {"BodyCutOff",
       true,
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       true,
       {"start", "head POST /", "body:abc", "cut off"}},
      {"HeadCutOff", true, "GET / HTTP/1.1\r\nHost:", true, {"start", "cut off"}},
      {"LargeBodyPassesWhole",
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'z'),
       false,
       {"start", "head 200", "body:" + std::string(70000, 'z'), "done"}},
  };
}

class HttpObserverSplits : public ::testing::TestWithParam<ObserverCase> {};

TEST_P(HttpObserverSplits, SameEventsWhateverThePieceSize) {
  const ObserverCase& c = GetParam();
  // The first size feeds everything in one call, and size 1 splits inside every line ending and
  // chunk size. Only LargeBodyPassesWhole is longer than 16384: its 70042 bytes arrive in five
  // pieces.
  for (size_t piece :
       {c.bytes.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{16384}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // A fresh log and observer for each size, since both carry state from one Feed to the next.
    EventLog log;
    log.head_request_no_body = c.head_request;
    HttpObserver observer(c.is_request, log, c.head_limit);
    // Must be set before the first Feed, because MessageStarted uses it.
    log.observer = &observer;
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      // substr shortens the last piece when fewer bytes remain.
      observer.Feed(std::string_view(c.bytes).substr(at, piece));
    }
    if (c.end) observer.End();
    // The whole list is compared, so an extra event fails too: after "unparsed", the pieces still
    // being fed must add nothing.
    EXPECT_EQ(log.lines, c.expected);
  }
}

// Row names become part of the test names, so they must be unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HttpObserverSplits, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpObserver, HeadKeepsFieldsRawBytesAndFraming) {
  EventLog log;
  HttpObserver observer(true, log);
  const std::string head =
      "POST /upload?x=1 HTTP/1.1\r\nHost: demo.localhost\r\nTransfer-Encoding: chunked\r\nX-Two: a\r\nX-Two: "
      "b\r\n\r\n";
  observer.Feed(head + "3\r\nabc\r\n0\r\n\r\n");
  ASSERT_EQ(log.heads.size(), 1u);
  const MessageHead& h = log.heads[0];
  // The raw bytes run through the blank line that ends the head and include nothing of the chunked
  // body fed in the same call.
  EXPECT_EQ(h.raw, head);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.version, 11);
  // Asked for in lower case though sent as "Host": the lookup ignores case.
  EXPECT_EQ(h.Field("host"), "demo.localhost");
  // For a repeated field the lookup gives the first value; the list checked below keeps both, in
  // the order sent.
  EXPECT_EQ(h.Field("X-Two"), "a");
  ASSERT_EQ(h.fields.size(), 4u);
  EXPECT_EQ(h.fields[3], (std::pair<std::string, std::string>{"X-Two", "b"}));
}

TEST(HttpObserver, UpgradeRequestIsMarkedAndNothingIsReadAfterStop) {
  EventLog log;
  HttpObserver observer(true, log);
  observer.Feed("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_EQ(log.heads.size(), 1u);
  EXPECT_TRUE(log.heads[0].upgrade);
  observer.StopParsing();
  observer.Feed("\x81\x85 frame bytes that are not HTTP");
  observer.End();
  // Neither the bytes fed after StopParsing nor End may add an event, so there is no second
  // "start", no "unparsed" and no "cut off".
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start", "head GET /ws", "done"}));
}

}  // namespace
}  // namespace pravellix::inspect
