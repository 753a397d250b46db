// Steps that make a robot ready for teleoperation, shared by the LAN
// teleoperation classes and the WAN client: waiting until it is operational
// and waiting for a primitive, each with a limit and a message that names
// the robot.
#pragma once

#include <chrono>
#include <string>

#include <tavrel/mox/robot.h>

#include "robot/robot_waits.h"

namespace tavrel {
namespace qov_client {

// Longest waits for the primitives the teleoperation classes run.
constexpr double kSensorZeroingTimeoutSec = 30.0;
constexpr double kHomingTimeoutSec = 120.0;

// True as soon as the robot is operational: tested first and after every
// sleep of `period`, the last one included; false after `polls` sleeps.
bool WaitUntilOperational(const mox::Robot& robot, int polls, std::chrono::milliseconds period);
// The same with `pause` in place of each sleep: also false once `pause`
// gave the wait up.
bool WaitUntilOperational(const mox::Robot& robot, int polls, std::chrono::milliseconds period,
                          const mox::WaitPause& pause);

// Waits until the integer primitive state `state` ("terminated",
// "reachedTarget") reads non-zero. A robot that faults, stops being
// operational or leaves primitive execution, and a wait past `timeout_sec`,
// end it with std::runtime_error: `tag`, " ", `who` (for example "Leader
// robot Kappa1-X"), ": " and what went wrong. Logic and argument errors of
// the robot come with `tag` in place of the robot's; a state of another
// kind passes as std::bad_variant_access.
void WaitForPrimitiveState(mox::Robot& robot, const std::string& state, double timeout_sec,
                           const std::string& tag, const std::string& who);
// The same with `pause` between the looks: false when `pause` gave the wait
// up before the state read non-zero.
bool WaitForPrimitiveState(mox::Robot& robot, const std::string& state, double timeout_sec,
                           const std::string& tag, const std::string& who, const mox::WaitPause& pause);

}  // namespace qov_client
}  // namespace tavrel
