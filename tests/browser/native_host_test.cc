// The native-messaging host as a browser meets it: the real executable (and the front end wired to
// fake tunnel services) on pipes, frames checked byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/memory_privacy.h"

namespace pravellix::browser_test {
namespace {

const std::string kProgram = NATIVE_HOST_PROGRAM;
const std::string kFakeHost = BROWSER_FAKE_HOST;
const std::string kOrigin = "chrome-extension://knldjmfmopnpolahpmmgbagdohdnhkik/";
const std::string kGreeting = R"({"Text":"Oh hello there!","Action":"","Payload":""})";
const std::string kEmptyEcho = R"({"Text":"","Action":"","Payload":""})";
const std::string kSuccess = R"({"Text":"Success!","Action":"","Payload":""})";

std::string Prefix(uint32_t n) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return p;
}
std::string Frame(const std::string& body) {
  return Prefix(static_cast<uint32_t>(body.size())) + body;
}
std::string Frames(const std::vector<std::string>& bodies) {
  std::string all;
  for (const auto& b : bodies) all += Frame(b);
  return all;
}
std::string TextAnswer(const std::string& text) {
  return R"({"Text":")" + text + R"(","Action":"","Payload":""})";
}
std::string TunnelMessage(const std::string& payload_json) {
  std::string escaped;
  for (char c : payload_json) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return R"({"Action":"tunnel","Payload":")" + escaped + "\"}";
}

// Reads one frame's body from the child, or an empty optional on end or time-out.
std::optional<std::string> ReadFrame(ChildProcess& child, Clock::time_point deadline) {
  std::string prefix = child.ReadOutput(4, deadline);
  if (prefix.size() != 4) return std::nullopt;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[i]);
  std::string body = child.ReadOutput(n, deadline);
  if (body.size() != n) return std::nullopt;
  return body;
}

Clock::time_point In(std::chrono::seconds s) {
  return Clock::now() + s;
}

// The length prefix is four bytes, little-endian, in both directions.
TEST(NativeHostFrames, LengthPrefixesOfTheFixedAnswers) {
  struct Case {
    const char* name;
    std::string first_argument;  // what the browser passes: the extension's origin, or any "chrome..."
    std::string body;
    std::string prefix;  // of the answer
    std::string answer;
  } cases[] = {
      {"greeting, fifty-one bytes", kOrigin, R"({"Action":"Hi"})", std::string("\x33\0\0\0", 4), kGreeting},
      {"empty echo, thirty-six bytes", "chrome", "", std::string("\x24\0\0\0", 4), kEmptyEcho},
  };
  EXPECT_EQ(Frame(R"({"Action":"Hi"})").substr(0, 4), std::string("\x0f\0\0\0", 4));
  EXPECT_EQ(kGreeting.size(), 51u);
  EXPECT_EQ(kEmptyEcho.size(), 36u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunToEnd({{kProgram, c.first_argument}}, Frame(c.body));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.prefix + c.answer);
  }
}

struct AnswerCase {
  std::string name;
  std::string body;
  std::string answer;
};

// All bodies go in one write, so several frames arrive in one read; the answers come in order and
// standard output holds nothing else.
TEST(NativeHostFrames, AnswersEveryFrameInOrder) {
  const std::vector<AnswerCase> cases = {
      {"greeting", R"({"Action":"Hi"})", kGreeting},
      {"key in lower case", R"({"action":"Hi"})", kGreeting},
      {"key in mixed case", R"({"aCtIoN":"Hi","TEXT":"t"})", kGreeting},
      {"action in lower case is echoed", R"({"Action":"hi"})", R"({"Text":"","Action":"hi","Payload":""})"},
      {"extra key dropped, < escaped", R"({"Text":"a<b","Action":"x","Extra":1})",
       R"({"Text":"a\u003cb","Action":"x","Payload":""})"},
      {"not JSON", "abc", kEmptyEcho},
      {"zero length", "", kEmptyEcho},
      {"trailing bytes", R"({"Action":"Hi"} x)", kEmptyEcho},
      {"top level array", R"(["Hi"])", kEmptyEcho},
      {"unterminated", R"({"Action":"Hi")", kEmptyEcho},
      {"white space around", " \n\t{\"Action\" : \"Hi\"}\r\n ", kGreeting},
      {"escapes both ways",
       R"({"Text":"q\"\\\n\r\t\u0001\u007f>&\/\u2028\u2029\u00e9\ud83d\ude00","Action":"e"})",
       "{\"Text\":\"q\\\"\\\\\\n\\r\\t\\u0001\x7f\\u003e\\u0026/\\u2028\\u2029\xc3\xa9"
       "\xf0\x9f\x98\x80\",\"Action\":\"e\",\"Payload\":\"\"}"},
      {"lone surrogate and invalid UTF-8", "{\"Text\":\"\\ud800x\xff\",\"Action\":\"e\"}",
       "{\"Text\":\"\xef\xbf\xbdx\xef\xbf\xbd\",\"Action\":\"e\",\"Payload\":\"\"}"},
      {"wrong types keep fields", R"({"Text":5,"Action":"x","Payload":{"a":[1,2]}})",
       R"({"Text":"","Action":"x","Payload":""})"},
      {"null keeps field", R"({"Text":"t","Text":null,"Action":"y"})",
       R"({"Text":"t","Action":"y","Payload":""})"},
      {"later duplicate wins", R"({"Action":"Hi","action":"z"})", R"({"Text":"","Action":"z","Payload":""})"},
  };
  std::vector<std::string> bodies, answers;
  for (const auto& c : cases) {
    bodies.push_back(c.body);
    answers.push_back(c.answer);
  }
  RunResult r = RunToEnd({{kProgram, kOrigin}}, Frames(bodies));
  ASSERT_EQ(r.status, 0) << r.err;
  // Compare answer by answer first, for a readable failure.
  size_t pos = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = Frame(c.answer);
    ASSERT_LE(pos + expected.size(), r.out.size());
    EXPECT_EQ(r.out.substr(pos, expected.size()), expected);
    pos += expected.size();
  }
  EXPECT_EQ(r.out, Frames(answers));
}

// A frame that arrives in pieces is answered once it is whole; the buffered reader keeps the
// beginning of the next frame that came with the end of this one.
TEST(NativeHostFrames, FrameInPiecesIsAnsweredWhenWhole) {
  ChildProcess child({{kProgram, kOrigin}});
  ASSERT_TRUE(child.started());
  std::string hi = Frame(R"({"Action":"Hi"})");
  std::string both = hi + hi;
  ASSERT_TRUE(child.Write(both.substr(0, 2)));
  EXPECT_EQ(child.ReadOutput(1, Clock::now() + std::chrono::milliseconds(200)), "");
  ASSERT_TRUE(child.Write(both.substr(2, hi.size() + 1)));  // rest of frame 1, a byte of frame 2
  auto deadline = In(std::chrono::seconds(20));
  EXPECT_EQ(ReadFrame(child, deadline), kGreeting);
  ASSERT_TRUE(child.Write(both.substr(hi.size() + 3)));
  EXPECT_EQ(ReadFrame(child, deadline), kGreeting);
  child.CloseInput();
  EXPECT_EQ(child.ReadAllOutput(deadline), "");
  EXPECT_EQ(child.Wait(deadline), 0) << child.ErrorOutput();
}

// The extension's messages carry account keys: from its start the host keeps its memory and
// environment from the user's other programs.
TEST(NativeHostFrames, OtherProcessesOfTheUserCannotReadTheHost) {
  // Not as root, whose processes any reader either may or may not read whatever they do.
  constexpr uid_t kOtherUser = 65534;
  const bool as_other_user = ::geteuid() == 0;
  testing::ProgramForUser program(kProgram, as_other_user ? kOtherUser : ::geteuid());
  ChildOptions options({program.Path(), kOrigin});
  if (as_other_user) options.user = kOtherUser;
  ChildProcess child(options);
  ASSERT_TRUE(child.started());
  // Its first answer: the host runs, past everything it does at its start.
  ASSERT_TRUE(child.Write(Frame(R"({"Action":"Hi"})")));
  auto deadline = In(std::chrono::seconds(20));
  ASSERT_EQ(ReadFrame(child, deadline), kGreeting);
  EXPECT_EQ(testing::ReadingByAnotherProcessOfTheUser(child.pid()), testing::ProcReading::kRefused);
  child.CloseInput();
  EXPECT_EQ(child.Wait(deadline), 0) << child.ErrorOutput();
}

TEST(NativeHostFrames, InputEndingInsideAFrameEndsWithStatusZero) {
  const std::vector<std::string> tails = {
      std::string("\x0a\0", 2),           // inside the prefix
      std::string("\x0a\0\0\0{\"Ac", 8),  // inside the body
  };
  for (const auto& tail : tails) {
    RunResult r = RunToEnd({{kProgram, kOrigin}}, Frame(R"({"Action":"Hi"})") + tail);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Frame(kGreeting));
  }
}

// The body of an oversized frame is never read: the host ends while its input is still open.
TEST(NativeHostFrames, OversizedPrefixIsRefusedWithoutReadingTheBody) {
  ChildProcess child({{kProgram, kOrigin}});
  ASSERT_TRUE(child.started());
  auto deadline = In(std::chrono::seconds(20));
  ASSERT_TRUE(child.Write(Frame(R"({"Action":"Hi"})") + Prefix((64u << 20) + 1) + "{\"Ac"));
  EXPECT_EQ(ReadFrame(child, deadline), kGreeting);
  EXPECT_EQ(child.Wait(deadline), 1);
  EXPECT_EQ(child.ReadAllOutput(deadline), "");
  EXPECT_NE(
      child.ErrorOutput().find("native message of 67108865 bytes refused: the limit is 67108864 bytes\n"),
      std::string::npos)
      << child.ErrorOutput();
}

// ---- "tunnel" messages, with the fake tunnel services ----

class NativeHostTunnel : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env = {}) {
    child_ = std::make_unique<ChildProcess>(ChildOptions{{kFakeHost, kOrigin}, std::move(env)});
    ASSERT_TRUE(child_->started());
  }
  std::optional<std::string> Next() { return ReadFrame(*child_, deadline_); }
  // Ends the host and returns whatever else it wrote on standard output.
  std::string Finish() {
    child_->CloseInput();
    std::string rest = child_->ReadAllOutput(deadline_);
    EXPECT_EQ(child_->Wait(deadline_), 0) << child_->ErrorOutput();
    return rest;
  }

  Clock::time_point deadline_ = In(std::chrono::seconds(30));
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(NativeHostTunnel, FailureIsAnsweredWithTheErrorTextAndTheKeyIsNotLogged) {
  Start();
  child_->Write(Frame(TunnelMessage(R"({"ApiKey":"fail-SECRET123","Address":"127.0.0.1:9","ProjectId":7})")));
  EXPECT_EQ(Next(), TextAnswer("project 7 has no tunnel"));
  EXPECT_EQ(Finish(), "");  // the tunnel's printed lines did not reach the browser
  std::string err = child_->ErrorOutput();
  EXPECT_EQ(err.find("SECRET123"), std::string::npos) << err;
  EXPECT_NE(err.find(R"( {"ApiKey":"****","Address":"127.0.0.1:9","ProjectId":7})"
                     "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" fake tunnel: project=7 address=127.0.0.1:9\n"), std::string::npos);
  EXPECT_NE(err.find(" project 7 has no tunnel\n"), std::string::npos);
  EXPECT_EQ(err.find("40404"), std::string::npos) << "a proxy was started: " << err;
}

TEST_F(NativeHostTunnel, WithoutAddressAProxyIsStartedAndSuccessIsAnswered) {
  Start();
  child_->Write(Frame(TunnelMessage(R"({"apikey":"k","ProjectId":12})")));
  auto answer = Next();
  EXPECT_EQ(answer, kSuccess);
  EXPECT_EQ(answer.value_or("").size(), 44u);
  EXPECT_EQ(Finish(), "");
  std::string err = child_->ErrorOutput();
  EXPECT_NE(err.find(" 127.0.0.1:40404\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" fake tunnel: project=12 address=127.0.0.1:40404\n"), std::string::npos) << err;
}

// A payload that is not JSON still starts a proxy and a tunnel call, with an empty key and project 0.
TEST_F(NativeHostTunnel, PayloadThatIsNotJsonStillCallsTheTunnel) {
  Start();
  child_->Write(Frame(R"({"Action":"tunnel","Payload":"not json"})"));
  EXPECT_EQ(Next(), kSuccess);
  Finish();
  EXPECT_NE(child_->ErrorOutput().find(" fake tunnel: project=0 address=127.0.0.1:40404\n"),
            std::string::npos);
}

// The greeting does not wait for a tunnel that is still being set up; frames from the reading
// loop and from tunnel tasks arrive whole and each tunnel is answered on its own.
TEST_F(NativeHostTunnel, GreetingOvertakesATunnelBeingSetUp) {
  char dir_template[] = "/tmp/pravellix-release-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string release = std::string(dir_template) + "/go";
  Start({"PRAVELLIX_FAKE_RELEASE=" + release});
  child_->Write(Frame(TunnelMessage(R"({"ApiKey":"hold","Address":"h:1"})")) + Frame(R"({"Action":"Hi"})") +
                Frame(TunnelMessage(R"({"ApiKey":"fail","Address":"h:2"})")));
  EXPECT_EQ(Next(), kGreeting);
  EXPECT_EQ(Next(), TextAnswer("project 7 has no tunnel"));
  std::ofstream(release).put('x');
  EXPECT_EQ(Next(), kSuccess);
  EXPECT_EQ(Finish(), "");
  std::filesystem::remove_all(dir_template);
}

TEST_F(NativeHostTunnel, ProxyFailureEndsTheHostWithStatusOne) {
  Start({"PRAVELLIX_FAKE_PROXY_FAIL=1"});
  child_->Write(Frame(TunnelMessage(R"({"ApiKey":"k"})")));
  EXPECT_EQ(child_->Wait(deadline_), 1);
  EXPECT_EQ(child_->ReadAllOutput(deadline_), "");
  EXPECT_NE(child_->ErrorOutput().find(" listen tcp: fake failure\n"), std::string::npos)
      << child_->ErrorOutput();
}

}  // namespace
}  // namespace pravellix::browser_test

namespace pravellix::browser_test {
namespace {

// The largest frame a browser may send, 64 MiB exactly, is read whole and answered (its body is
// not JSON, so the answer is the empty echo); the frame after it is answered too.
TEST(NativeHostFrames, FrameOfExactlyTheLimitIsAccepted) {
  std::string body(64u << 20, ' ');
  body.back() = 'x';  // white space and one stray byte: not JSON
  RunResult r =
      RunToEnd({{kProgram, kOrigin}}, Frame(body) + Frame(R"({"Action":"Hi"})"), std::chrono::seconds(90));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Frame(kEmptyEcho) + Frame(kGreeting));
  EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
}

// Answers far larger than the pipe's buffer, to a browser side that takes a little at a time: the
// host's writes end part of the way and must go on where they stopped, frame after frame.
TEST(NativeHostFrames, LargeAnswersToASlowReaderArriveWhole) {
  ChildProcess child({{kProgram, kOrigin}});
  ASSERT_TRUE(child.started());
  std::vector<std::string> answers;
  std::string input;
  for (char fill : {'a', 'b', 'c'}) {
    const std::string text(1u << 20, fill);
    input += Frame(R"({"Text":")" + text + R"(","Action":"big"})");
    answers.push_back(R"({"Text":")" + text + R"(","Action":"big","Payload":""})");
  }
  input += Frame(R"({"Action":"Hi"})");
  answers.push_back(kGreeting);
  // Written from a thread of its own: the host stops reading while its answers wait for us.
  bool written = false;
  std::thread writer([&] {
    written = child.Write(input);
    child.CloseInput();
  });
  auto deadline = In(std::chrono::seconds(60));
  std::string out;
  const size_t total = Frames(answers).size();
  while (out.size() < total && Clock::now() < deadline) {
    std::string piece = child.ReadOutput(std::min<size_t>(7000, total - out.size()), deadline);
    if (piece.empty()) break;
    out += piece;
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // the slow reader, not a wait
  }
  EXPECT_EQ(out.size(), total);
  EXPECT_TRUE(out == Frames(answers)) << "an answer arrived damaged";
  EXPECT_EQ(child.ReadAllOutput(deadline), "");
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(child.Wait(deadline), 0) << child.ErrorOutput();
}

}  // namespace
}  // namespace pravellix::browser_test
