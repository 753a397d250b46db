#include "robot_handout.h"

#include <stdexcept>
#include <string>

#include <tavrel/mox/robot.h>

namespace tavrel {
namespace python {

namespace {

// Imports tavrelmox so that its robot class is registered before the
// conversion; after the first import this is a look-up of the loaded module.
// The text names the module and says where it comes from, never a package
// index to fetch it from: whatever is published under that name there would
// run on the robot computer.
void RequireRobotModule(const char* method) {
  try {
    py::module_::import("tavrelmox");
  } catch (py::error_already_set& e) {
    throw std::runtime_error(std::string(method) +
                             "() requires tavrelmox, the robot-client module, which is not part of this library\n" +
                             e.what());
  }
}

template <typename Result, typename Get>
Result HandOut(const char* method, const Get& get) {
  RequireRobotModule(method);
  try {
    return get();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(method) + "() : " + e.what());
  } catch (...) {
    throw std::runtime_error(std::string(method) + "() failed due to unknown error");
  }
}

}  // namespace

py::object HandOutRobot(const char* method, const std::function<RobotPtr()>& get) {
  return HandOut<py::object>(method, [&] { return py::cast(get()); });
}

py::tuple HandOutRobotPair(const char* method, const std::function<std::pair<RobotPtr, RobotPtr>()>& get) {
  return HandOut<py::tuple>(method, [&] {
    const std::pair<RobotPtr, RobotPtr> robots = get();
    py::object follower = py::cast(robots.second);
    py::object leader = py::cast(robots.first);
    if (!leader || !follower) {
      // The tuple builder reports the missing item; the converter's own
      // pending error would otherwise linger behind it.
      PyErr_Clear();
    }
    return py::make_tuple(leader, follower);
  });
}

}  // namespace python
}  // namespace tavrel
