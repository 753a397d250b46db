// Enabling one robot for the device and joint teleoperation classes: waits
// (each with a limit, a warning every period and a message naming the robot)
// until its E-stop is released and it is out of Manual mode, clears a fault,
// then enables it.
#pragma once

#include <chrono>
#include <string>

#include <tavrel/mox/robot.h>

namespace tavrel {
namespace qov_client {

struct EnableWaits {
  // Time a person gets to release the E-stop or turn the key to Auto.
  std::chrono::milliseconds estop_release{60000};
  std::chrono::milliseconds manual_exit{60000};
  // Time between two looks (and two warnings).
  std::chrono::milliseconds period{1000};
  // Waits for the enabled robot to become operational: polls of 200 ms.
  int operational_polls = 50;
  std::chrono::milliseconds operational_period{200};
  // Longest waits for the primitives "ZeroFTSensor", "MoveJ" and "Home".
  double zeroing_sec = 30.0;
  double motion_sec = 120.0;
};

// For `robot` (its serial number from info()), with `tag` the operation's tag:
// 1. while the E-stop is engaged: warning tag + " E-stop is not released for
//    robot [SN]", sleep one period;
// 2. while in Manual mode: warning tag + " Robot [SN] is in Manual mode, need
//    to switch to Auto (Remote) mode via Tavrel Pravix.", sleep one period;
// 3. in a fault: warning tag + " Fault occurred on robot [SN], trying to clear
//    ..."; ClearFault(30); std::runtime_error tag + " Robot fault cannot be
//    cleared" when it stays, else info tag + " Fault cleared";
// 4. Enable().
// A wait past its limit ends with std::runtime_error tag + " Robot [SN]: E-stop
// was not released within N s" or tag + " Robot [SN] is still in Manual mode
// after N s".
// Robot errors pass unchanged.
void EnableRobot(mox::Robot& robot, const std::string& tag, const EnableWaits& waits);

// Waits until the enabled robot is operational; std::runtime_error tag + "
// Robot [SN] did not become operational within N s (status: TEXT)".
void WaitOperational(const mox::Robot& robot, const std::string& tag, const EnableWaits& waits);

}  // namespace qov_client
}  // namespace tavrel
