// TransparentCartesianTeleopLAN: transparent Cartesian teleoperation of up to
// two leader/follower pairs on the local network. Each method converts its
// arguments and calls the native operation on the caller's thread, holding
// the interpreter lock throughout (the native waits are bounded), except
// Init, InitWithIdx, Stop and StopWithIdx: they let it go while the native
// operation runs, so that another Python thread can stop an Init under way.
// Those four touch no Python object once their arguments are converted.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/qov/data.h>
#include <tavrel/qov/transparent_lan.h>

#include "doc_texts.h"
#include "expose.h"
#include "robot_handout.h"

namespace tavrel {
namespace python {

using qov::AxisLock;
using qov::TeleopStatus;
using qov::TransparentCartesianTeleopLAN;
using qov::ZeroFTSensor;

namespace {

// Each line is indented four spaces so it sits under an "Args:" header that the caller writes
// first. The preprocessor ignores the unnamed namespace, so this macro and the ones after it stay
// visible to the end of the file. Adjacent string literals are joined at compile time, so each
// docstring below is a single constant built from these pieces.
#define TAVREL_LAN_IDX_ARG                                                         \
  "    idx: Index of the robot pair to operate on. This index is the same as the\n" \
  "        index of the constructor parameter robot_pairs_sn.\n"
#define TAVREL_LAN_IDX_RAISES "    std::invalid_argument: if [idx] is outside the valid range.\n"
// Ends with a bare "Args:" header, so the caller must append the argument lines right after it.
// Init appends only TAVREL_LAN_INIT_ARGS. InitWithIdx puts TAVREL_LAN_IDX_ARG in between, so idx
// is listed first, matching its binding order.
#define TAVREL_LAN_INIT_TEXT                                                                          \
  "In sequence: a) enable each robot that is servo off, b) zero the force/torque sensors if\n"       \
  "[zero_ft_sensor] says so, c) stop the robot and initialize the teleoperation parameters.\n"       \
  "\n"                                                                                                 \
  "Args:\n"
// Has no trailing blank line. Each user adds "\n" itself before its "Raises:" section.
#define TAVREL_LAN_INIT_ARGS                                                                            \
  "    limit_wrist_singular: Limit the motion near the wrist singularity.\n"                            \
  "    zero_ft_sensor: Whether to zero the force/torque sensors, see ZeroFTSensor.\n"
// Starts with "\n" so the Note block is set apart from the last Raises entry it follows. The
// Stop/StopWithIdx cancellation it describes works only because those bindings release the
// interpreter lock.
#define TAVREL_LAN_INIT_NOTES                                                                             \
  "\n"                                                                                                    \
  "Note:\n"                                                                                               \
  "    This function blocks until the initialization sequence is finished. Stop() or\n"                   \
  "    StopWithIdx() called from another thread ends it before its next step; it then\n"                  \
  "    raises std::runtime_error.\n"                                                                      \
  "\n"                                                                                                    \
  "Warning:\n"                                                                                            \
  "    Make sure no robot touches anything during the force/torque sensor zeroing.\n"
// Appended right after the last Raises entry of Start and StartWithIdx, so its leading "\n"
// supplies the blank line before "Note:".
#define TAVREL_LAN_START_NOTE                                                                 \
  "\n"                                                                                        \
  "Note:\n"                                                                                   \
  "    The follower follows the relative motion of the leader only while teleoperation is\n" \
  "    started and engaged.\n"
// Shared verbatim by Stop and StopWithIdx. The text names Init(), Start() and Stop(), not the
// WithIdx variants, even when attached to StopWithIdx.
#define TAVREL_LAN_STOP_NOTE                                                                        \
  "\n"                                                                                              \
  "Note:\n"                                                                                         \
  "    To control a robot individually, call Stop() first, and restart teleoperation with Init()\n" \
  "    and then Start(). This function blocks until the robots hold their pose. To pause\n"         \
  "    teleoperation without stopping it, lock all axes with SetAxisLockCmd(), which does not\n"    \
  "    block.\n"
// A complete Args/Raises block closed by TAVREL_DOC_NULL_SPACE_NOTE. Both null-space bindings
// therefore differ only in their one-line headline.
#define TAVREL_LAN_NULL_SPACE_TEXT                                                                    \
  "\n"                                                                                                \
  "Args:\n" TAVREL_LAN_IDX_ARG                                                                        \
  "    ref_joint_positions: Reference joint positions, one per joint of the robot. Unit: [rad].\n"   \
  "        Call only after Start().\n"                                                                \
  "\n"                                                                                                \
  "Raises:\n" TAVREL_LAN_IDX_RAISES                                                                   \
  "    std::invalid_argument: if any value is outside the joint limits, or the length does not\n"    \
  "        match the robot's joint count.\n"                                                          \
  "    std::logic_error: if the teleoperation control loop is not started.\n"                         \
  "    std::runtime_error: if the request cannot be delivered to the robot.\n" TAVREL_DOC_NULL_SPACE_NOTE
// Shared by the leader and follower max-wrench bindings. As with the null-space text, only the
// headline tells the two apart.
#define TAVREL_LAN_MAX_WRENCH_TEXT                                                                   \
  "\n"                                                                                               \
  "Args:\n" TAVREL_LAN_IDX_ARG                                                                       \
  "    max_wrench: Maximum contact wrench [fx, fy, fz, mx, my, mz]. Unit: [N]:[Nm]. The\n"          \
  "        controller keeps the contact wrench with the environment below it.\n"                     \
  "\n"                                                                                               \
  "Raises:\n"                                                                                        \
  "    std::invalid_argument: if any value is negative.\n" TAVREL_LAN_IDX_RAISES                     \
  "    std::logic_error: if teleoperation is not initialized.\n"
// Opens with "Raises:" because both stiffness docstrings end with their Args lines. Both overloads
// get identical Raises and Note text.
#define TAVREL_LAN_STIFF_NOTE                                                                         \
  "\n"                                                                                                \
  "Raises:\n"                                                                                         \
  "    std::invalid_argument: if any value is outside the valid range.\n"                            \
  "    std::logic_error: if teleoperation is not initialized.\n"                                      \
  "\n"                                                                                                \
  "Note:\n"                                                                                           \
  "    Lowering the follower's stiffness helps when it works on stiff workpieces. This function\n"   \
  "    blocks until the request is delivered.\n"

}  // namespace

// Registers the class and all its methods on module m in one pass. Pairs must match the
// constructor's first parameter type exactly, or the py::init template below would name a
// constructor that does not exist. pybind11/stl.h supplies the conversion from a Python list of
// 2-element sequences into that vector.
void ExposeTransparentCartesianTeleopLAN(py::module_& m) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // No holder type is given, so pybind11 uses its default std::unique_ptr holder. The Python
  // object owns the native instance and destroys it when collected.
  py::class_<TransparentCartesianTeleopLAN> cls(m, "TransparentCartesianTeleopLAN");

  // pybind11 converts default values to Python objects when def runs, so
  // network_interface_whitelist defaults to an empty list. The raw-string docstring begins with a
  // newline, matching the "\n" that opens the other docstrings. The constructor is bound without a
  // call guard.
  cls.def(py::init<const Pairs&, const std::vector<std::string>&>(), py::arg("robot_pairs_sn"),
          py::arg("network_interface_whitelist") = std::vector<std::string>{}, R"doc(
[Blocking] Create an instance of the control interface.

Args:
    robot_pairs_sn: Serial numbers of all robot pairs, each pair given as (leader, follower).
        The first robot of a pair is the "leader robot" moved by the operator, the second
        the "follower robot" that interacts with the workpiece. Accepted serial number
        formats: "Kappa 2-123456" and "Kappa2-123456".
    network_interface_whitelist: Limit the network interfaces on which the robots are
        searched, each given by its IPv4 address. Leave empty to use every interface.

Raises:
    std::invalid_argument: if a serial number is malformed or more robot pairs are given
        than allowed.
    std::runtime_error: if an error occurred during construction.
    std::logic_error: if the library version is incompatible with a connected robot, or a
        robot model is not supported.

Warning:
    This constructor blocks until every robot is connected.
)doc");

  // Bound straight to the member function, so pybind11's casters convert idx and the returned
  // leader/follower readings. No wrapper code runs.
  cls.def("digital_inputs", &TransparentCartesianTeleopLAN::digital_inputs, py::arg("idx"),
          "\n[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 inside the "
          "wrist connector) of the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    tuple: A pair of boolean arrays (leader, follower) indexed like the robots' digital\n"
          "        input ports. True: port high; false: port low.\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if idx exceeds total number of robot pairs.\n");

  // Same pattern as digital_inputs: a direct member binding whose result is converted by the stl
  // casters.
  cls.def("fault", &TransparentCartesianTeleopLAN::fault, py::arg("idx"),
          "\n[Non-blocking] Fault state of the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    tuple: Fault states of the first and the second robot of the pair. True: has fault.\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if idx exceeds total number of robot pairs.\n");

  // Takes no idx, and its docstring comes from the shared TAVREL_DOC_ANY_FAULT text rather than a
  // local macro.
  cls.def("any_fault", &TransparentCartesianTeleopLAN::any_fault, TAVREL_DOC_ANY_FAULT);

  // Per the docstring, a true result means Init() and Start() must be called again before
  // teleoperation resumes.
  cls.def("stopped", &TransparentCartesianTeleopLAN::stopped, py::arg("idx"),
          "\n[Non-blocking] Whether teleop process has stopped.\n"
          "\n"
          "A started control loop may stop because the user called Stop(), a robot became not\n"
          "operational, the control mode did not match, the connection between the computer and the\n"
          "control box was unstable, or for other reasons. After a stop, check the reason and call\n"
          "Init() and then Start() again.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "\n"
          "Returns:\n"
          "    bool: True: stopped; false: started.\n"
          "\n"
          "Raises:\n" TAVREL_LAN_IDX_RAISES);

  // Declaring idx as unsigned int means pybind11 rejects a negative Python int during argument
  // conversion with TypeError. The native method is never reached in that case.
  cls.def(
      "instances",
      [](const TransparentCartesianTeleopLAN& self, unsigned int idx) {
        // The lambda captures self and idx by reference. Those references are valid only while
        // this outer lambda is running, so the callable must be invoked before HandOutRobotPair
        // returns to it.
        return HandOutRobotPair("instances", [&] { return self.instances(idx); });
      },
      py::arg("idx"),
      "\n[Non-blocking] Pointers to the underlying mox::Robot instances of the robot pair.\n"
      "\n"
      "Args:\n" TAVREL_LAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    tuple: The robot objects (leader, follower).\n"
      "\n"
      "Raises:\n" TAVREL_LAN_IDX_RAISES);

  // pybind11 constructs the call guard only after all arguments are converted. Converting
  // ZeroFTSensor::Enable as a default at def time requires ZeroFTSensor to be registered before
  // this function runs; otherwise the def call itself fails.
  cls.def("Init", &TransparentCartesianTeleopLAN::Init, py::call_guard<py::gil_scoped_release>(),
          py::arg("limit_wrist_singular") = true,
          py::arg("zero_ft_sensor") = ZeroFTSensor::Enable,
          "\n[Blocking] Get all robots ready for teleoperation.\n"
          "\n" TAVREL_LAN_INIT_TEXT TAVREL_LAN_INIT_ARGS
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the initialization sequence failed.\n" TAVREL_LAN_INIT_NOTES);

  // Has no call guard, unlike Init and Stop, so a Python thread blocked in Init cannot reach Start
  // until the lock is released.
  cls.def("Start", &TransparentCartesianTeleopLAN::Start,
          "\n[Non-blocking] Start the teleoperation control loop for all robot pairs.\n"
          "\n"
          "Raises:\n"
          "    std::logic_error: if Init() has not been called yet.\n" TAVREL_LAN_START_NOTE);

  // Only self has to be converted before the lock is dropped. This lets another thread end an Init
  // blocked on the same instance.
  cls.def("Stop", &TransparentCartesianTeleopLAN::Stop, py::call_guard<py::gil_scoped_release>(),
          "\n[Blocking] Stop the teleoperation control loop and make all robots hold their pose.\n"
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the robots could not be stopped.\n" TAVREL_LAN_STOP_NOTE);

  // Uses the shared HomeAll text and no call guard.
  cls.def("HomeAll", &TransparentCartesianTeleopLAN::HomeAll, TAVREL_DOC_HOME_ALL);

  // idx is the only required argument. InitWithIdx(0) uses limit_wrist_singular=True and
  // ZeroFTSensor.Enable for pair 0.
  cls.def("InitWithIdx", &TransparentCartesianTeleopLAN::InitWithIdx, py::call_guard<py::gil_scoped_release>(),
          py::arg("idx"),
          py::arg("limit_wrist_singular") = true, py::arg("zero_ft_sensor") = ZeroFTSensor::Enable,
          "\n[Blocking] Get connected robot in specified pair ready for teleoperation.\n"
          "\n" TAVREL_LAN_INIT_TEXT TAVREL_LAN_IDX_ARG TAVREL_LAN_INIT_ARGS
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the initialization sequence failed.\n" TAVREL_LAN_IDX_RAISES
              TAVREL_LAN_INIT_NOTES);

  // Per its docstring, this accepts a pair prepared by either Init() or InitWithIdx().
  cls.def("StartWithIdx", &TransparentCartesianTeleopLAN::StartWithIdx, py::arg("idx"),
          "\n[Non-blocking] Start the teleoperation control loop for the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "\n"
          "Raises:\n" TAVREL_LAN_IDX_RAISES
          "    std::logic_error: if Init() or InitWithIdx() has not been called yet.\n" TAVREL_LAN_START_NOTE);

  // Releases the lock like Stop. Its idx is converted before the release, so a bad type fails in
  // Python without reaching the native call.
  cls.def("StopWithIdx", &TransparentCartesianTeleopLAN::StopWithIdx, py::call_guard<py::gil_scoped_release>(),
          py::arg("idx"),
          "\n[Blocking] Stop the teleoperation control loop and make robot hold their pose for specified robot "
          "pair.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "\n"
          "Raises:\n"
          "    std::runtime_error: if the robots could not be stopped.\n" TAVREL_LAN_IDX_RAISES
              TAVREL_LAN_STOP_NOTE);

  // Both arguments are required, so a bare Engage(idx) is rejected by pybind11's overload
  // resolution.
  cls.def("Engage", &TransparentCartesianTeleopLAN::Engage, py::arg("idx"), py::arg("engaged"),
          "\n[Non-blocking] Engage/disengage the leader and follower robot.\n"
          "\n"
          "While disengaged, the operator can reposition the leader and the follower stays still.\n"
          "Once engaged again, the follower mimics only the relative motion of the leader.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "    engaged: True to engage, false to disengage.\n"
          "\n"
          "Raises:\n" TAVREL_LAN_IDX_RAISES
          "    std::logic_error: if the teleoperation control loop is not started.\n"
          "\n"
          "Note:\n"
          "    Robot pairs start disengaged.\n");

  // in_world defaults to True, so SetRepulsiveForce(0, [0, 0, 5]) applies 5 N along the World z
  // axis. Passing in_world=False uses the TCP frame instead.
  cls.def("SetRepulsiveForce", &TransparentCartesianTeleopLAN::SetRepulsiveForce, py::arg("idx"),
          py::arg("repulsive_force"), py::arg("in_world") = true,
          "\n[Non-blocking] Set the repulsive force in World or Tcp frame of the follower robot.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "    repulsive_force: Virtual force [fx, fy, fz] applied to the follower. Unit: [N].\n"
          "    in_world: True: the force is expressed in the World frame; false: in the TCP frame.\n"
          "\n"
          "Raises:\n" TAVREL_LAN_IDX_RAISES
          "\n"
          "Note:\n"
          "    The force acts only on unlocked axes and is ignored while the manipulability is poor.\n"
          "\n"
          "Warning:\n"
          "    Large or discontinuous forces can make the robot report errors.\n");

  // The default 1.0 means a call with only idx restores full transparency rather than leaving the
  // factor unchanged.
  cls.def("SetWrenchFeedbackScalingFactor", &TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor,
          py::arg("idx"), py::arg("factor") = 1.0,
          "\n[Non-blocking] Set the wrench feedback scaling factor.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "    factor: Scale of the wrench fed back from the follower to the leader. 0: no feedback;\n"
          "        1: full transparency; above 1: amplified. Valid range: [0, kMaxWrenchFeedbackScale].\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if [factor] is outside the valid range.\n"
          "\n"
          "Warning:\n"
          "    Use factors above 1 only with very soft objects; 1 is recommended.\n");

  // Pairs with GetAxisLockState. A caller reads the current locks, edits the returned object, and
  // passes it back here as cmd for the change to take effect.
  cls.def("SetAxisLockCmd", &TransparentCartesianTeleopLAN::SetAxisLockCmd, py::arg("idx"), py::arg("cmd"),
          "\n[Non-blocking] Set the leader robot axis locking command.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "    cmd: Locks the leader's motion along the chosen axes in the chosen reference frame.\n"
          "\n"
          "Raises:\n" TAVREL_LAN_IDX_RAISES);

  // The lambda's return type is deduced as a plain value, so pybind11 receives a temporary
  // TeleopStatus and moves it into a new Python object. TeleopStatus must be registered with
  // pybind11 for this to convert.
  cls.def(
      "GetTeleopStatus",
      [](const TransparentCartesianTeleopLAN& self, unsigned int idx) { return self.GetTeleopStatus(idx); },
      py::arg("idx"),
      "\n[Non-blocking] Query why teleoperation is restricted, paused, or stopped, and what the operator should "
      "do next.\n"
      "\n"
      "Covers joint limits, singularities, high joint velocity, robot fault and control-mode\n"
      "mismatch on both robots. status.primary is the issue to show first; status.issues lists\n"
      "every active condition.\n"
      "\n"
      "Args:\n" TAVREL_LAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    TeleopStatus: Snapshot of the pair's teleoperation health.\n"
      "\n"
      "Raises:\n" TAVREL_LAN_IDX_RAISES);

  // Return type deduction in a lambda drops any reference. Even if GetAxisLockState returned a
  // reference, Python would get an independent AxisLock, which is what makes the docstring's
  // "copy" hold. self is non-const here, unlike the GetTeleopStatus lambda.
  cls.def(
      "GetAxisLockState",
      [](TransparentCartesianTeleopLAN& self, unsigned int idx) { return self.GetAxisLockState(idx); },
      py::arg("idx"),
      "\n[Non-blocking] Get the leader robot axis locking status.\n"
      "\n"
      "Args:\n" TAVREL_LAN_IDX_ARG
      "\n"
      "Returns:\n"
      "    AxisLock: A copy of the leader's current axis locks; changing it changes no lock until\n"
      "        it is passed to SetAxisLockCmd().\n"
      "\n"
      "Raises:\n" TAVREL_LAN_IDX_RAISES);

  // ref_joint_positions passes through the stl casters. Length and joint-limit checks happen in
  // the native method, which raises the errors listed in the shared text.
  cls.def("SetLeaderNullSpacePosture", &TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture, py::arg("idx"),
          py::arg("ref_joint_positions"),
          "\n[Blocking] Set reference joint positions used in the robot's null-space posture control module for "
          "the specified leader robot.\n" TAVREL_LAN_NULL_SPACE_TEXT);

  // Same shape as the leader binding, with the same argument names and shared text.
  cls.def("SetFollowerNullSpacePosture", &TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture,
          py::arg("idx"), py::arg("ref_joint_positions"),
          "\n[Blocking] Set reference joint positions used in the robot's null-space posture control module for "
          "the specified follower robot.\n" TAVREL_LAN_NULL_SPACE_TEXT);

  // Per the shared text, a negative component is rejected. A wrench of [20, 20, 20, 5, 5, 5] is a
  // valid input.
  cls.def("SetFollowerMaxContactWrench", &TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench,
          py::arg("idx"), py::arg("max_wrench"),
          "\n[Non-blocking] Set maximum contact wrench for the follower robot of specified robot pair.\n"
          TAVREL_LAN_MAX_WRENCH_TEXT);

  // The leader counterpart takes the same arguments and raises the same errors.
  cls.def("SetLeaderMaxContactWrench", &TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench,
          py::arg("idx"), py::arg("max_wrench"),
          "\n[Non-blocking] Set maximum contact wrench for the leader robot of specified robot pair.\n"
          TAVREL_LAN_MAX_WRENCH_TEXT);

  // overload_cast picks the scalar overload out of two same-named native methods. Both are
  // registered under one Python name, so pybind11 tries them in registration order.
  // SetFollowerCartStiff(0, 0.5) lands here.
  cls.def("SetFollowerCartStiff",
          py::overload_cast<unsigned int, double>(&TransparentCartesianTeleopLAN::SetFollowerCartStiff),
          py::arg("idx"), py::arg("stiff_scale"),
          "\n[Blocking] Set stiffness of the Cartesian motion controller of the follower robot in specified "
          "robot pair.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "    stiff_scale: Ratio of the default Cartesian stiffness. Valid range: [0, 1].\n"
          TAVREL_LAN_STIFF_NOTE);

  // A 6-element sequence fails the double conversion above and matches this std::array overload. A
  // 5-element list fails both, and pybind11 raises TypeError. The keyword names differ
  // (stiff_scale versus K_x), so keyword calls select an overload by name.
  cls.def("SetFollowerCartStiff",
          py::overload_cast<unsigned int, const std::array<double, 6>&>(
              &TransparentCartesianTeleopLAN::SetFollowerCartStiff),
          py::arg("idx"), py::arg("K_x"),
          "\n[Blocking] Set stiffness of the follower robot's Cartesian motion controller.\n"
          "\n"
          "Args:\n" TAVREL_LAN_IDX_ARG
          "    K_x: Cartesian stiffness [kx, ky, kz, kRx, kRy, kRz]. Unit: [N/m]:[Nm/rad]. Valid range:\n"
          "        [0, RobotInfo::K_x_nom].\n" TAVREL_LAN_STIFF_NOTE);

  // 30u becomes the Python int 30 as the default timeout. This call takes no idx, and its
  // docstring says it returns one (leader, follower) result per pair.
  cls.def("ClearFault", &TransparentCartesianTeleopLAN::ClearFault, py::arg("timeout_sec") = 30u,
          "\n[Blocking] Try to clear minor or critical fault of the robot without a power cycle.\n"
          TAVREL_DOC_CLEAR_FAULT_ARGS
          "\n"
          "Returns:\n"
          "    list: One (leader, follower) tuple per robot pair; true for each robot whose fault was\n"
          "        cleared or which had none.\n"
          TAVREL_DOC_CLEAR_FAULT_TAIL);

  // The instance parameter is unnamed and unused, so every object prints the same fixed string
  // whatever its robots or state.
  cls.def("__repr__", [](const TransparentCartesianTeleopLAN&) {
    // pybind11 converts the returned std::string to a Python str.
    return std::string("<tavrel::qov::TransparentCartesianTeleopLAN>");
  });
}

}  // namespace python
}  // namespace tavrel
