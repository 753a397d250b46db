// The log capture takes the records over from threads that keep logging (a
// control task, a DDS listener) without a race on the default logger, and
// gives them back when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/capture.h"
#include "common/wait.h"

namespace tavrel {
namespace test {
namespace {

TEST(LogCapture, TakesRecordsOverFromThreadsThatKeepLogging) {
  std::atomic<bool> stop{false};
  std::atomic<long> logged{0};
  std::thread task([&] {
    while (!stop.load()) {
      spdlog::debug("task cycle {}", logged.fetch_add(1));
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    LogCapture log(spdlog::level::debug);
    const long from = logged.load();
    ASSERT_TRUE(WaitFor([&] { return logged.load() > from + 10; }));
    ASSERT_TRUE(WaitFor([&] { return !log.Lines().empty(); }));
    for (const std::string& line : log.Lines()) ASSERT_EQ(line.rfind("debug|task cycle ", 0), 0u) << line;
  }
  // Back to the level it had: the task's records are not written any more.
  EXPECT_FALSE(spdlog::default_logger()->should_log(spdlog::level::debug));
  stop = true;
  task.join();
}

TEST(LogCapture, NestedCapturesEachSeeTheirOwnTime) {
  LogCapture outer;
  spdlog::info("one");
  {
    LogCapture inner(spdlog::level::warn);
    spdlog::info("filtered by the inner level");
    spdlog::warn("two");
    EXPECT_EQ(inner.text(), "warning|two\n");
  }
  spdlog::info("three");
  EXPECT_EQ(outer.text(), "info|one\ninfo|three\n");
}

}  // namespace
}  // namespace test
}  // namespace tavrel
