// The teleoperation records as Python classes. Fields are properties named as
// the native fields: plain values read as copies, enumeration and record
// fields as views that keep their record alive. MotionControlCmds is held by
// shared ownership, so one record can feed a running device task while Python
// goes on writing it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tavrel/qov/data.h>

#include "expose.h"

namespace tavrel {
namespace python {

using qov::AxisLock;
using qov::MotionControlCmds;
using qov::NetworkCfgPro;
using qov::NetworkCfgStd;
using qov::TeleopIssue;
using qov::TeleopStatus;

namespace {

// Shared by the default constructor of every record class in this file.
const char* const kDefaultConstructorDoc = R"doc(
Default constructor.
)doc";

// The LAN whitelist docstring, identical on NetworkCfgStd and NetworkCfgPro.
const char* const kLanWhitelistDoc = R"doc(
Network interfaces used to reach the robot over an Ethernet cable, each given by
the IPv4 address of a local interface, e.g. ["10.42.0.1", "192.168.2.102"]. Leave
empty to try every interface.
)doc";

// Fixed texts: a record's repr shows its type, not its fields.
template <typename Class>
void AddFixedRepr(Class& cls, const std::string& name) {
  // Built once per class. For example, name "AxisLock" gives "<tavrel::qov::AxisLock>".
  const std::string text = "<tavrel::qov::" + name + ">";
  // The text is captured by value, so it outlives this function's argument. Class::type is the
  // bound C++ type, so one template serves every record.
  cls.def("__repr__", [text](const typename Class::type&) { return text; });
}

// Converts a Python list to a fixed array only when its length is exactly N. This is how write
// rejects a short or long list.
template <std::size_t N>
std::array<double, N> ToFixedArray(const std::vector<double>& values, const char* message) {
  // For example, a pose of 6 values with N = kPoseSize fails here. The message names the argument,
  // and Python sees a RuntimeError.
  if (values.size() != N) {
    throw std::runtime_error(message);
  }
  // Zero-initialised, then fully overwritten because the size is equal to N.
  std::array<double, N> out{};
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

}  // namespace

// Both network records: default constructor, writable fields and a fixed repr.
void ExposeNetworkConfigs(py::module_& m) {
  // Plain fields: assigning from Python writes into the native struct through def_readwrite.
  py::class_<NetworkCfgStd> std_cfg(m, "NetworkCfgStd", R"doc(
Network configuration of a teleoperation over the Internet whose two sides are
joined peer to peer over TCP.

Each side of the teleoperation has one robot and one edge device. One edge
device works as the TCP server and the other as the TCP client; it does not
matter which is which. The client side needs nothing but an Internet connection.
The server side:
    1. enables NAT on the network router that its edge device is connected to;
    2. notes the private IPv4 address of its edge device;
    3. adds a TCP port-forwarding rule for that address on the router, with any
       free port, which both sides then set as listening_port;
    4. looks up its public IPv4 address with a public IP look-up service, which
       both sides then set as public_ipv4_address.
)doc");
  // The whitelist fields convert from Python lists of str via stl.h.
  std_cfg.def(py::init<>(), kDefaultConstructorDoc)
      .def_readwrite("is_tcp_server", &NetworkCfgStd::is_tcp_server, R"doc(
True: the machine running this instance functions as the TCP server; false: functions as the TCP
client. If true, then the machine on the other side of teleoperation needs to function as the TCP
client. It does not matter which side functions as the TCP server, however, the server side must
configure its network router with NAT and TCP port forwarding.
)doc")
      .def_readwrite("public_ipv4_address", &NetworkCfgStd::public_ipv4_address, R"doc(
Public IPv4 address of the machine that functions as the TCP server, as a public IP
look-up service shows it. Both sides of the teleoperation need to set the same address.
)doc")
      .def_readwrite("listening_port", &NetworkCfgStd::listening_port, R"doc(
Number of the port configured with TCP port forwarding. Both sides of the teleoperation need to
set the same listening port.
)doc")
      .def_readwrite("lan_interface_whitelist", &NetworkCfgStd::lan_interface_whitelist, kLanWhitelistDoc)
      .def_readwrite("wan_interface_whitelist", &NetworkCfgStd::wan_interface_whitelist, R"doc(
Network interfaces used to reach the other participant of the teleoperation, each given
by its operating-system interface name, e.g. ["wlo1", "enp3s0"]. Leave empty to try
every interface.
)doc");
  // The repr does not show fields, so an address or port never appears in printed output.
  AddFixedRepr(std_cfg, "NetworkCfgStd");

  // Holds only a path and the LAN whitelist. The WAN details come from the credential file.
  py::class_<NetworkCfgPro> pro_cfg(m, "NetworkCfgPro", R"doc(
Network configuration of a teleoperation over the Internet through the routers of a
server deployment. The deployment comes with a credential package: extract it and
set client_config_file to the path of the client.conf inside it.
)doc");
  // Same constructor and LAN whitelist docstring as NetworkCfgStd.
  pro_cfg.def(py::init<>(), kDefaultConstructorDoc)
      .def_readwrite("client_config_file", &NetworkCfgPro::client_config_file, R"doc(
Path to client.conf from the QOV Server credential package.
)doc")
      .def_readwrite("lan_interface_whitelist", &NetworkCfgPro::lan_interface_whitelist, kLanWhitelistDoc);
  // Same fixed repr scheme as NetworkCfgStd.
  AddFixedRepr(pro_cfg, "NetworkCfgPro");
}

// Python reaches the record only through read, write and zero, never through its fields.
void ExposeMotionControlCmds(py::module_& m) {
  // The shared_ptr holder lets Start in the device binding cast each element to
  // std::shared_ptr<MotionControlCmds> that shares ownership with the Python object.
  py::class_<MotionControlCmds, std::shared_ptr<MotionControlCmds>> cmds(m, "MotionControlCmds", R"doc(
Motion control command struct for general device-robot teleop.
)doc");
  // A record made here can be written before or after it is passed to Start, and the same object
  // stays shared either way.
  cmds.def(py::init<>(), kDefaultConstructorDoc)
      .def(
          "read",
          [](const MotionControlCmds& self) {
            // All three arrays come from one call to read, not three, so they form a single
            // snapshot. They become Python lists.
            const MotionControlCmds::Values v = self.read();
            return py::make_tuple(v.pose, v.velocity, v.acceleration);
          },
          R"doc(
Thread-safe read function: copy data and return as output.

Returns:
    tuple: (pose, velocity, acceleration), each a list of floats expressed in the world frame.
        pose: TCP pose, size kPoseSize (7), [x, y, z, qw, qx, qy, qz]. Unit: [m]:[].
        velocity: TCP velocity, size kCartDoF (6), 3 linear then 3 angular. Unit: [m/s]:[rad/s].
        acceleration: TCP acceleration, size kCartDoF (6). Unit: [m/s^2]:[rad/s^2].
)doc")
      .def(
          "write",
          [](MotionControlCmds& self, const std::vector<double>& pose, const std::vector<double>& velocity,
             const std::vector<double>& acceleration) {
            // All sizes are checked before the record is touched.
            const auto p = ToFixedArray<qov::kPoseSize>(pose, "in_pose must have size kPoseSize");
            // Checked before the acceleration, so of two bad lists only the first one's message is
            // raised.
            const auto v = ToFixedArray<qov::kCartDoF>(velocity, "in_velocity must have size kCartDoF");
            // If this throws, p and v are discarded and the record keeps its previous values.
            const auto a = ToFixedArray<qov::kCartDoF>(acceleration, "in_acceleration must have size kCartDoF");
            // Reached only when all three sizes matched.
            self.write(p, v, a);
          },
          py::arg("pose"), py::arg("velocity"), py::arg("acceleration"), R"doc(
Thread-safe write function: copy the input parameters to member variables.

Args:
    pose: Target TCP pose expressed in the world frame, size kPoseSize (7),
        [x, y, z, qw, qx, qy, qz]. Unit: [m]:[].
    velocity: Target TCP velocity expressed in the world frame, size kCartDoF (6). Unit:
        [m/s]:[rad/s]. A properly calculated velocity improves tracking at the cost of
        robustness; 0 maximises robustness.
    acceleration: Target TCP acceleration expressed in the world frame, size kCartDoF (6).
        Unit: [m/s^2]:[rad/s^2]. Fed forward for highly dynamic motions; 0 is allowed.

Raises:
    RuntimeError: if any input list does not have the required size.
)doc")
      .def("zero", &MotionControlCmds::zero, R"doc(
Thread-safe zero function: set all data to 0.
)doc");
  // Every record prints the same text: the pose is never shown.
  AddFixedRepr(cmds, "MotionControlCmds");
}

// A plain copyable record with a writable coordinate and two lock masks.
void ExposeAxisLock(py::module_& m) {
  // No holder is given, so an AxisLock is owned by the Python object that created it.
  py::class_<AxisLock> lock(m, "AxisLock", R"doc(
Data for locking axes of transparent Cartesian teleoperation: the reference frame
and the axes to be locked. Coordinate options: TCP for the TCP frame, WORLD for
the world frame.
)doc");
  // With stl.h, reading lock_trans_axis or lock_ori_axis returns a new Python list. Setting one
  // item of it leaves the record unchanged, which is why the docstrings ask for the whole list to
  // be assigned.
  lock.def(py::init<>(), kDefaultConstructorDoc)
      .def_readwrite("coord", &AxisLock::coord, R"doc(
Reference coordinate that the axis to be locked.
)doc")
      .def_readwrite("lock_trans_axis", &AxisLock::lock_trans_axis, R"doc(
Translation axis lock, the corresponding axis order is [X, Y, Z]. True for locking, false for
floating. Assign the whole list, e.g. cmd.lock_trans_axis = [True, False, False].
)doc")
      .def_readwrite("lock_ori_axis", &AxisLock::lock_ori_axis, R"doc(
Orientation axis lock, the corresponding axis order is [Rx, Ry, Rz]. True for locking, false for
floating. Assign the whole list, e.g. cmd.lock_ori_axis = [True, False, False].
)doc");
  // The repr does not show which axes are locked.
  AddFixedRepr(lock, "AxisLock");
}

// TeleopStatus nests TeleopIssue, so TeleopIssue is registered first in this function.
void ExposeTeleopStatus(py::module_& m) {
  // Every field is writable, so Python can also build issues, not only read them.
  py::class_<TeleopIssue>(m, "TeleopIssue", R"doc(
One restriction or interruption that the operator should understand.

Typical host usage: show title as a banner, description as the explanation, and
suggestion as the next action. Use code if the UI needs a localized string table.
)doc")
      .def(py::init<>(), kDefaultConstructorDoc)
      .def_readwrite("code", &TeleopIssue::code, R"doc(
Machine-readable reason.
)doc")
      .def_readwrite("level", &TeleopIssue::level, R"doc(
Presentation urgency.
)doc")
      .def_readwrite("side", &TeleopIssue::side, R"doc(
Which robot or the network this issue belongs to.
)doc")
      .def_readwrite("joint_index", &TeleopIssue::joint_index, R"doc(
1-based joint index (A1 = 1). 0 if the issue is not joint-specific.
)doc")
      .def_readwrite("active", &TeleopIssue::active, R"doc(
True if this issue is happening now. False if it is the last remembered event
after the condition has already cleared.
)doc")
      .def_readwrite("motion_locked", &TeleopIssue::motion_locked, R"doc(
True if the controller froze motion to stop the condition from getting worse.
)doc")
      .def_readwrite("forced_disengage", &TeleopIssue::forced_disengage, R"doc(
True if teleoperation was force-disengaged because of this issue.
)doc")
      .def_readwrite("value", &TeleopIssue::value, R"doc(
Measured quantity associated with the issue. Unit depends on code: latency in ms,
joint position in rad, joint velocity in rad/s.
)doc")
      .def_readwrite("threshold", &TeleopIssue::threshold, R"doc(
Limit that value was compared against. Same unit as value.
)doc")
      .def_readwrite("title", &TeleopIssue::title, R"doc(
Short operator-facing title, English.
)doc")
      .def_readwrite("description", &TeleopIssue::description, R"doc(
What happened, English, for a non-expert operator.
)doc")
      .def_readwrite("suggestion", &TeleopIssue::suggestion, R"doc(
What the operator should do next, English.
)doc")
      .def("__repr__", [](const TeleopIssue& issue) {
        // Shows the issue code as its underlying integer, not its enum name.
        return "<tavrel::qov::TeleopIssue code=" + std::to_string(static_cast<int>(issue.code)) + ">";
      });

  // A snapshot record: fields are plain values that Python can read or overwrite.
  py::class_<TeleopStatus> status(m, "TeleopStatus", R"doc(
Snapshot of teleoperation health for one robot pair.

primary is the issue the host should show first: the highest-level active
issue, or the last significant event if nothing is active. issues lists every
condition that is active right now.
)doc");
  // The flags without docstrings are plain bools copied on each read.
  status.def(py::init<>(), kDefaultConstructorDoc)
      .def_readwrite("initialized", &TeleopStatus::initialized)
      .def_readwrite("started", &TeleopStatus::started)
      .def_readwrite("engaged", &TeleopStatus::engaged, R"doc(
False if the operator has not engaged, or if the controller force-disengaged
(high latency, disconnect, or clock mismatch).
)doc")
      .def_readwrite("stopped", &TeleopStatus::stopped)
      .def_readwrite("fault", &TeleopStatus::fault)
      .def_readwrite("motion_restricted", &TeleopStatus::motion_restricted, R"doc(
True if the robot currently holds pose to avoid a limit or singularity.
)doc")
      .def_readwrite("latency_ms", &TeleopStatus::latency_ms, R"doc(
Estimated one-way message latency in milliseconds. WAN only; 0 on LAN.
Negative means clock mismatch. A very large value means not connected.
)doc")
      .def_readwrite("latency_threshold_ms", &TeleopStatus::latency_threshold_ms, R"doc(
Configured latency threshold in milliseconds. WAN only.
)doc")
      .def_readwrite("primary", &TeleopStatus::primary, R"doc(
Highest-priority issue to display. primary.code is NONE when nothing is wrong.
)doc")
      // Copies, not views into the record's vector: an element read earlier
      // must stay valid when the list is assigned anew.
      .def_property(
          "issues", [](const TeleopStatus& self) { return self.issues; },
          [](TeleopStatus& self, const std::vector<TeleopIssue>& issues) { self.issues = issues; }, R"doc(
All currently active issues. Empty when the system is healthy.
)doc");
  // Fixed repr: printing a status shows neither flags nor issues.
  AddFixedRepr(status, "TeleopStatus");
}

}  // namespace python
}  // namespace tavrel
