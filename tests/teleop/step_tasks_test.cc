// Teardown of the transparent classes: a pair whose stop raises is logged
// under the class's tag and the others are still stopped, in order, before
// the stop line and the exit line; the stop line only when the teardown
// stopped a started pair.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/capture.h"
#include "teleop/step_tasks.h"

namespace tavrel::qov_client {
namespace {

TEST(PairTeardown, EveryPairIsStoppedAndEachFailureLoggedUnderTheTag) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN]";
  std::vector<size_t> stopped;
  std::unique_ptr<mox::Scheduler> no_tasks;
  bool running = false;
  test::LogCapture log;
  StopPairsThenTasks(
      tag, "[tavrel::qov::TransparentCartesianTeleopLAN::Stop]", 3, [](size_t) { return true; },
      [&](size_t i) {
        stopped.push_back(i);
        if (i == 0) throw std::runtime_error("[tavrel::qov::TransparentCartesianTeleopLAN::Stop] Robot is gone");
        if (i == 1) throw 7;
      },
      no_tasks, running);
  EXPECT_EQ(stopped, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "error|" + tag + " Robot is gone",
                             "error|" + tag + " Unknown exception",
                             "info|[tavrel::qov::TransparentCartesianTeleopLAN::Stop] Teleoperation control loop has "
                             "stopped",
                             "info|>>>>> Tavrel QOV exited <<<<<",
                         }));
}

// After the class's own Stop nothing is running and its line was said: the
// teardown says it again only when it stops a pair that is still started.
TEST(PairTeardown, StopLineOnlyWhenAStartedPairWasStopped) {
  const std::string stop_line =
      "info|[tavrel::qov::TransparentCartesianTeleopWAN::Stop] Teleoperation control loop has stopped";
  const struct {
    const char* what;
    std::vector<bool> started;
    size_t lines;
  } cases[] = {
      {"none started", {false, false}, 0},
      {"the second started", {false, true}, 1},
      {"both started", {true, true}, 1},
  };
  for (const auto& c : cases) {
    std::vector<bool> started = c.started;
    std::unique_ptr<mox::Scheduler> no_tasks;
    bool running = false;
    test::LogCapture log;
    StopPairsThenTasks(
        "[tavrel::qov::TransparentCartesianTeleopWAN]", "[tavrel::qov::TransparentCartesianTeleopWAN::Stop]",
        started.size(), [&](size_t i) { return bool(started[i]); }, [&](size_t i) { started[i] = false; }, no_tasks,
        running);
    EXPECT_EQ(log.Count(stop_line), c.lines) << c.what;
    EXPECT_EQ(log.Count("info|>>>>> Tavrel QOV exited <<<<<"), 1u) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::qov_client
