// Teardown of the transparent classes: a pair whose stop raises is logged
// under the class's tag and the others are still stopped, in order, before
// the stop line and the exit line.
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
      tag, "[tavrel::qov::TransparentCartesianTeleopLAN::Stop]", 3,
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

}  // namespace
}  // namespace tavrel::qov_client
