// Reading the key: a terminal does not show it, and gets its settings back; a pipe gives its
// first line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "command/key_input.h"

namespace pravellix::command {
namespace {

// A failed tcgetattr also gives false, so the test first asserts that echo is on before it takes
// false to mean hidden input.
bool EchoIsOn(int fd) {
  struct termios settings {};
  return ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// What the terminal sent back to its master side within `limit`.
std::string Drain(int master, std::chrono::milliseconds limit) {
  std::string got;
  pollfd p{master, POLLIN, 0};
  // The limit applies to each wait, not to the whole drain: every chunk that arrives starts it
  // again, and a full quiet period ends the loop.
  while (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(ReadKeyLine, ATerminalDoesNotShowTheKeyAndGetsItsEchoBack) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_TRUE(EchoIsOn(terminal));

  std::pair<std::string, Error> read;
  // Runs on its own thread because the key is typed from this one while the call waits for it;
  // `read` is looked at only after the join.
  std::thread reader([&] { read = ReadKeyLine(terminal, "API key: "); });
  // Typed only once echo is off, as a person types after the prompt.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a terminal whose echo never goes off into a failed expectation instead of
  // an endless loop.
  while (EchoIsOn(terminal) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(EchoIsOn(terminal));
  const std::string typed = " secret-key-0123456789\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();

  EXPECT_FALSE(read.second) << read.second.Text();
  EXPECT_EQ(read.first, "secret-key-0123456789");
  EXPECT_TRUE(EchoIsOn(terminal));
  // With echo on, the terminal would have copied the typed bytes back to the master side, where
  // this search would find them.
  EXPECT_EQ(Drain(master, std::chrono::milliseconds(100)).find("secret"), std::string::npos);
  ::close(terminal);
  ::close(master);
}

TEST(ReadKeyLine, APipeGivesItsFirstLineWithoutItsEndAndBlanks) {
  const struct {
    std::string input, key;
  } cases[] = {
      {"key\n", "key"},         {"key\r\nmore\n", "key"}, {"\t key \t\n", "key"},
      {"key", "key"},           {"", ""},                 {"\n", ""},
      {"a key with blanks\n", "a key with blanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // These short inputs fit in the pipe's buffer, so the write finishes with no reader yet.
    // Closing the write end then gives end of file, which ends "key" and "", the inputs without a
    // newline.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    auto [key, error] = ReadKeyLine(fds[0], "API key: ");
    ::close(fds[0]);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(key, c.key);
  }
}

}  // namespace
}  // namespace pravellix::command
