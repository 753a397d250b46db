// TransparentCartesianTeleopWAN: one site of transparent Cartesian
// teleoperation over the Internet. The object at the leader's site and the
// one at the follower's site exchange one record per pair every millisecond
// over a TCP peer session; each drives only its own side's robots.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/qov/data.h>
#include <tavrel/qov/transparent_wan.h>

#include "doc_texts.h"
#include "expose.h"
#include "robot_handout.h"

namespace tavrel {
namespace python {

using qov::NetworkCfgStd;
using qov::Role;
using qov::TransparentCartesianTeleopWAN;
using qov::ZeroFTSensor;

namespace {

// These macros are docstring fragments, joined to the method docstrings by adjacent string-literal
// concatenation. Each shared sentence is therefore written once. Macros ignore the anonymous
// namespace, so they stay defined to the end of this translation unit.
#define TAVREL_WAN_IDX_ARG                                                           \
  "    idx: Index of the robot pair to operate on, the same as the index of the\n" \
  "        constructor parameter [robot_pairs_sn].\n"
#define TAVREL_WAN_IDX_RAISES "    std::invalid_argument: if [idx] is outside the valid range.\n"
// This fragment ends with "Args:\n", so argument lines must follow it directly. InitWithIdx
// inserts TAVREL_WAN_IDX_ARG before TAVREL_WAN_INIT_ARGS, which lists idx first, matching its
// parameter order.
#define TAVREL_WAN_INIT_TEXT                                                                         \
  "In sequence: a) enable the robot if it is servo off, b) zero the force/torque sensors,\n"        \
  "c) stop the robot and initialize the teleoperation control parameters.\n"                        \
  "\n"                                                                                                \
  "Args:\n"
#define TAVREL_WAN_INIT_ARGS                                                                              \
  "    limit_wrist_singular: Limit twisting into the wrist singularity zone, which may make the\n"       \
  "        robot report an error.\n"                                                                      \
  "    zero_ft_sensor: Whether to calibrate the force/torque sensor, see ZeroFTSensor.\n"
// The leading blank line lets this note follow a Raises entry directly, as it does in Init and
// InitWithIdx.
#define TAVREL_WAN_INIT_NOTES                                                                  \
  "\n"                                                                                         \
  "Note:\n"                                                                                    \
  "    This function blocks until the initialization sequence is finished.\n"                 \
  "\n"                                                                                         \
  "Warning:\n"                                                                                 \
  "    The robot must touch nothing while its force/torque sensor is zeroed.\n"
#define TAVREL_WAN_START_NOTE                                                                      \
  "\n"                                                                                             \
  "Note:\n"                                                                                        \
  "    Teleoperation works only when a) the control loops of the leaders and the followers\n"     \
  "    run, b) the connection is established and the latency is in the valid range, c) the\n"    \
  "    leader has engaged.\n"
#define TAVREL_WAN_STOP_NOTE                                                                         \
  "\n"                                                                                               \
  "Note:\n"                                                                                          \
  "    To control a robot individually, stop first, and restart with Init() (InitWithIdx())\n"      \
  "    and then Start() (StartWithIdx()). This function blocks until the robots hold their\n"       \
  "    pose. To pause teleoperation without stopping it, lock all axes with SetAxisLockCmd(),\n"    \
  "    which does not block.\n"
// This fragment is used by SetAxisLockCmd and GetAxisLockState. Engage writes its own leader-only
// entry because it merges that rule with the not-started case.
#define TAVREL_WAN_LEADER_ONLY_RAISES \
  "    std::logic_error: if this instance is not the leader.\n"

}  // namespace

// Most methods are bound straight to member pointers. CheckTeleopConnectionLatency, instance,
// GetTeleopStatus, GetAxisLockState and __repr__ go through lambdas. pybind11 translates
// std::invalid_argument to ValueError, while std::logic_error and std::runtime_error both reach
// Python as RuntimeError.
void ExposeTransparentCartesianTeleopWAN(py::module_& m) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // pybind11 converts default argument values to Python objects when def runs. The NetworkCfgStd()
  // default of the constructor therefore needs ExposeNetworkConfigs to have run first, which
  // module.cc does. The default holder makes Python own the object.
  py::class_<TransparentCartesianTeleopWAN> cls(m, "TransparentCartesianTeleopWAN");

  // The default network settings are one record made at import: they fail
  // validation on purpose, so a site never connects anywhere by default.
  cls.def(py::init<const Pairs&, Role, const NetworkCfgStd&, bool>(), py::arg("robot_pairs_sn"), py::arg("role"),
          py::arg("network_cfg") = NetworkCfgStd(), py::arg("verbose") = true, R"doc(
[Blocking] Create an instance of the control interface over a TCP peer-to-peer connection.
More than one pair of teleoperated robots can be controlled at the same time, see
[robot_pairs_sn].

Args:
    robot_pairs_sn: Serial numbers of all leader-follower robot pairs, each pair given as
        (leader, follower); two pairs, for example, give a dual-arm teleoperation. Accepted
        serial number formats: "Kappa 2-123456" and "Kappa2-123456". The first robot of a
        pair is the "leader robot" moved by the human operator, the second the "follower
        robot" that interacts with the workpiece.
    role: Role in WAN teleoperation: the "leader" operated by a human, or the "follower"
        interacting with the environment.
    network_cfg: NetworkCfgStd with the TCP server or client role, the public IPv4 address,
        the listening port, the LAN IPv4 whitelist and the WAN interface names.
    verbose: If true, WAN connection and latency warnings are printed periodically.
        Default: true.

Raises:
    std::invalid_argument: if a serial number, the public IPv4 address, a LAN whitelist
        entry, a WAN interface name or the listening port is malformed.
    std::runtime_error: if an error occurred during construction.
    std::logic_error: if the library version is incompatible with a connected robot, a
        robot model is not supported, or several such instances are created.

Warning:
    This constructor blocks until the robots are connected and initialized; it does not
    wait for the WAN connection.
)doc");

  // The library reports latency through a reference parameter, which Python cannot pass. The
  // lambda turns it into a returned (connected, latency_ms) tuple.
  cls.def(
      "CheckTeleopConnectionLatency",
      [](const TransparentCartesianTeleopWAN& self, unsigned int idx) {
        // The variable is initialised so that the tuple never carries an indeterminate double.
        double latency_ms = 0.0;
        // The call is made before make_tuple because C++ leaves the evaluation order of function
        // arguments unspecified. Otherwise latency_ms could be read before the call writes it.
        const bool connected = self.CheckTeleopConnectionLatency(idx, latency_ms);
        // For example, a clock mismatch yields a tuple such as (False, -3.2) according to the
        // docstring, and a working link yields (True, 45.0) under the default 200 ms threshold.
        return py::make_tuple(connected, latency_ms);
      },
      py::arg("idx"),
      "\n[Non-blocking] Non-blocking check of TCP connection status and average message latency.\n"
      "\n"
      "The average message latency is estimated over a sliding window that suppresses transient\n"
      "spikes.\n"
      "    Not connected: latency_ms is a very large positive value and connected is false.\n"
      "    Connected: latency_ms lies in [0, threshold_ms] and connected is true. The default\n"
      "        threshold is 200 ms; SetTeleopLatencyLimit() changes it.\n"
      "    Clock mismatch: latency_ms is negative and connected is false. Both computers must\n"
      "        synchronize their system time.\n"
      "\n"
      "Args:\n" TAVREL_WAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    tuple: (connected: bool, latency_ms: float).\n"
      "\n"
      "Raises:\n" TAVREL_WAN_IDX_RAISES
      "\n"
      "Warning:\n"
      "    A latency above 200 ms means poor connection quality. Above threshold_ms teleoperation\n"
      "    is disengaged and the followers hold their pose until the latency is back in range.\n");

  // This binding is a direct pass-through, so the range check on idx and its std::invalid_argument
  // come from the library. Python sees that error as ValueError.
  cls.def("fault", &TransparentCartesianTeleopWAN::fault, py::arg("idx"),
          "\n[Non-blocking] Whether the current role is in fault state.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    bool: True if this side's robot of the pair has a fault.\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES);

  // The returned container reaches Python as a list through the pybind11/stl.h casters.
  cls.def("digital_inputs", &TransparentCartesianTeleopWAN::digital_inputs, py::arg("idx"),
          "\n[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 inside the "
          "wrist connector) of the current role in specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    list: A boolean array indexed like the digital input ports. True: port high; false:\n"
          "        port low.\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES);

  // role takes no idx because one instance has one role for all of its pairs, fixed at
  // construction.
  cls.def("role", &TransparentCartesianTeleopWAN::role, R"doc(
[Non-blocking] Role of this teleop instance.

Returns:
    Role: WAN_TELEOP_LEADER or WAN_TELEOP_FOLLOWER.
)doc");

  cls.def("robot_pair_sn", &TransparentCartesianTeleopWAN::robot_pair_sn, py::arg("idx"),
          "\n[Non-blocking] Serial number pair (leader_sn, follower_sn) of the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    tuple: (leader_sn, follower_sn).\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES);

  // stopped is per pair, so a script polls it for each idx to detect a loop that stopped by
  // itself.
  cls.def("stopped", &TransparentCartesianTeleopWAN::stopped, py::arg("idx"),
          "\n[Non-blocking] Whether teleop process has stopped.\n"
          "\n"
          "After start the process may stop by itself: Stop() was called, the robot is no longer\n"
          "operational, the control mode does not match, the connection between the computer and\n"
          "the control box is unstable, or for other reasons. Check the reason and call Init() and\n"
          "Start() again.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    bool: True: stopped; false: started.\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES);

  // The robot is handed out through HandOutRobot, which imports tavrelmox first so that the robot
  // class is registered. It rewraps every exception as std::runtime_error prefixed with
  // "instance() : ". An out-of-range idx therefore reaches Python as RuntimeError, not the
  // ValueError the other idx methods raise.
  cls.def(
      "instance",
      [](const TransparentCartesianTeleopWAN& self, unsigned int idx) {
        // Capturing self and idx by reference holds because HandOut invokes the function before it
        // returns and does not keep it.
        return HandOutRobot("instance", [&] { return self.instance(idx); });
      },
      py::arg("idx"),
      "\n[Non-blocking] Pointer to the underlying mox::Robot instance of the current role.\n"
      "\n"
      "Args:\n" TAVREL_WAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    object: Pointer to this side's robot instance of the pair.\n"
      "\n"
      "Raises:\n" TAVREL_WAN_IDX_RAISES);

  // Both defaults are converted at definition time, so ZeroFTSensor must be registered before this
  // line. module.cc calls ExposeEnumerationsAndConstants earlier. A call with no arguments zeroes
  // the force/torque sensors.
  cls.def("Init", &TransparentCartesianTeleopWAN::Init, py::arg("limit_wrist_singular") = true,
          py::arg("zero_ft_sensor") = ZeroFTSensor::Enable,
          "\n[Blocking] Get current role ready for teleoperation.\n"
          "\n" TAVREL_WAN_INIT_TEXT TAVREL_WAN_INIT_ARGS
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the initialization sequence failed.\n" TAVREL_WAN_INIT_NOTES);

  // Start returns at once and the loop keeps running until Stop, StopWithIdx or a self-stop, which
  // stopped() reports. Calling Start without Init raises RuntimeError in Python.
  cls.def("Start", &TransparentCartesianTeleopWAN::Start,
          "\n[Non-blocking] Start the teleoperation control loop for current roles (leaders or followers) "
          "specified with 'role' in constructor.\n"
          "\n"
          "Raises:\n"
          "    std::logic_error: if Init() has not been called yet.\n" TAVREL_WAN_START_NOTE);

  // This binding has no call guard, so the blocking Stop holds the interpreter lock for its whole
  // length, as Init does. No other Python thread can run until Stop returns, unlike the LAN class.
  cls.def("Stop", &TransparentCartesianTeleopWAN::Stop,
          "\n[Blocking] Stop the teleoperation control loop and make all robots hold their pose.\n"
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the robots could not be stopped.\n" TAVREL_WAN_STOP_NOTE);

  // HomeAll moves only this side's robots. The leader and follower sites each call it to home
  // every robot.
  cls.def("HomeAll", &TransparentCartesianTeleopWAN::HomeAll, R"doc(
[Blocking] Move all connected robots of the current role to their home posture simultaneously.

Raises:
    std::logic_error: if teleoperation is running; call Stop() first.
    std::runtime_error: if a robot cannot be commanded.

Note:
    This function blocks until every robot of this side has reached its home posture. Each
    role homes only its own robots, so both sides call it to home every robot.

Warning:
    Clear the workspace around every robot first.
)doc");

  // idx comes first and has no default. The remaining arguments and their defaults are the same as
  // for Init.
  cls.def("InitWithIdx", &TransparentCartesianTeleopWAN::InitWithIdx, py::arg("idx"),
          py::arg("limit_wrist_singular") = true, py::arg("zero_ft_sensor") = ZeroFTSensor::Enable,
          "\n[Blocking] Get current role in specified pair ready for teleoperation.\n"
          "\n" TAVREL_WAN_INIT_TEXT TAVREL_WAN_IDX_ARG TAVREL_WAN_INIT_ARGS
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the initialization sequence failed.\n" TAVREL_WAN_IDX_RAISES
              TAVREL_WAN_INIT_NOTES);

  // StartWithIdx acts on one pair only. Per its docstring, either Init or InitWithIdx satisfies
  // the precondition.
  cls.def("StartWithIdx", &TransparentCartesianTeleopWAN::StartWithIdx, py::arg("idx"),
          "\n[Non-blocking] Start the teleoperation control loop for the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES
          "    std::logic_error: if Init() or InitWithIdx() has not been called yet.\n" TAVREL_WAN_START_NOTE);

  // Like Stop, StopWithIdx blocks while holding the interpreter lock.
  cls.def("StopWithIdx", &TransparentCartesianTeleopWAN::StopWithIdx, py::arg("idx"),
          "\n[Blocking] Stop the teleoperation control loop and make robot hold its pose for current role in the "
          "specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the robots could not be stopped.\n" TAVREL_WAN_IDX_RAISES
              TAVREL_WAN_STOP_NOTE);

  // Engage is leader-only. On a follower instance it raises std::logic_error, which reaches Python
  // as RuntimeError.
  cls.def("Engage", &TransparentCartesianTeleopWAN::Engage, py::arg("idx"), py::arg("engaged"),
          "\n[Non-blocking] Engage/disengage the leader and follower robot in the specified robot pair.\n"
          "\n"
          "Leader and follower may stand in different configurations. While disengaged, the operator\n"
          "can move the leader to the centre of the workspace or re-orient it while the follower\n"
          "stays still. Once engaged again, the follower mimics only the relative motion of the\n"
          "leader.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "    engaged: True to engage, false to disengage.\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES
          "    std::logic_error: if the teleoperation control loop is not started, or this instance\n"
          "        is not the leader.\n"
          "\n"
          "Note:\n"
          "    Robot pairs start disengaged.\n");

  // The list of floats converts through pybind11/stl.h. Its length must equal the DoF of this
  // side's robot, in radians. The trailing note comes from doc_texts.h.
  cls.def("SetNullSpacePosture", &TransparentCartesianTeleopWAN::SetNullSpacePosture, py::arg("idx"),
          py::arg("ref_joint_positions"),
          "\n[Blocking] Set reference joint positions used in the robot's null-space posture control module for "
          "the current role in the robot pairs.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "    ref_joint_positions: Reference joint positions, one per joint of this side's robot.\n"
          "        Unit: [rad].\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if any value is outside the joint limits, the length does not\n"
          "        match the robot's DoF, or [idx] is outside the valid range.\n"
          "    std::logic_error: if the teleoperation control loop is not started.\n"
          "    std::runtime_error: if the request cannot be delivered to the robot.\n"
          TAVREL_DOC_NULL_SPACE_NOTE);

  // max_wrench carries six non-negative values in the order fx, fy, fz, mx, my, mz.
  cls.def("SetMaxContactWrench", &TransparentCartesianTeleopWAN::SetMaxContactWrench, py::arg("idx"),
          py::arg("max_wrench"),
          "\n[Non-blocking] Set maximum contact wrench for the current role in the robot pairs.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "    max_wrench: Maximum contact wrench [fx, fy, fz, mx, my, mz]. Unit: [N]:[Nm]. The\n"
          "        controller keeps the contact wrench with the environment below it.\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if any value is negative, or [idx] is outside the valid range.\n"
          "    std::logic_error: if teleoperation is not initialized.\n");

  // The binding supplies 200.0 as the default, so SetTeleopLatencyLimit(0) restores the default
  // threshold. Valid values lie in [0, 350].
  cls.def("SetTeleopLatencyLimit", &TransparentCartesianTeleopWAN::SetTeleopLatencyLimit, py::arg("idx"),
          py::arg("threshold_ms") = 200.0,
          "\n[Non-blocking] Set the maximum acceptable TCP message latency for teleoperation.\n"
          "\n"
          "Above the threshold teleoperation is disengaged and the followers hold their pose until\n"
          "the latency is back in range.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "    threshold_ms: Latency threshold. Unit: [ms]. Default: 200.\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES
          "    std::invalid_argument: if [threshold_ms] is negative or above 350 ms.\n"
          "\n"
          "Warning:\n"
          "    A very low threshold causes frequent disengagement; a very high one makes\n"
          "    teleoperation less responsive.\n");

  // The type of cmd must already be registered, which ExposeAxisLock does earlier in module.cc.
  cls.def("SetAxisLockCmd", &TransparentCartesianTeleopWAN::SetAxisLockCmd, py::arg("idx"), py::arg("cmd"),
          "\n[Non-blocking] Set the leader robot axis locking command.\n"
          "\n"
          "Args:\n" TAVREL_WAN_IDX_ARG
          "    cmd: Locks the leader's motion along the chosen axes in the chosen reference frame.\n"
          "\n"
          "Raises:\n" TAVREL_WAN_IDX_RAISES TAVREL_WAN_LEADER_ONLY_RAISES);

  // The lambda fixes the signature to (const object, idx) and returns the status by value. Python
  // therefore receives its own copy, not a view into the teleoperation object.
  cls.def(
      "GetTeleopStatus",
      [](const TransparentCartesianTeleopWAN& self, unsigned int idx) { return self.GetTeleopStatus(idx); },
      py::arg("idx"),
      "\n[Non-blocking] Query why teleoperation is restricted, paused, or stopped, and what the operator should "
      "do next.\n"
      "\n"
      "Covers joint limits, singularities and high joint velocity on the local and the peer\n"
      "robots, high network latency (forced disengagement), peer disconnection, clock mismatch\n"
      "(forced disengagement when the measured latency is negative), robot fault and control-mode\n"
      "mismatch. status.primary is the issue to show first; status.issues lists every active\n"
      "condition.\n"
      "\n"
      "Args:\n" TAVREL_WAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    TeleopStatus: Snapshot of the pair's teleoperation health.\n"
      "\n"
      "Raises:\n" TAVREL_WAN_IDX_RAISES);

  // If GetAxisLockState is overloaded, as its docstring says, a bare member pointer would need a
  // cast. Calling the idx form inside a lambda avoids that, and the result is returned by value.
  cls.def(
      "GetAxisLockState",
      [](const TransparentCartesianTeleopWAN& self, unsigned int idx) { return self.GetAxisLockState(idx); },
      py::arg("idx"),
      "\n[Non-blocking] Get the leader robot axis locking status.\n"
      "\n"
      "Args:\n" TAVREL_WAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    AxisLock: A copy of the leader's current axis locks.\n"
      "\n"
      "Raises:\n" TAVREL_WAN_IDX_RAISES TAVREL_WAN_LEADER_ONLY_RAISES
      "\n"
      "Warning:\n"
      "    Less efficient than the other overloaded one because of an extra allocation and copy.\n");

  // The timeout defaults to 30 seconds. The returned list holds one bool per robot pair in
  // constructor order.
  cls.def("ClearFault", &TransparentCartesianTeleopWAN::ClearFault, py::arg("timeout_sec") = 30u,
          "\n[Blocking] Try to clear minor or critical fault for current role (leaders or followers) without a "
          "power cycle.\n" TAVREL_DOC_CLEAR_FAULT_ARGS
          "\n"
          "Returns:\n"
          "    list: One bool per robot pair: true if the fault was cleared or there was none, false\n"
          "        otherwise.\n"
          TAVREL_DOC_CLEAR_FAULT_TAIL);

  // __repr__ returns fixed text and reads no state, so it never raises, even on an object whose
  // robots have faulted.
  cls.def("__repr__", [](const TransparentCartesianTeleopWAN&) {
    return std::string("<tavrel::qov::TransparentCartesianTeleopWAN>");
  });
}

}  // namespace python
}  // namespace tavrel
