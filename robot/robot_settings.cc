// Motion and force control settings: one checked operation request each.
#include <stdexcept>

#include "robot/robot_impl.h"

namespace tavrel {
namespace mox {

namespace {

// Builds the prefix of every error text, for example "[tavrel::mox::Robot::SetVelocityScale]".
std::string Tag(const char* operation) {
  return std::string("[tavrel::mox::Robot::") + operation + "]";
}

// Narrows each double to float in order, because command payloads carry floats. Values keep only
// float precision, roughly seven digits.
template <typename Container>
std::vector<float> ToFloats(const Container& values) {
  return std::vector<float>(values.begin(), values.end());
}

// Modes in which the Cartesian settings below are accepted, passed to RequireMode.
const std::initializer_list<Mode> kCartesianModes = {
    Mode::RT_CARTESIAN_MOTION_FORCE, Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_SUPER_PRIMITIVE};
// Modes in which the joint impedance, inertia scale and contact torque settings are accepted.
const std::initializer_list<Mode> kJointImpedanceModes = {Mode::RT_JOINT_IMPEDANCE,
                                                          Mode::NRT_JOINT_IMPEDANCE};

// Throws std::logic_error tagged with the operation when the robot is in any mode other than IDLE.
void RequireIdle(const Robot::Impl& impl, const std::string& tag) {
  if (!impl.InMode({Mode::IDLE})) throw std::logic_error(tag + " Robot is not in IDLE mode");
}

}  // namespace

void Robot::SetCartesianImpedance(const std::array<double, 6>& K_x,
                                  const std::array<double, 6>& Z_x) {
  const std::string tag = Tag("SetCartesianImpedance");
  // Every setter follows the same order: mode check, then argument checks, and only then the
  // request.
  pimpl_->RequireMode(tag, kCartesianModes);
  robot_rules::CheckCartesianImpedance(pimpl_->robot_info, K_x, Z_x, tag);
  // The payload is 12 floats: the six stiffness values followed by the six damping values.
  std::vector<float> floats = ToFloats(K_x);
  floats.insert(floats.end(), Z_x.begin(), Z_x.end());
  pimpl_->Call(70, tag, {}, {}, floats);
}

void Robot::SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q) {
  const std::string tag = Tag("SetJointImpedance");
  pimpl_->RequireMode(tag, kJointImpedanceModes);
  // The damping comes from the check, not from Z_q itself. With Z_q empty and 7 DoF it is seven
  // copies of 0.7, so the payload is 14 floats whose last seven are 0.7.
  const std::vector<double> damping =
      robot_rules::CheckJointImpedance(pimpl_->robot_info, K_q, Z_q, tag);
  std::vector<float> floats = ToFloats(K_q);
  floats.insert(floats.end(), damping.begin(), damping.end());
  pimpl_->Call(71, tag, {}, {}, floats);
}

void Robot::SetMaxContactWrench(const std::array<double, 6>& max_wrench) {
  const std::string tag = Tag("SetMaxContactWrench");
  pimpl_->RequireMode(tag, kCartesianModes);
  robot_rules::CheckMaxContactWrench(max_wrench, tag);
  pimpl_->Call(72, tag, {}, {}, ToFloats(max_wrench));
}

void Robot::SetNullSpacePosture(const std::vector<double>& ref_positions) {
  const std::string tag = Tag("SetNullSpacePosture");
  pimpl_->RequireMode(tag, kCartesianModes);
  robot_rules::CheckNullSpacePosture(pimpl_->robot_info, ref_positions, tag);
  pimpl_->Call(73, tag, {}, {}, ToFloats(ref_positions));
}

void Robot::SetNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                                   double ref_positions_tracking) {
  const std::string tag = Tag("SetNullSpaceObjectives");
  pimpl_->RequireMode(tag, kCartesianModes);
  robot_rules::CheckNullSpaceObjectives(linear_manipulability, angular_manipulability,
                                        ref_positions_tracking, tag);
  pimpl_->Call(74, tag, {}, {},
               {static_cast<float>(linear_manipulability), static_cast<float>(angular_manipulability),
                static_cast<float>(ref_positions_tracking)});
}

void Robot::SetJointInertiaScale(const std::vector<double>& inertia_scales) {
  const std::string tag = Tag("SetJointInertiaScale");
  pimpl_->RequireMode(tag, kJointImpedanceModes);
  robot_rules::CheckJointInertiaScale(pimpl_->robot_info, inertia_scales, tag);
  pimpl_->Call(75, tag, {}, {}, ToFloats(inertia_scales));
}

void Robot::SetMaxContactTorque(const std::vector<double>& max_torques) {
  const std::string tag = Tag("SetMaxContactTorque");
  pimpl_->RequireMode(tag, kJointImpedanceModes);
  robot_rules::CheckMaxContactTorque(pimpl_->robot_info, max_torques, tag);
  pimpl_->Call(76, tag, {}, {}, ToFloats(max_torques));
}

void Robot::SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                                const std::array<double, 3>& max_linear_vel) {
  const std::string tag = Tag("SetForceControlAxis");
  pimpl_->RequireMode(tag, kCartesianModes);
  robot_rules::CheckForceControlAxis(max_linear_vel, tag);
  std::vector<int> flags;
  // Each axis becomes 1 or 0, so {true, false, false, false, false, true} gives {1, 0, 0, 0, 0,
  // 1}. The flags go in the integer slot and the three speeds in the float slot.
  for (bool axis : enabled_axes) flags.push_back(axis ? 1 : 0);
  pimpl_->Call(80, tag, {}, flags, ToFloats(max_linear_vel));
}

void Robot::SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& pose) {
  const std::string tag = Tag("SetForceControlFrame");
  pimpl_->RequireMode(tag, kCartesianModes);
  // The frame name returned by the check, "WORLD" or "TCP", travels as a string beside the seven
  // pose floats.
  const std::string frame = robot_rules::CheckForceControlFrame(root_coord, pose, tag);
  pimpl_->Call(81, tag, {}, {}, ToFloats(pose), {frame});
}

void Robot::SetPassiveForceControl(bool is_enabled) {
  const std::string tag = Tag("SetPassiveForceControl");
  // Accepted only in IDLE; the flag is sent as 1 or 0.
  RequireIdle(*pimpl_, tag);
  pimpl_->Call(82, tag, {}, {is_enabled ? 1 : 0});
}

void Robot::SetVelocityScale(unsigned int velocity_scale) {
  const std::string tag = Tag("SetVelocityScale");
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION, Mode::NRT_PRIMITIVE_EXECUTION});
  // The parameter is unsigned, so only the upper bound needs a check: 0 to 100 pass and 101
  // throws. After this check the cast to int cannot overflow.
  if (velocity_scale > 100) {
    throw std::invalid_argument(tag + " Input parameter [velocity_scale] cannot exceed 100%");
  }
  pimpl_->Call(20, tag, {}, {static_cast<int>(velocity_scale)});
}

void Robot::SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs) {
  const std::string tag = Tag("SetDigitalOutputs");
  // There is no mode check here. DigitalOutputLevels builds and checks the 18 levels (-1 keep, 1
  // set, 0 clear) before any request is sent.
  pimpl_->Call(8, tag, {}, robot_rules::DigitalOutputLevels(digital_outputs, tag));
}

void Robot::LockExternalAxes(bool toggle) {
  const std::string tag = Tag("LockExternalAxes");
  // Accepted only in IDLE.
  RequireIdle(*pimpl_, tag);
  pimpl_->Call(13, tag, {}, {toggle ? 1 : 0});
}

void Robot::SyncWithPositioner(bool sync) {
  // Sent in any mode with no argument check; the flag goes as 1 or 0.
  pimpl_->Call(14, Tag("SyncWithPositioner"), {}, {sync ? 1 : 0});
}

}  // namespace mox
}  // namespace tavrel
