// Stand-in for the robot-client module tavrelmox: registers a Python class
// for tavrel::mox::Robot in the shared type registry, held by
// std::shared_ptr, as the real module does. A few read-only calls let the
// tests see that a handed-out robot is the live robot.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include <tavrel/mox/robot.h>

namespace py = pybind11;

PYBIND11_MODULE(tavrelmox, m) {
  using tavrel::mox::Robot;
  py::class_<Robot, std::shared_ptr<Robot>>(m, "Robot")
      .def_property_readonly("serial_number", [](const Robot& robot) { return robot.info().serial_number; })
      .def("connected", &Robot::connected)
      .def("operational", &Robot::operational)
      .def("fault", &Robot::fault)
      .def("tcp_pose", [](const Robot& robot) { return robot.states().tcp_pose; })
      .def("link_position", [](const Robot& robot) { return robot.states().link_position; });
}
