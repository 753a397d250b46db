// Waits of tavrel::mox::Robot for callers inside the library that must be
// able to give a wait up, as Init does when a stop is asked for from another
// thread. Internal: not installed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <tavrel/mox/robot.h>

namespace tavrel {
namespace mox {

// Sleeps the period between two looks of a wait and returns true, or
// returns false (at once or part-way) to give the wait up.
using WaitPause = std::function<bool(std::chrono::milliseconds)>;

// Robot::WaitForPrimitive with `pause` between its looks: the same checks,
// errors and limit. False when `pause` gave the wait up first.
bool WaitForPrimitiveWith(Robot& robot, const std::string& state_name, double timeout_sec,
                          const WaitPause& pause);

// Robot::ClearFault with `pause` between its looks: false when the fault
// stayed, or when `pause` gave the wait up first.
bool ClearFaultWith(Robot& robot, unsigned int timeout_sec, const WaitPause& pause);

}  // namespace mox
}  // namespace tavrel
