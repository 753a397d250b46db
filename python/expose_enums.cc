// Enumerations, constants, name lists and the two lookups. Role and CoordType
// are unscoped over unsigned int, so their Python members compare equal to
// plain integers; the scoped ones compare equal only to their own members.
// Each enumeration's members are also module attributes; where two share a
// name (UNKNOWN, NONE) the one exported later holds the module-level name.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tavrel/qov/data.h>

#include "expose.h"

namespace tavrel {
namespace python {

using qov::CoordType;
using qov::Role;
using qov::TeleopIssueCode;
using qov::TeleopIssueLevel;
using qov::TeleopIssueSide;
using qov::ZeroFTSensor;

// Registration order matters here. Role and CoordType both export UNKNOWN, and TeleopIssueCode and
// TeleopIssueSide both export NONE, so reordering these blocks changes which enumeration the bare
// module names refer to. The lookups and lists come after their enumerations.
void ExposeEnumerationsAndConstants(py::module_& m) {
  // After export_values, module.UNKNOWN is briefly Role.UNKNOWN. The CoordType block then rebinds
  // it, so Role's member stays reachable as Role.UNKNOWN.
  py::enum_<Role>(m, "Role", R"doc(
Roles of participants in transparent cartesian teleop.
)doc")
      .value("UNKNOWN", Role::UNKNOWN, R"doc(
Unknown role.
)doc")
      .value("LAN_TELEOP", Role::LAN_TELEOP, R"doc(
Teleoperation in LAN.
)doc")
      .value("WAN_TELEOP_LEADER", Role::WAN_TELEOP_LEADER, R"doc(
The leader robot operated by a human during teleoperation over WAN.
)doc")
      .value("WAN_TELEOP_FOLLOWER", Role::WAN_TELEOP_FOLLOWER, R"doc(
The follower robot that interacts with the remote environment during teleoperation over WAN.
)doc")
      .export_values();

  // Exported after Role, so module.UNKNOWN ends up as CoordType.UNKNOWN.
  py::enum_<CoordType>(m, "CoordType", R"doc(
Reference coordinate that the axis to be locked used by transparent cartesian teleop.
)doc")
      .value("UNKNOWN", CoordType::UNKNOWN, R"doc(
Unknown coordinate.
)doc")
      .value("TCP", CoordType::TCP, R"doc(
TCP coordinate of local robot.
)doc")
      .value("WORLD", CoordType::WORLD, R"doc(
WORLD coordinate of local robot.
)doc")
      .export_values();

  // Must be registered before DeviceTeleopLAN.Init is defined, because that method's default
  // argument is converted to this type at definition time.
  py::enum_<ZeroFTSensor>(m, "ZeroFTSensor", R"doc(
Sensor calibration options.
)doc")
      .value("Enable", ZeroFTSensor::Enable)
      .value("Disable", ZeroFTSensor::Disable)
      .export_values();

  // Its exported NONE is overwritten at module level by TeleopIssueSide.NONE below. Code that
  // compares issue codes should write TeleopIssueCode.NONE.
  py::enum_<TeleopIssueCode>(m, "TeleopIssueCode", R"doc(
Issue code and possible reasons for a teleoperation restriction or interruption.

Host applications should switch on this code for localization. The English
title/description/suggestion in TeleopIssue are defaults for logs and simple UIs.
)doc")
      .value("NONE", TeleopIssueCode::NONE)
      .value("JOINT_LIMIT", TeleopIssueCode::JOINT_LIMIT)
      .value("SINGULARITY", TeleopIssueCode::SINGULARITY)
      .value("HIGH_JOINT_VELOCITY", TeleopIssueCode::HIGH_JOINT_VELOCITY)
      .value("HIGH_LATENCY", TeleopIssueCode::HIGH_LATENCY)
      .value("NETWORK_DISCONNECTED", TeleopIssueCode::NETWORK_DISCONNECTED)
      .value("CLOCK_MISMATCH", TeleopIssueCode::CLOCK_MISMATCH)
      .value("ROBOT_FAULT", TeleopIssueCode::ROBOT_FAULT)
      .value("ROBOT_NOT_OPERATIONAL", TeleopIssueCode::ROBOT_NOT_OPERATIONAL)
      .value("CONTROL_MODE_MISMATCH", TeleopIssueCode::CONTROL_MODE_MISMATCH)
      .export_values();

  // The three levels returned by GetTeleopIssueLevel and stored in TeleopIssue.level.
  py::enum_<TeleopIssueLevel>(m, "TeleopIssueLevel", R"doc(
How urgently a teleop issue should be presented to the operator.
)doc")
      .value("INFO", TeleopIssueLevel::INFO, R"doc(
Advisory. Motion is still possible.
)doc")
      .value("WARNING", TeleopIssueLevel::WARNING, R"doc(
Motion is restricted.
)doc")
      .value("ERROR", TeleopIssueLevel::ERROR, R"doc(
Teleop was disengaged, stopped, or the robot needs recovery.
)doc")
      .export_values();

  // NONE is exported last, so module.NONE refers to TeleopIssueSide.NONE.
  py::enum_<TeleopIssueSide>(m, "TeleopIssueSide", R"doc(
Which participant the issue belongs to.
)doc")
      .value("NONE", TeleopIssueSide::NONE)
      .value("LEADER", TeleopIssueSide::LEADER, R"doc(
Leader / operator-side robot.
)doc")
      .value("FOLLOWER", TeleopIssueSide::FOLLOWER, R"doc(
Follower / remote-environment robot.
)doc")
      .value("NETWORK", TeleopIssueSide::NETWORK, R"doc(
Link between the two sides, not a specific robot.
)doc")
      .export_values();

  // Bound directly. The Python keyword is str, matching py::arg, and the result is a CoordType
  // member because CoordType is registered above.
  m.def("GetCoordType", &qov::GetCoordType, py::arg("str"), R"doc(
Get the coordinate type of axis locking status used by transparent cartesian teleop.

Args:
    str (str): String name of the coordinate.

Returns:
    CoordType: The matching coordinate type, or CoordType.UNKNOWN if no match is found.
)doc");

  // Each constant is converted to a Python number once, at import. Python code sees that value and
  // cannot change the native one.
  m.attr("kCartDoF") = qov::kCartDoF;
  m.attr("kPoseSize") = qov::kPoseSize;
  m.attr("kIOPorts") = qov::kIOPorts;
  m.attr("kMaxWrenchFeedbackScale") = qov::kMaxWrenchFeedbackScale;
  m.attr("kMaxRobotPairsNum") = qov::kMaxRobotPairsNum;

  // Copies: changing a list from Python changes nothing on the native side.
  m.attr("CoordTypeStr") = py::cast(qov::CoordTypeStr);
  // Each list is built from the native container when the module is imported.
  m.attr("RoleTypeStr") = py::cast(qov::RoleTypeStr);
  m.attr("TeleopIssueCodeStr") = py::cast(qov::TeleopIssueCodeStr);
  m.attr("TeleopIssueLevelStr") = py::cast(qov::TeleopIssueLevelStr);
  m.attr("TeleopIssueSideStr") = py::cast(qov::TeleopIssueSideStr);

  // Registered after TeleopIssueCode and TeleopIssueLevel, so both its argument and its result
  // convert to those Python enumerations.
  m.def("GetTeleopIssueLevel", &qov::GetTeleopIssueLevel, py::arg("code"), R"doc(
Default level for a teleop issue code.

Args:
    code (TeleopIssueCode): Issue code.

Returns:
    TeleopIssueLevel: Default presentation level for the code.
)doc");
}

}  // namespace python
}  // namespace tavrel
