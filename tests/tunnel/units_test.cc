// The tunnel client's pieces that need no connection: log lines, state names, the reconnect
// schedule, control message decoding, the CONNECT request, configuration checks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <thread>
#include <deque>

#include "tunnel/client.h"
#include "tunnel/client_state.h"
#include "tunnel/connect_request.h"
#include "tunnel/control_message.h"
#include "tunnel/logger.h"
#include "tunnel/reconnect_schedule.h"

namespace pravellix::tunnel {
namespace {

using namespace std::chrono_literals;

// The level name is padded to eight characters, the length of CRITICAL, and one space follows, so
// the messages line up: ERROR gets three spaces of padding plus the separator. The colour code
// opens the line and the reset comes after the newline, as the very last bytes.
TEST(LogLine, FormatWithColourCodesPerLevel) {
  struct Case {
    LogLevel level;
    std::string_view expected;
  };
  const Case cases[] = {
      {LogLevel::Critical, "\x1b[35m2017-06-01 14:03:07 [tunnel-client] CRITICAL hello\n\x1b[0m"},
      {LogLevel::Error, "\x1b[31m2017-06-01 14:03:07 [tunnel-client] ERROR    hello\n\x1b[0m"},
      {LogLevel::Warning, "\x1b[33m2017-06-01 14:03:07 [tunnel-client] WARNING  hello\n\x1b[0m"},
      {LogLevel::Notice, "\x1b[32m2017-06-01 14:03:07 [tunnel-client] NOTICE   hello\n\x1b[0m"},
      {LogLevel::Info, "\x1b[37m2017-06-01 14:03:07 [tunnel-client] INFO     hello\n\x1b[0m"},
      {LogLevel::Debug, "\x1b[36m2017-06-01 14:03:07 [tunnel-client] DEBUG    hello\n\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine("2017-06-01 14:03:07", "tunnel-client", c.level, "hello", true), c.expected);
  }
  // A text that ends with a newline gets no second one; without colour there are no codes.
  EXPECT_EQ(FormatLogLine("2017-06-01 14:03:07", "http", LogLevel::Error, "x\n", false),
            "2017-06-01 14:03:07 [http] ERROR    x\n");
}

TEST(LogLine, TimestampShapeAndLevelThresholds) {
  // Both loggers below write into this one list, so the counts further down run on from the first
  // line instead of starting again at zero.
  std::vector<std::string> lines;
  Logger info("tcp", LogLevel::Info,
              LogHandler{LogLevel::Info, true, [&](std::string_view l) { lines.emplace_back(l); }});
  info.Debug("hidden");
  info.Warning("shown");
  ASSERT_EQ(lines.size(), 1u);
  // "\x1b[33m" + 19-character local time + " [tcp] WARNING  shown\n" + "\x1b[0m"
  const std::string& line = lines[0];
  // The colour code takes 5 characters and the timestamp 19, so the logger's name starts at 24.
  // The size is asserted first because substr throws when its start lies beyond the end.
  ASSERT_GT(line.size(), 5u + 19u);
  const std::string stamp = line.substr(5, 19);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[7], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[16], ':');
  EXPECT_EQ(line.substr(24), " [tcp] WARNING  shown\n\x1b[0m");

  // The handler's level bounds the logger's too.
  Logger mixed("x", LogLevel::Debug,
               LogHandler{LogLevel::Info, true, [&](std::string_view l) { lines.emplace_back(l); }});
  // The logger itself is at Debug here, so only the handler's Info level can hold this line back.
  mixed.Debug("hidden");
  EXPECT_EQ(lines.size(), 1u);
  // The logger's own level was Debug already, so for the next line to appear SetLevel has to lift
  // the handler's bound as well.
  mixed.SetLevel(LogLevel::Debug);
  mixed.Debug("now shown");
  EXPECT_EQ(lines.size(), 2u);
}

// Each call replaces the name set before, and a name without a slash is kept whole. The http and
// tcp loggers keep their fixed names whatever the program is called.
TEST(LogLine, ProgramNameIsLastPathElement) {
  SetProgramName("/usr/local/bin/pravellix-cli");
  EXPECT_EQ(ProgramName(), "pravellix-cli");
  SetProgramName("relative/dir/tool");
  EXPECT_EQ(ProgramName(), "tool");
  SetProgramName("plain");
  EXPECT_EQ(ProgramName(), "plain");
  EXPECT_EQ(HttpLogger().Name(), "http");
  EXPECT_EQ(TcpLogger().Name(), "tcp");
}

TEST(ClientStateText, NamesAndChangeRecords) {
  EXPECT_EQ(ClientStateName(ClientState::ClientUnknown), "ClientUnknown");
  EXPECT_EQ(ClientStateName(ClientState::ClientStarted), "ClientStarted");
  EXPECT_EQ(ClientStateName(ClientState::ClientConnecting), "ClientConnecting");
  EXPECT_EQ(ClientStateName(ClientState::ClientConnected), "ClientConnected");
  EXPECT_EQ(ClientStateName(ClientState::ClientDisconnected), "ClientDisconnected");
  EXPECT_EQ(ClientStateName(ClientState::ClientClosed), "ClientClosed");
  // A value with no name of its own is printed with its number, so a log line can still show it.
  EXPECT_EQ(ClientStateName(static_cast<ClientState>(7)), "ClientState(7)");

  // An empty error leaves the record without parentheses; the second record shows the form with
  // one.
  ClientStateChange plain{"id1", ClientState::ClientUnknown, ClientState::ClientStarted, {}};
  EXPECT_EQ(plain.String(), "[id1] ClientUnknown->ClientStarted");
  ClientStateChange with_error{"id1", ClientState::ClientConnected, ClientState::ClientDisconnected,
                               Error("EOF")};
  EXPECT_EQ(with_error.String(), "[id1] ClientConnected->ClientDisconnected (EOF)");
}

TEST(ReconnectScheduleTest, IntervalsAreTruncatedAndCapped) {
  // With r = 0 each wait is half its interval; with r just below 1 it is 1.5 times it (+1 ns).
  double r = 0.0;
  // The source of randomness reads r by reference, so each later assignment to r steers the waits
  // that follow.
  ReconnectSchedule schedule({}, [&] { return r; });
  // Each interval is the one before times 1.5, rounded down, and the rounded value is carried on:
  // 12814453125 gives 19221679687.5, kept as 19221679687, and that gives 28832519530, where the
  // unrounded value would have given 28832519531. The step after 43248779295 would be about 64.9
  // s, so it is held at 60 s.
  const int64_t intervals[] = {500000000,   750000000,   1125000000,  1687500000,  2531250000,
                               3796875000,  5695312500,  8542968750,  12814453125, 19221679687,
                               28832519530, 43248779295, 60000000000, 60000000000};
  for (size_t i = 0; i < std::size(intervals); ++i) {
    SCOPED_TRACE(i + 1);
    // The interval has to be read before NextWait, which moves the schedule on to the next one.
    // Halving an odd interval drops the half nanosecond here, as the schedule does.
    EXPECT_EQ(schedule.CurrentInterval().count(), intervals[i]);
    EXPECT_EQ(schedule.NextWait().count(), intervals[i] / 2);
  }
  // Once capped, the spread still applies: waits reach 90 seconds.
  r = 0.999999999;
  // The wait starts at half of 60 s and the random part spans 60 s, so this r lands roughly 60 ns
  // below 90 s. The bounds are loose enough not to depend on floating-point rounding.
  const auto wait = schedule.NextWait();
  EXPECT_GT(wait, 89s);
  EXPECT_LE(wait, 90s + 1ns);

  schedule.Reset();
  EXPECT_EQ(schedule.CurrentInterval(), 500ms);
  // With the interval back at 500 ms the range runs from 250 ms over 500 ms and 1 ns. Its middle
  // is 500000000.5 ns, which is cut to the interval itself.
  r = 0.5;
  EXPECT_EQ(schedule.NextWait().count(), 500000000);
}

TEST(ReconnectScheduleTest, GivesUpOnlyWithMaximumElapsedTime) {
  ReconnectSettings settings;
  settings.max_elapsed_time = 1ns;
  ReconnectSchedule limited(settings, [] { return 0.0; });
  // The sleep makes sure that the clock has moved past the 1 ns limit before the wait is asked
  // for, even where the clock is coarse.
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(limited.NextWait(), ReconnectSchedule::Stop);

  ReconnectSchedule unlimited({}, [] { return 0.0; });
  // A hundred waits go far beyond the thirteenth, where the interval reaches its cap, so neither
  // the cap nor the number of tries ends the schedule. With r at 0 the shortest wait is 250 ms,
  // half of the first interval.
  for (int i = 0; i < 100; ++i) EXPECT_GE(unlimited.NextWait(), 250ms);
}

// Feeds a fixed text to the decoder in pieces of `chunk` bytes.
std::vector<std::pair<ControlMessage, Error>> DecodeAll(std::string input, size_t chunk) {
  net::io_context io;
  std::vector<std::pair<ControlMessage, Error>> out;
  size_t at = 0;
  // Stands in for the control stream. Once the text is used up, every further read reports the end
  // with zero bytes, so it is up to the decoder to tell an end between messages from an end inside
  // one.
  ControlDecoder decoder([&](net::mutable_buffer buffer) -> net::awaitable<std::pair<size_t, Error>> {
    if (at >= input.size()) co_return std::pair{size_t{0}, EofError()};
    // A read gives no more than the chunk, the room in the decoder's buffer and what is left of
    // the text. With a chunk of 1 each byte comes in a read of its own, so keys, numbers and
    // escapes are all split.
    size_t n = std::min({chunk, buffer.size(), input.size() - at});
    std::memcpy(buffer.data(), input.data() + at, n);
    at += n;
    co_return std::pair{n, Error{}};
  });
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // The bound keeps a decoder that never reports an error from looping without end. It also
        // limits a case to 19 messages, since the closing error takes a place too.
        for (int i = 0; i < 20; ++i) {
          auto result = co_await decoder.Next();
          // The result is stored before the check, so the error that ends the loop is the last
          // entry of the list.
          out.push_back(result);
          if (result.second) break;
        }
      },
      net::detached);
  // The coroutine and the reader use the locals of this function by reference. They can, because
  // run returns only when the coroutine has finished.
  io.run();
  return out;
}

// `levels` arrays, each holding the next, with `inner` in the innermost one.
std::string NestedArrays(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` objects, each holding the next under the key "k", with `inner` as the innermost value.
std::string NestedObjects(size_t levels, const std::string& inner) {
  std::string out;
  // Each level costs six bytes, five to open and one to close. The 10800 levels used below make
  // 64800 bytes and the whole message 64836, just under the decoder's limit of 65536.
  for (size_t i = 0; i < levels; ++i) out += "{\"k\":";
  out += inner;
  out += std::string(levels, '}');
  return out;
}

TEST(ControlDecoderTest, SequencesOfMessages) {
  struct Case {
    std::string name;
    std::string input;
    // The fields stand in the order action, transportProtocol, localPort, and a field the text
    // does not set is 0: {"transportProtocol":1} is {0, 1, 0}.
    std::vector<ControlMessage> messages;
    // It is EOF when the stream ends between messages, also after mere whitespace, and unexpected
    // EOF when it ends inside one.
    std::string final_error;
  };
  // Values under unknown keys are skipped but must still be well-formed, and keys inside them do
  // not count: the action in the innermost object of the nested case sets nothing. For a repeated
  // key only the last value has to fit, so "x" followed by 3 gives 3, while a null after 7 leaves
  // the 7. The 32700 arrays make a message of 65428 bytes, so depth alone is no reason to refuse a
  // message within the size limit.
  const std::vector<Case> cases = {
      {"invalid UTF-8 in an ignored key's string value",
       "{\"x\":\"a\xff\xfe\xc3\",\"transportProtocol\":1}{\"action\":2,\"y\":[\"\xed\xa0\x80\"]}",
       {{0, 1, 0}, {2, 0, 0}},
       "EOF"},
      {"invalid UTF-8 in keys",
       "{\"k\xc3\x28\":1,\"\xff\":{\"\x80\":2},\"localPort\":22}",
       {{0, 0, 22}},
       "EOF"},
      {"escapes that name no character in an ignored string",
       "{\"x\":\"\\ud800 \\udc00\\ud800\\u0041\",\"action\":3}",
       {{3, 0, 0}},
       "EOF"},
      {"10,000 levels of arrays under an ignored key",
       "{\"x\":" + NestedArrays(10000, "\"\xff\"") + ",\"transportProtocol\":1}",
       {{0, 1, 0}},
       "EOF"},
      {"objects nested to the size limit under an ignored key",
       "{\"localPort\":5,\"x\":" + NestedObjects(10800, "[1,{\"action\":2}]") + "}",
       {{0, 0, 5}},
       "EOF"},
      {"arrays nested to the size limit under an ignored key",
       "{\"x\":" + NestedArrays(32700) + ",\"transportProtocol\":1}",
       {{0, 1, 0}},
       "EOF"},
      {"escaped key and ignored values of every kind",
       "{\"\\u0061ction\":4,\"a\":true,\"b\":false,\"c\":null,\"d\":-1.5e+3,\"e\":{}}",
       {{4, 0, 0}},
       "EOF"},
      {"a repeated key: the later value counts",
       "{\"action\":\"x\",\"localPort\":1,\"action\":3} {\"Action\":7,\"ACTION\":null}",
       {{3, 0, 1}, {7, 0, 0}},
       "EOF"},
      {"whitespace inside values", "{ \"action\" :\t1 ,\r\n\"localPort\" : 2 } ", {{1, 0, 2}}, "EOF"},
      {"two messages, whitespace between",
       "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}\n  {\"action\":2,"
       "\"transportProtocol\":2,\"localPort\":22}",
       {{1, 1, 0}, {2, 2, 22}},
       "EOF"},
      {"back to back, no separator",
       "{\"action\":1}{\"transportProtocol\":3}",
       {{1, 0, 0}, {0, 3, 0}},
       "EOF"},
      {"keys without regard to case, unknown keys ignored",
       "{\"ACTION\":5,\"TransportProtocol\":2,\"LOCALPORT\":80,\"other\":[1,{\"a\":\"b\"}]}",
       {{5, 2, 80}},
       "EOF"},
      {"null leaves zero", "{\"action\":null,\"transportProtocol\":1} null", {{0, 1, 0}, {0, 0, 0}}, "EOF"},
      {"32-bit limits",
       "{\"action\":-2147483648,\"localPort\":2147483647}",
       {{-2147483648, 0, 2147483647}},
       "EOF"},
      // The server's own compact form is read by a shortcut; these sit at its edges, where it must
      // hand the bytes to the general reader and agree with it.
      {"the same field twice under different case", "{\"action\":1,\"ACTION\":2}", {{2, 0, 0}}, "EOF"},
      {"an escaped quote in an ignored key", "{\"a\\\"b\":1,\"action\":2}", {{2, 0, 0}}, "EOF"},
      {"negative values and spaces before the end",
       "{\"action\":-5,\"transportProtocol\":0,\"localPort\":-0 }",
       {{-5, 0, 0}},
       "EOF"},
      {"a message, then bytes that are not JSON", "{\"action\":1}x", {{1, 0, 0}}, "syntax error"},
      {"empty object", "{}", {{0, 0, 0}}, "EOF"},
      {"empty stream", "", {}, "EOF"},
      {"only whitespace", " \n\t ", {}, "EOF"},
      {"end inside a value", "{\"action\":1", {}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every token, three bytes split them at shifting places, and 4096
    // hands over a short input in one read. The messages must not depend on how the bytes arrive.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      auto results = DecodeAll(c.input, chunk);
      // One entry more than the messages, for the closing error. A wrong count stops the test
      // here, because the loop below indexes the results by the expected messages.
      ASSERT_EQ(results.size(), c.messages.size() + 1);
      for (size_t i = 0; i < c.messages.size(); ++i) {
        EXPECT_FALSE(results[i].second) << results[i].second.Text();
        EXPECT_EQ(results[i].first, c.messages[i]);
      }
      EXPECT_EQ(results.back().second.Text(), c.final_error);
    }
  }
}

TEST(ControlDecoderTest, ValuesThatDoNotFitAreErrors) {
  const std::string bad[] = {
      "{\"transportProtocol\":\"1\"}",  // a string
      "{\"transportProtocol\":1.0}",    // a fraction
      "{\"transportProtocol\":1e2}",    // an exponent
      "{\"localPort\":2147483648}",     // beyond 32 bits
      "{\"action\":-2147483649}",
      "{\"action\":true}",
      "[1,2]",            // not an object
      "{\"action\":1,}",  // not JSON
      "nonsense",
  };
  for (const auto& input : bad) {
    SCOPED_TRACE(input);
    // A good message follows each bad value. If the decoder skipped the bad one and went on, the
    // list would hold that message and then EOF, two entries instead of one.
    auto results = DecodeAll(input + "{\"action\":1}", 4096);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].second);
    // EOF would make a refused value look like an orderly end of the stream.
    EXPECT_NE(results[0].second.Text(), "EOF");
  }
  // A value may not grow without bound.
  auto results = DecodeAll("{\"x\":\"" + std::string(100000, 'a') + "\"}", 4096);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].second);
}

// The reasons a value is refused, word for word: the control loop reports them.
TEST(ControlDecoderTest, FailureTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The field is named in its usual spelling even when the key was TRANSPORTPROTOCOL. A number
  // with a fraction or exponent is shown in one normal form, 1.0 as 1E0 and 1e2 as 1E2, while an
  // integer keeps its digits even beyond 64-bit signed range. Of the cut-off arrays, the one that
  // lacks just its last bracket meets a brace in its place and is a syntax error; the one that
  // simply stops is an unexpected EOF.
  const std::vector<Case> cases = {
      {"{\"transportProtocol\":\"1\"}",
       "cannot decode string into field \"transportProtocol\" of type int32"},
      {"{\"transportProtocol\":\"\xff\"}",
       "cannot decode string into field \"transportProtocol\" of type int32"},
      {"{\"TRANSPORTPROTOCOL\":1.0}",
       "cannot decode number 1E0 into field \"transportProtocol\" of type int32"},
      {"{\"localPort\":1e2}", "cannot decode number 1E2 into field \"localPort\" of type int32"},
      {"{\"localPort\":2147483648}",
       "cannot decode number 2147483648 into field \"localPort\" of type int32"},
      {"{\"action\":-2147483649}", "cannot decode number -2147483649 into field \"action\" of type int32"},
      {"{\"localPort\":99999999999}",
       "cannot decode number 99999999999 into field \"localPort\" of type int32"},
      {"{\"action\":18446744073709551615}",
       "cannot decode number 18446744073709551615 into field \"action\" of type int32"},
      {"{\"action\":true}", "cannot decode bool into field \"action\" of type int32"},
      {"{\"Action\":[1]}", "cannot decode array into field \"action\" of type int32"},
      {"{\"action\":{}}", "cannot decode object into field \"action\" of type int32"},
      {"{\"action\":1,\"action\":[]}", "cannot decode array into field \"action\" of type int32"},
      {"{\"x\":" + NestedArrays(20000) + ",\"action\":{}}",
       "cannot decode object into field \"action\" of type int32"},
      {"[1,2]", "cannot decode array into a control message"},
      {"\"s\"", "cannot decode string into a control message"},
      {"true", "cannot decode bool into a control message"},
      {"-7 ", "cannot decode number into a control message"},
      {"{\"action\":1,}", "syntax error"},
      {"nonsense", "syntax error"},
      {"{\"action\" 1}", "syntax error"},
      {"[1 2]", "syntax error"},
      {"{\"x\":01}", "syntax error"},
      {"{\"x\":\"\\q\"}", "syntax error"},
      {"{\"x\":\"a\x01\"}", "syntax error"},
      {"{\"x\":\"\\u12G4\"}", "expected hex digit"},
      {"{\"x\":" + NestedArrays(10000).substr(0, 19999) + "}", "syntax error"},
      {"{\"action\":1", "unexpected EOF"},
      {"{\"x\":" + std::string(20000, '['), "unexpected EOF"},
      {"{\"x\":\"" + std::string(100000, 'a') + "\"}", "control message longer than 65536 bytes"},
      {"{\"x\":" + NestedArrays(40000) + "}", "control message longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Some inputs are tens of thousands of bytes long, so the trace shows only their beginning.
    SCOPED_TRACE(c.input.substr(0, 60));
    auto results = DecodeAll(c.input, 4096);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.Text(), c.error);
  }
}

TEST(ControlMessageText, RecordForms) {
  // The two forms differ in more than the names: this one calls the second field Protocol, the
  // other prints the bare values after an ampersand.
  EXPECT_EQ(FormatWithNames({1, 1, 0}), "{Action:1 Protocol:1 LocalPort:0}");
  EXPECT_EQ(FormatValues({1, 4, 0}), "&{1 4 0}");
}

TEST(ConnectRequest, BytesAndHeaderRules) {
  // The first letter and each letter after a hyphen become upper case and the others lower case,
  // so the inner capital of DEvired is lost on the wire.
  EXPECT_EQ(CanonicalHeaderKey("X-DEvired-Identifier"), "X-Devired-Identifier");
  EXPECT_EQ(CanonicalHeaderKey("content-length"), "Content-Length");
  // CR and LF become one space each, which is why two spaces separate ab and cd; spaces and tabs
  // at both ends are dropped.
  EXPECT_EQ(SanitizeHeaderValue(" \tab\r\ncd\t "), "ab  cd");
  EXPECT_EQ(ControlUrl("203.0.113.7:80"), "http://203.0.113.7:80/_controlPath/");
  EXPECT_EQ(ControlUrl("203.0.113.7:443", /*tls=*/true), "https://203.0.113.7:443/_controlPath/");
  EXPECT_EQ(ControlUrl("[2001:db8::1]:443", /*tls=*/true), "https://[2001:db8::1]:443/_controlPath/");
  // The identifier passes through the same cleaning, so its line break becomes two spaces and the
  // text after it stays inside the header value instead of starting a header of its own.
  EXPECT_EQ(BuildConnectRequest("203.0.113.7:80", "id-1\r\nEvil: yes"),
            "CONNECT /_controlPath/ HTTP/1.1\r\n"
            "Host: 203.0.113.7:80\r\n"
            "User-Agent: Pravellix-Client/1.0\r\n"
            "X-Devired-Identifier: id-1  Evil: yes\r\n"
            "\r\n");
}

TEST(NewClientTest, ValidatesConfiguration) {
  struct Case {
    std::string server, identifier, error;
  };
  // The server address is checked first, so the case with both settings missing reports only that
  // one.
  const Case cases[] = {
      {"", "", "neither ServerAddr nor FetchServerAddr is set"},
      {"", "id1", "neither ServerAddr nor FetchServerAddr is set"},
      {"127.0.0.1:80", "", "neither Identifier nor FetchIdentifier is set"},
      {"127.0.0.1:80", "id1", ""},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.ServerAddr = c.server;
    config.Identifier = c.identifier;
    auto [client, error] = NewClient(config);
    EXPECT_EQ(error.Text(), c.error);
    // There is a client exactly when there is no error, so a caller may test either of the two.
    EXPECT_EQ(client == nullptr, !c.error.empty());
    if (client) {
      EXPECT_EQ(client->State(), ClientState::ClientUnknown);
    }
  }
}

TEST(NewClientTest, CloseWithoutSessionFails) {
  ClientConfig config;
  config.Identifier = "id1";
  // Nothing is dialled here, since Start is never called; the address only has to get past the
  // configuration check.
  config.ServerAddr = "127.0.0.1:1";
  auto [client, error] = NewClient(config);
  ASSERT_TRUE(client);
  net::io_context io;
  auto result = net::co_spawn(io, client->Close(), net::use_future);
  // co_spawn only queues Close. It runs inside this call, and without it the get below would wait
  // forever.
  io.run();
  EXPECT_EQ(result.get().Text(), "session is not initialized");
}

}  // namespace
}  // namespace pravellix::tunnel
