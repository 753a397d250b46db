// JointTeleopLAN: joint-space bilateral teleoperation of leader/follower
// pairs on the local network. Usual order: Init, SyncPose for every pair,
// Start, Activate.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include <tavrel/qov/data.h>
#include <tavrel/qov/joint_teleop_lan.h>

#include "doc_texts.h"
#include "expose.h"
#include "expose_lan_robots.h"
#include "robot_handout.h"

namespace tavrel {
namespace python {

using qov::JointTeleopLAN;

namespace {

// Per-pair counterpart of the DeviceTeleopLAN Args line. Here idx selects a (leader, follower)
// pair, not a single robot.
#define TAVREL_JOINT_IDX_ARG                                                         \
  "    idx: Index of the robot pair to operate on, the same as the index of the\n" \
  "        constructor parameter [robot_pairs_sn].\n"
// Used by the methods whose only documented failure is an index past the last pair.
#define TAVREL_JOINT_IDX_RAISES "    std::invalid_argument: if idx exceeds total number of robot pairs.\n"

}  // namespace

// Binds JointTeleopLAN. Except for the repr and instances, every method is bound straight to the
// native member. Conversion of lists, tuples and pairs relies on stl.h.
void ExposeJointTeleopLAN(py::module_& m) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Default unique holder: each Python object owns its native controller.
  py::class_<JointTeleopLAN> cls(m, "JointTeleopLAN");

  // stl.h converts a Python list of two-element tuples or lists of str into the vector of pairs.
  // For example, [("A", "B")] describes one pair with A as the first robot.
  cls.def(py::init<const Pairs&, const std::vector<std::string>&>(), py::arg("robot_pairs_sn"),
          py::arg("network_interface_whitelist") = std::vector<std::string>{},
          "\n[Blocking] Create an instance of the control interface.\n"
          "\n"
          "More than one robot pair can be driven at the same time.\n"
          "\n"
          "Args:\n"
          "    robot_pairs_sn: Serial numbers of all robot pairs, each a bilaterally teleoperated\n"
          "        (leader, follower) pair; two pairs, for example, for a dual-arm setup. Accepted\n"
          "        serial number formats: \"Kappa 2-123456\" and \"Kappa2-123456\".\n"
          TAVREL_DOC_LAN_CONSTRUCTOR_TAIL);

  // Takes no arguments, unlike the device class. Its docstring lists no fault-clearing step.
  cls.def("Init", &JointTeleopLAN::Init,
          "\n[Blocking] Get all robots ready for teleoperation.\n"
          "\n"
          "In sequence: a) enable the robots, b) zero the force/torque sensors.\n"
          "\n" TAVREL_DOC_LAN_INIT_TAIL);

  // The empty-vector default selects the mode in which the first robot stays put and the second
  // follows its joints.
  cls.def("SyncPose", &JointTeleopLAN::SyncPose, py::arg("idx"),
          py::arg("sync_positions") = std::vector<double>{},
          "\n[Blocking] Sync pose of the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "    sync_positions: Joint positions both robots of the pair move to, one per joint. Unit:\n"
          "        [rad]. If empty, the first robot of the pair stays where it is and the second moves\n"
          "        to the first robot's joint positions.\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if idx exceeds total number of robot pairs, or the size of\n"
          "        [sync_positions] does not match the robot's DoF.\n"
          "    std::logic_error: if Init() has not been called yet.\n"
          "\n"
          "Note:\n"
          "    This function blocks until the sync is finished.\n");

  // No arguments: the control loop drives the synced pairs itself, and no command records are
  // passed in.
  cls.def("Start", &JointTeleopLAN::Start, R"doc(
[Blocking] Start the teleoperation control loop.

Raises:
    std::runtime_error: if the control loop cannot be started.
    std::logic_error: if Init() has not been called yet, or a robot pair has not been synced
        with SyncPose().

Note:
    This function blocks until the control loop runs; the caller may need to block further
    afterwards. No participant moves until both sides are started.
)doc");

  // Same Stop registration as DeviceTeleopLAN.
  ExposeStopAndHold(cls);

  // Uses the shared HomeAll text from doc_texts.h.
  cls.def("HomeAll", &JointTeleopLAN::HomeAll, TAVREL_DOC_HOME_ALL);

  // Activation is per pair, so other pairs keep their own state.
  cls.def("Activate", &JointTeleopLAN::Activate, py::arg("idx"), py::arg("activated"),
          "\n[Non-blocking] Activate/deactivate teleoperation for the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "    activated: True: the pair moves; false: it holds.\n"
          "\n"
          "Raises:\n" TAVREL_JOINT_IDX_RAISES
          "\n"
          "Note:\n"
          "    Robot pairs start deactivated.\n");

  // The unit is degrees, while the joint positions elsewhere in this class are in radians.
  cls.def("SetSoftLimit", &JointTeleopLAN::SetSoftLimit, py::arg("idx"), py::arg("zone_degrees"),
          "\n[Non-blocking] Set the size of soft limit zone on both sides of all joints for the specified robot "
          "pair.\n"
          "\n"
          "Inside the zone a repulsive force keeps the joint from reaching its limit.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "    zone_degrees: Size of the zone on both sides of every joint. Unit: [degree]. 0\n"
          "        disables the soft limit.\n"
          "\n"
          "Raises:\n" TAVREL_JOINT_IDX_RAISES
          "\n"
          "Note:\n"
          "    There is no soft limit by default.\n");

  // The damping default comes from the native constant and is converted to a Python float when the
  // method is registered.
  cls.def("SetJointImpedance", &JointTeleopLAN::SetJointImpedance, py::arg("idx"), py::arg("K_q_ratio"),
          py::arg("Z_q") = qov::kDefaultJointDampingRatio,
          "\n[Blocking] Set joint impedance properties for the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "    K_q_ratio: Ratio of the nominal joint stiffness (actual K_q = K_q_ratio x K_q_nom).\n"
          "        Valid range: [0.0, 1.0].\n"
          "    Z_q: Joint damping ratio. Valid range: [0.3, 0.8]. The default is the nominal safe\n"
          "        value.\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if idx exceeds total number of robot pairs, a value is outside\n"
          "        its valid range, or a size does not match the robot's DoF.\n"
          "    std::logic_error: if the teleoperation control loop is not started.\n"
          "    std::runtime_error: if the request cannot be delivered to the robots.\n"
          "\n"
          "Note:\n"
          "    This function blocks until the request is delivered, and cannot be called before\n"
          "    Start().\n"
          "\n"
          "Warning:\n"
          "    A non-nominal [Z_q] may cause performance and stability issues.\n");

  // stl.h converts the per-joint (enabled, inertia) Python tuples into the native parameter type.
  cls.def("SetInertiaShaping", &JointTeleopLAN::SetInertiaShaping, py::arg("idx"),
          py::arg("shaped_joint_inertia"),
          "\n[Non-blocking] Set joint inertia shaping for the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "    shaped_joint_inertia: One (enabled, shaped inertia) pair per joint: whether inertia\n"
          "        shaping is enabled for the joint, and the shaped inertia (above 0). Unit: [kg.m^2].\n"
          "\n"
          "Raises:\n"
          "    std::invalid_argument: if idx exceeds total number of robot pairs, a value is outside\n"
          "        the valid range, or the size does not match the robot's DoF.\n"
          "\n"
          "Note:\n"
          "    Joint-space inertia shaping uses sensor data to boost the operator's input, so that a\n"
          "    joint feels lighter or heavier than it is.\n"
          "\n"
          "Warning:\n"
          "    Stability is not guaranteed with untuned values.\n");

  // One value for the pair, because both robots of a pair have the same joint count.
  cls.def("DoF", &JointTeleopLAN::DoF, py::arg("idx"),
          "\nJoint-space degrees of freedom of both robots in the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "\n"
          "Raises:\n" TAVREL_JOINT_IDX_RAISES);

  // The native pair of bools reaches Python as a two-element tuple, leader first.
  cls.def("fault", &JointTeleopLAN::fault, py::arg("idx"),
          "\n[Non-blocking] Fault state of the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "\n"
          "Returns:\n"
          "    tuple: Fault states of the first and the second robot of the pair. True: has fault.\n"
          "\n"
          "Raises:\n" TAVREL_JOINT_IDX_RAISES);

  // This class reports each pair as a (leader, follower) tuple, whereas DeviceTeleopLAN reports
  // one bool per robot.
  ExposeFaultQueries(cls, TAVREL_DOC_CLEAR_FAULT(
                              "    list: One (leader, follower) tuple per robot pair, in the order of robot_pairs_sn; "
                              "true\n"
                              "        for each robot whose fault was cleared or which had none, false otherwise.\n"));

  // The pair of port arrays comes back as a tuple of two lists.
  cls.def("digital_inputs", &JointTeleopLAN::digital_inputs, py::arg("idx"),
          "\n[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 inside the "
          "wrist connector) of the specified robot pair.\n"
          "\n"
          "Args:\n" TAVREL_JOINT_IDX_ARG
          "\n"
          "Returns:\n"
          "    tuple: A pair of boolean arrays (leader, follower) indexed like each robot's digital\n"
          "        input ports. True: port high; false: port low.\n"
          "\n"
          "Raises:\n" TAVREL_JOINT_IDX_RAISES);

  // Wrapped like DeviceTeleopLAN.instance, but returns both robots of the pair.
  cls.def(
      "instances",
      [](const JointTeleopLAN& self, unsigned int idx) {
        // Captures self and idx by reference, so the callback is valid only during this call.
        return HandOutRobotPair("instances", [&] { return self.instances(idx); });
      },
      py::arg("idx"),
      "\n[Non-blocking] Pointers to the underlying mox::Robot instances of the robot pair.\n"
      "\n"
      "Args:\n" TAVREL_JOINT_IDX_ARG
      "\n"
      "Returns:\n"
      "    tuple: The robot objects (leader, follower).\n");

  // Same fixed-text repr as the other bound classes.
  cls.def("__repr__", [](const JointTeleopLAN&) { return std::string("<tavrel::qov::JointTeleopLAN>"); });
}

}  // namespace python
}  // namespace tavrel
