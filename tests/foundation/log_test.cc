/*
 * Checks the console logger end to end: the "{}" formatter, the millisecond time stamp, the line
 * layout, and colour on the level word only when standard output is a terminal. StdoutTo moves
 * descriptor 1 to a file, pipe or pseudo-terminal, CoutCapture takes what passes through
 * std::cout, and Drain reads what reached the descriptor.
 */
#include "tavrel/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/capture.h"

namespace {

using tavrel::test::CoutCapture;
namespace tb = tavrel::base;

TEST(ConsoleFormat, PlaceholdersFillInOrderAndSurplusIsDropped) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // Each "{}" takes the next argument; unmatched placeholders vanish and surplus arguments are
  // dropped. Worked case: in "{{}}" the first "{}" starts at the second character, so 3 yields
  // "{3}". Doubles print as %f.
  const std::vector<Case> cases = {
      {"no placeholder", tb::fmt::_Format("plain text"), "plain text"},
      {"placeholder without argument vanishes", tb::fmt::_Format("a{}b"), "ab"},
      {"second placeholder vanishes", tb::fmt::_Format("x={} y={}", 7), "x=7 y="},
      {"surplus argument dropped", tb::fmt::_Format("v={}", 1, 2), "v=1"},
      {"double as %f", tb::fmt::_Format("{}", 0.5), "0.500000"},
      {"tiny negative double", tb::fmt::_Format("{}", -0.0000004), "-0.000000"},
      {"negative int", tb::fmt::_Format("{}", -12), "-12"},
      {"largest unsigned", tb::fmt::_Format("{}", UINT_MAX), "4294967295"},
      {"inserted text is not rescanned", tb::fmt::_Format("{} {}", std::string("{}"), std::string("z")), "{} z"},
      {"braces around a placeholder", tb::fmt::_Format("{{}}", 3), "{3}"},
      {"lone braces kept", tb::fmt::_Format("{ } {", 1), "{ } {"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ConsoleTimeStamp, MillisecondsAlwaysHaveThreeDigits) {
  // TZ is forced to UTC so the local-time stamp is fixed, then restored, since the environment is
  // process-wide.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-05 14:07:03 UTC
  const long long base_ns = 1709647623LL * 1000000000LL;
  struct Case {
    long long extra_ns;
    const char* want;
  };
  // Milliseconds are truncated, not rounded: 5999999 ns gives .005; each is padded to three
  // digits.
  const std::vector<Case> cases = {
      {9000000, "[2024-03-05 14:07:03.009] "},
      {5999999, "[2024-03-05 14:07:03.005] "},
      {50000000, "[2024-03-05 14:07:03.050] "},
      {120000000, "[2024-03-05 14:07:03.120] "},
      {0, "[2024-03-05 14:07:03.000] "},
      {999999999, "[2024-03-05 14:07:03.999] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tb::log::helper::_TimeStampFromNanos(base_ns + c.extra_ns), c.want);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Points standard output (the descriptor) at `fd` for the lifetime of the
// object, then back.
class StdoutTo {
 public:
  // Both C++ and C buffers are flushed first, so text already written lands on the old target.
  explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::cout.flush();
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_;
};

// What is there to read on `fd` now.
std::string Drain(int fd) {
  std::string text;
  // Waits up to 200 ms per chunk; stops at the first quiet spell or at end of file.
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  while (poll(&p, 1, 200) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(ConsoleLogger, WarningAndErrorLinesHaveTheirLayout) {
  // Not a terminal: the plain level word.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  std::string warn_text;
  std::string error_text;
  {
    StdoutTo to_null(null);
    {
      CoutCapture capture;
      tb::log::warn("Period is {} ms, considered as {} ms", 5u, 4u);
      warn_text = capture.text();
    }
    {
      CoutCapture capture;
      tb::log::error("Invalid CPU number: {}", -2);
      error_text = capture.text();
    }
  }
  close(null);
  // "[YYYY-MM-DD HH:MM:SS.mmm] " then the level word and the message.
  auto expect_line = [](const std::string& line, const std::string& rest) {
    // The stamp is 26 characters, so each line is exactly that plus level word, message and
    // newline.
    ASSERT_EQ(line.size(), 26 + rest.size()) << line;
    const std::string stamp = line.substr(0, 26);
    const std::string digits = "0123456789";
    const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd] ";
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        EXPECT_NE(digits.find(stamp[i]), std::string::npos) << line;
      } else {
        EXPECT_EQ(stamp[i], shape[i]) << line;
      }
    }
    EXPECT_EQ(line.substr(26), rest);
  };
  expect_line(warn_text, "[warning] Period is 5 ms, considered as 4 ms\n");
  expect_line(error_text, "[error] Invalid CPU number: -2\n");
}

TEST(ConsoleLogger, LevelWordIsColouredOnlyOnATerminal) {
  // A pipe (output piped to a file or another program): no escape codes.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  {
    StdoutTo to_pipe(pipe_fds[1]);
    // A known errno shows the logging call leaves it untouched.
    errno = EAGAIN;
    tb::log::error("Invalid CPU number: {}", -2);
    EXPECT_EQ(errno, EAGAIN) << "logging keeps errno";
    tb::log::warn("Current latency is negative: {}", 1);
  }
  // The write end is closed first, so reading meets end of file once all is read.
  close(pipe_fds[1]);
  const std::string piped = Drain(pipe_fds[0]);
  close(pipe_fds[0]);
  EXPECT_NE(piped.find("] [error] Invalid CPU number: -2\n"), std::string::npos) << piped;
  EXPECT_NE(piped.find("] [warning] Current latency is negative: 1\n"), std::string::npos) << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;

  // A terminal: the level word in colour.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  {
    StdoutTo to_terminal(terminal);
    tb::log::error("Invalid CPU number: {}", -2);
    tb::log::warn("Current latency is negative: {}", 1);
  }
  const std::string shown = Drain(master);
  close(terminal);
  close(master);
  // 1;31 and 1;33 are the ANSI codes for bold red and bold yellow; 0 resets.
  EXPECT_NE(shown.find("] [\x1b[1;31merror\x1b[0m] Invalid CPU number: -2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("] [\x1b[1;33mwarning\x1b[0m] Current latency is negative: 1"), std::string::npos) << shown;
}

}  // namespace
