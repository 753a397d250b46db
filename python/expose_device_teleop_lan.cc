// DeviceTeleopLAN (native DeviceTeleopLan): a set of robots on the local
// network follows the Cartesian targets that the application writes into one
// MotionControlCmds record per robot, streamed by a 1 ms task per robot.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tavrel/qov/data.h>
#include <tavrel/qov/device_teleop_lan.h>

#include "doc_texts.h"
#include "expose.h"
#include "expose_lan_robots.h"
#include "robot_handout.h"

namespace tavrel {
namespace python {

using qov::DeviceTeleopLan;
using qov::MotionControlCmds;
using qov::ZeroFTSensor;

namespace {

// Shared Args line for every per-robot method of DeviceTeleopLAN. It is a literal so that it can
// be concatenated between "Args:\n" and the method's own argument lines.
#define TAVREL_DEVICE_IDX_ARG                                                          \
  "    idx: Index of the robot to operate on, the same as the index of the\n"        \
  "        constructor parameter [robot_sn_vec].\n"
// Used where a method's only documented exception is an out-of-range index. Methods that can fail
// in more ways spell out their whole Raises section instead.
#define TAVREL_DEVICE_IDX_RAISES "    std::invalid_argument: if idx exceeds total number of robots.\n"

// Prefix of both messages that Start raises for a bad element. The None case appends the element's
// position; the cast case appends pybind11's own cast message.
const char* const kCmdsElementError = "Each element in cmds must be MotionControlCmds or shared_ptr thereof: ";

// The records are shared, not copied: what Python writes later is what the
// robot's task reads in its next cycle. Every element is checked before the
// native Start runs, so a bad list changes nothing. The native side copies
// the list of pointers, so nothing needs keeping here once Start returns.
void Start(DeviceTeleopLan& self, const py::iterable& cmds) {
  // Collects the holders first, so the native Start sees either the whole list or nothing.
  std::vector<std::shared_ptr<MotionControlCmds>> records;
  // Zero-based position, used only in the None message. For example, [cmds_a, None] is reported as
  // "element 1 is None".
  std::size_t index = 0;
  // Takes any Python iterable, such as a list, a tuple or a generator. A generator is consumed by
  // this single pass.
  for (const py::handle item : cmds) {
    // A None is turned away here, before any cast is tried, with its position named in the
    // message.
    if (item.is_none()) {
      // pybind11 turns std::invalid_argument into a Python ValueError.
      throw std::invalid_argument(kCmdsElementError + std::string("element ") + std::to_string(index) +
                                  " is None");
    }
    // The cast succeeds only for objects registered as MotionControlCmds. Because that class is
    // held by std::shared_ptr, the holder that Python holds is shared, not rebuilt.
    try {
      // Each pushed pointer shares ownership with the Python object. The record therefore outlives
      // a Python variable that is dropped later.
      records.push_back(item.cast<std::shared_ptr<MotionControlCmds>>());
    } catch (const py::cast_error& e) {
      // Rethrown as invalid_argument so that Python sees a ValueError, like the None case, rather
      // than pybind11's cast error.
      throw std::invalid_argument(kCmdsElementError + std::string(e.what()));
    }
    // Counts only elements that passed both checks, so the number in a None message is the
    // element's own position.
    ++index;
  }
  // No count check is made here. Whether the list matches the number of robots is left to the
  // native Start.
  self.Start(records);
}

// Python passes a list of any length. The native method takes a fixed-size array, so the length is
// checked and copied here.
void SetRobotMaxContactWrench(DeviceTeleopLan& self, unsigned int idx, const std::vector<double>& max_wrench) {
  // For example, a list of five values fails here, before anything reaches the robot.
  if (max_wrench.size() != qov::kCartDoF) {
    // pybind11 maps std::runtime_error to a Python RuntimeError.
    throw std::runtime_error("max_wrench must have size kCartDoF");
  }
  // Value-initialised to zeros. The copy below then overwrites every slot, because the sizes are
  // equal.
  std::array<double, qov::kCartDoF> wrench{};
  std::copy(max_wrench.begin(), max_wrench.end(), wrench.begin());
  // The index is not checked here. Range checks on idx and on the values happen in the native
  // method.
  self.SetRobotMaxContactWrench(idx, wrench);
}

}  // namespace

// Registers the class, then its methods in a fixed order. The ZeroFTSensor default of Init is
// converted to Python while Init is defined, so ZeroFTSensor must already be registered on the
// module.
void ExposeDeviceTeleopLAN(py::module_& m) {
  // No holder type is given, so pybind11 uses its default unique ownership. Each DeviceTeleopLAN
  // object owns its native instance.
  py::class_<DeviceTeleopLan> cls(m, "DeviceTeleopLAN");

  // With stl.h, a Python list of str converts to std::vector<std::string>. The empty default means
  // no whitelist.
  cls.def(py::init<const std::vector<std::string>&, const std::vector<std::string>&>(), py::arg("robot_sn_vec"),
          py::arg("network_interface_whitelist") = std::vector<std::string>{},
          "\n[Blocking] Create an instance of the control interface.\n"
          "\n"
          "More than one device-robot pairing can be controlled at the same time.\n"
          "\n"
          "Args:\n"
          "    robot_sn_vec: Serial numbers of all robots, each of which can be bound to an external\n"
          "        device; two robots and two devices, for example, for a dual-arm setup. Accepted\n"
          "        serial number formats: \"Kappa 2-123456\" and \"Kappa2-123456\".\n"
          TAVREL_DOC_LAN_CONSTRUCTOR_TAIL);

  // The default is stored as a Python ZeroFTSensor member, so help() shows it and a call without
  // arguments zeroes the sensors.
  cls.def("Init", &DeviceTeleopLan::Init, py::arg("zero_ft_sensor") = ZeroFTSensor::Enable,
          "\n[Blocking] Get all robots ready for teleoperation.\n"
          "\n"
          "In sequence: a) enable the robots, b) clear a fault if any, c) zero the force/torque\n"
          "sensors.\n"
          "\n"
          "Args:\n"
          "    zero_ft_sensor: Whether to calibrate the force/torque sensors, see ZeroFTSensor.\n"
          "\n" TAVREL_DOC_LAN_INIT_TAIL);

  // Bound through the wrapper above, not the native method, so that a Python list of records
  // becomes a vector of shared pointers.
  cls.def("Start", &Start, py::arg("cmds"), R"doc(
[Blocking] Start the teleoperation control loop.

Args:
    cmds: Motion control commands for all robots, as many as robot_sn_vec has entries,
        in the same order. The records are shared with the control loop: what is written
        into them later is what the robots follow.

Raises:
    std::runtime_error: if the control loop cannot be started.
    std::logic_error: if Init() has not been called yet, or the number of commands does not
        match robot_sn_vec.

Note:
    This function blocks until the control loop runs; the caller may need to block further
    afterwards.
)doc");

  // Stop comes from the template shared with JointTeleopLAN, so both classes get the same name and
  // docstring.
  ExposeStopAndHold(cls);

  // Goes through the wrapper so that a plain Python list is accepted in place of the native
  // fixed-size array.
  cls.def("SetRobotMaxContactWrench", &SetRobotMaxContactWrench, py::arg("idx"), py::arg("max_wrench"),
          "\n[Non-blocking] Set maximum contact wrench for the specified robot.\n"
          "\n"
          "Args:\n" TAVREL_DEVICE_IDX_ARG
          "    max_wrench: Maximum contact wrench [fx, fy, fz, mx, my, mz]. Unit: [N]:[Nm]. The\n"
          "        controller keeps the contact wrench (force and moment) with the environment\n"
          "        below it.\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if any value is negative.\n"
          "    std::logic_error: if teleoperation is not initialized.\n");

  // Bound directly: stl.h converts the Python list of positions to the native parameter type.
  cls.def("SetNullSpacePostures", &DeviceTeleopLan::SetNullSpacePostures, py::arg("idx"),
          py::arg("ref_positions"),
          "\n[Blocking] Set reference joint positions used in the robot's null-space posture control module for "
          "the specified robot.\n"
          "\n"
          "Call only after Start().\n"
          "\n"
          "Args:\n" TAVREL_DEVICE_IDX_ARG
          "    ref_positions: Reference joint positions, one per joint of the robot. Unit: [rad].\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if idx exceeds total number of robots, any value is outside the\n"
          "        joint limits, or the size does not match the robot's DoF.\n"
          "    std::logic_error: if the teleoperation control loop is not started.\n"
          "    std::runtime_error: if the request cannot be delivered to the robot.\n"
          TAVREL_DOC_NULL_SPACE_NOTE);

  // Returns one bool for one robot. any_fault below answers for all robots at once.
  cls.def("fault", &DeviceTeleopLan::fault, py::arg("idx"),
          "\n[Non-blocking] Fault state of the specified robot.\n"
          "\n"
          "Args:\n" TAVREL_DEVICE_IDX_ARG
          "\n"
          "Returns:\n"
          "    bool: True: has fault; false: no fault.\n"
          "\n"
          "Raises:\n" TAVREL_DEVICE_IDX_RAISES);

  // Registers any_fault and ClearFault, whose timeout defaults to 30. This class's Returns text is
  // pasted into the shared ClearFault doc.
  ExposeFaultQueries(cls, TAVREL_DOC_CLEAR_FAULT(
                              "    list: One bool per robot, in the order of robot_sn_vec: true if its fault was "
                              "cleared or\n"
                              "        it had none, false otherwise.\n"));

  // The native result becomes a Python list through stl.h.
  cls.def("digital_inputs", &DeviceTeleopLan::digital_inputs, py::arg("idx"),
          "\n[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 inside the "
          "wrist connector) of the specified robot.\n"
          "\n"
          "Args:\n" TAVREL_DEVICE_IDX_ARG
          "\n"
          "Returns:\n"
          "    list: Readings indexed like the robot's digital input ports. True: port high; false:\n"
          "        port low.\n"
          "\n"
          "Raises:\n" TAVREL_DEVICE_IDX_RAISES);

  // Bound as a lambda so that the native lookup passes through HandOutRobot before it reaches
  // Python.
  cls.def(
      "instance",
      [](const DeviceTeleopLan& self, unsigned int idx) {
        // The inner lambda captures self and idx by reference, so it is valid only while this call
        // runs. The string names the method for HandOutRobot.
        return HandOutRobot("instance", [&] { return self.instance(idx); });
      },
      py::arg("idx"),
      "\n[Non-blocking] Pointer to the underlying mox::Robot instances of the robot.\n"
      "\n"
      "Args:\n" TAVREL_DEVICE_IDX_ARG
      "\n"
      "Returns:\n"
      "    object: Pointer to the robot instance.\n");

  // The repr never shows robots or state: every instance prints the same text.
  cls.def("__repr__", [](const DeviceTeleopLan&) { return std::string("<tavrel::qov::DeviceTeleopLAN>"); });
}

}  // namespace python
}  // namespace tavrel
