// Hand-out of the robots a teleoperation object drives, as objects of the
// robot class that the sibling module tavrelmox registers for
// tavrel::mox::Robot. This module binds no robot class of its own: the robot
// object is shared (the teleoperation object and every Python robot object
// hold the same std::shared_ptr), so a script may keep using a robot after
// the teleoperation object is gone.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

namespace tavrel {
namespace mox {
class Robot;
}  // namespace mox

namespace python {

namespace py = pybind11;

using RobotPtr = std::shared_ptr<mox::Robot>;

// One robot. `method` names the Python method in error texts ("instance").
// A null object is returned (with the binding library's TypeError pending)
// when no Python class is registered for the robot; the dispatcher turns that
// into its error for an unconvertible result.
py::object HandOutRobot(const char* method, const std::function<RobotPtr()>& get);

// A (leader, follower) pair as a tuple.
py::tuple HandOutRobotPair(const char* method, const std::function<std::pair<RobotPtr, RobotPtr>()>& get);

}  // namespace python
}  // namespace tavrel
