/*
 * Polling waits for robot readiness, each with a plain overload that sleeps and one that takes a
 * pause callback able to end the wait early. The primitive wait also rewrites the robot's error
 * messages so that they name the robot.
 */
#include "teleop/robot_prep.h"

#include <stdexcept>
#include <thread>

#include "teleop/config_checks.h"

namespace tavrel {
namespace qov_client {

namespace {

// Always true, so the sleeping overloads end only on the robot's state, the poll count or the
// timeout.
bool Sleep(std::chrono::milliseconds period) {
  std::this_thread::sleep_for(period);
  return true;
}

}  // namespace

bool WaitUntilOperational(const mox::Robot& robot, int polls, std::chrono::milliseconds period) {
  return WaitUntilOperational(robot, polls, period, Sleep);
}

bool WaitUntilOperational(const mox::Robot& robot, int polls, std::chrono::milliseconds period,
                          const mox::WaitPause& pause) {
  // With polls = 2 the robot is tested three times around two sleeps; with 0 it is tested once.
  for (int sleeps = 0;; ++sleeps) {
    if (robot.operational()) return true;
    if (sleeps == polls || !pause(period)) return false;
  }
}

void WaitForPrimitiveState(mox::Robot& robot, const std::string& state, double timeout_sec,
                           const std::string& tag, const std::string& who) {
  WaitForPrimitiveState(robot, state, timeout_sec, tag, who, Sleep);
}

bool WaitForPrimitiveState(mox::Robot& robot, const std::string& state, double timeout_sec,
                           const std::string& tag, const std::string& who, const mox::WaitPause& pause) {
  try {
    return mox::WaitForPrimitiveWith(robot, state, timeout_sec, pause);
  } catch (const std::runtime_error& e) {
    std::string reason = RetagMessage("", e.what());
    if (!reason.empty() && reason.front() == ' ') reason.erase(0, 1);
    throw std::runtime_error(tag + " " + who + ": " + reason);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(RetagMessage(tag, e.what()));
  } catch (const std::logic_error& e) {
    throw std::logic_error(RetagMessage(tag, e.what()));
  }
}

}  // namespace qov_client
}  // namespace tavrel
