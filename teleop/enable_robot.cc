/*
 * Brings one robot to the enabled state and checks that it then becomes operational. EnableRobot
 * polls the E-stop and then the Manual mode through WaitWhile, each against its own limit from
 * EnableWaits. It clears a fault only after both waits pass, and calls Enable last.
 * WaitOperational hands its wait to WaitUntilOperational and only builds the error text. Seconds
 * turns each limit into the seconds figure used in the messages.
 */
#include "teleop/enable_robot.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "teleop/robot_prep.h"

namespace tavrel {
namespace qov_client {

namespace {

// Time budget in seconds passed to ClearFault when a fault is found.
constexpr unsigned int kClearFaultSec = 30;

// %g drops trailing zeros, so 60000 ms gives "60" and 1500 ms gives "1.5".
std::string Seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// Sleeps one period at a time while `holds` is true, warning before each
// sleep; false once the limit has passed with the condition still true.
template <typename Holds>
bool WaitWhile(Holds holds, const std::string& warning, std::chrono::milliseconds limit,
               std::chrono::milliseconds period) {
  // The deadline is fixed once, before the first check. A condition already false returns true at
  // once without a warning, and a zero limit fails at the first true check.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    spdlog::warn(warning);
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace

void EnableRobot(mox::Robot& robot, const std::string& tag, const EnableWaits& waits) {
  const std::string& sn = robot.info().serial_number;
  // The lambda reads the robot again on each pass. The E-stop is waited for before Manual mode.
  if (!WaitWhile([&] { return !robot.estop_released(); }, tag + " E-stop is not released for robot [" + sn + "]",
                 waits.estop_release, waits.period)) {
    throw std::runtime_error(tag + " Robot [" + sn + "]: E-stop was not released within " +
                             Seconds(waits.estop_release) + " s");
  }
  if (!WaitWhile([&] { return robot.operational_status() == mox::OperationalStatus::IN_MANUAL_MODE; },
                 tag + " Robot [" + sn + "] is in Manual mode, need to switch to Auto (Remote) mode via Tavrel Pravix.",
                 waits.manual_exit, waits.period)) {
    throw std::runtime_error(tag + " Robot [" + sn + "] is still in Manual mode after " +
                             Seconds(waits.manual_exit) + " s");
  }
  // The fault is checked once, only after both waits have passed.
  if (robot.fault()) {
    spdlog::warn(tag + " Fault occurred on robot [{}], trying to clear ...", sn);
    if (!robot.ClearFault(kClearFaultSec)) throw std::runtime_error(tag + " Robot fault cannot be cleared");
    spdlog::info(tag + " Fault cleared");
  }
  robot.Enable();
}

void WaitOperational(const mox::Robot& robot, const std::string& tag, const EnableWaits& waits) {
  if (WaitUntilOperational(robot, waits.operational_polls, waits.operational_period)) return;
  // A status past the end of the name table is shown as "?".
  const auto status = static_cast<size_t>(robot.operational_status());
  const std::string text = status < mox::OperationalStatusStr.size() ? mox::OperationalStatusStr[status] : "?";
  // The limit shown is period times polls, e.g. 200 ms × 50 = 10000 ms, printed as "10".
  throw std::runtime_error(tag + " Robot [" + robot.info().serial_number + "] did not become operational within " +
                           Seconds(waits.operational_period * waits.operational_polls) + " s (status: " + text +
                           ")");
}

}  // namespace qov_client
}  // namespace tavrel
