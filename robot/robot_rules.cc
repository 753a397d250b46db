/*
 * Checks and mappings for the robot wrapper. It parses serial numbers into a model, fills a
 * robot's nominal stiffness tables and validates the joint limits it reported, maps raw
 * safety-board and system states to an operational status, and computes automatic recovery
 * targets. The Check functions test command arguments against the RobotInfo that CompleteRobotInfo
 * filled, and throw std::invalid_argument through Invalid with the caller's tag in front of the
 * text. Several checks index the per-joint limit tables by DoF, which relies on CompleteRobotInfo
 * having confirmed their sizes first.
 */
#include "robot/robot_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace tavrel {
namespace mox {
namespace robot_rules {

// The row index equals the RobotModel value, since ParseSerialNumber casts the row it matches; row
// 0 is never matched.
const std::array<std::string, 12> kModelNames = {
    "Unknown", "Kappa1", "Kappa2", "Kappa3",  "Kappa4",  "Kappa5",
    "Kappa6",  "Kappa7", "Kappa8", "Velmora", "Dorvan1", "Dorvan2"};

namespace {

const std::string kTag = "[tavrel::mox::Robot]";

// Plain ASCII ranges, so unlike std::isalnum the result does not depend on the locale or on
// whether char is signed.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty range, where begin equals end, counts as all alphanumeric.
bool AllAlnum(const std::string& text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (!IsAsciiAlnum(text[i])) return false;
  }
  return true;
}

// Every argument check ends here, so all of them throw the same exception type with the tag in
// front.
[[noreturn]] void Invalid(const std::string& tag, const std::string& text) {
  throw std::invalid_argument(tag + text);
}

// Compares against the DoF the robot reported; the message names the vector but gives neither
// size.
void CheckSize(size_t size, uint64_t dof, const char* name, const std::string& tag) {
  if (size != dof) {
    Invalid(tag, std::string(" Size of input vector [") + name + "] does not match robot DoF");
  }
}

// Every command value travels as a 32-bit float: a finite double beyond the
// float range would arrive as an infinity, so it counts as non-finite here.
constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

// Works on any container of values that convert to double; any value outside plus or minus
// kFloatMax fails, and that includes the infinities.
template <typename Container>
bool AllFinite(const Container& values) {
  for (double v : values) {
    if (!InRange(v, -kFloatMax, kFloatMax)) return false;
  }
  return true;
}

template <typename Container>
void CheckFiniteValues(const Container& values, const char* name, const std::string& tag) {
  if (!AllFinite(values)) {
    Invalid(tag, std::string(" Input parameter [") + name + "] contains non-finite value");
  }
}

// Accepts values from kPositiveFloor up to the float maximum, so a limit too large for a float is
// rejected just like a non-positive one.
bool Positive(double value) { return InRange(value, kPositiveFloor, kFloatMax); }

}  // namespace

// Exactly one separator, either '_' or '-', must appear anywhere in the text.
SerialNumber ParseSerialNumber(const std::string& serial_number) {
  size_t underscores = 0;
  size_t dashes = 0;
  for (char c : serial_number) {
    if (c == '_') ++underscores;
    if (c == '-') ++dashes;
  }
  const std::string format_error =
      kTag + " Format of the provided robot serial number [" + serial_number + "] is invalid";
  // For example, "Kappa5-A1" and "Kappa5_A1" pass this count, but "Kappa5A1" and "Kappa5-A-1" do
  // not.
  if (underscores + dashes != 1) throw std::invalid_argument(format_error);

  // Spaces are dropped and '_' becomes '-', so "Kappa5 _A1" is cleaned to "Kappa5-A1".
  SerialNumber result;
  for (char c : serial_number) {
    if (c == ' ') continue;
    result.cleaned.push_back(c == '_' ? '-' : c);
  }
  // The serial becomes DDS topic names and a file name on the controller:
  // letters and digits only on each side, and a robot number after the separator.
  const size_t sep = result.cleaned.find('-');
  // An empty model part, as in "-A1", passes AllAlnum and then fails the name lookup below as an
  // unsupported model. An empty robot number, as in "Kappa5-", fails here.
  if (!AllAlnum(result.cleaned, 0, sep) || sep + 1 >= result.cleaned.size() ||
      !AllAlnum(result.cleaned, sep + 1, result.cleaned.size())) {
    throw std::invalid_argument(format_error);
  }

  result.model_text = result.cleaned.substr(0, sep);
  // Names must match exactly, case included; a well-formed serial whose model is not listed throws
  // std::logic_error rather than std::invalid_argument.
  for (size_t row = 1; row < kModelNames.size(); ++row) {
    if (kModelNames[row] == result.model_text) {
      result.model = static_cast<RobotModel>(row);
      return result;
    }
  }
  throw std::logic_error(kTag + " Robot model [" + result.model_text + "] is not supported");
}

// A model can be parsed from its serial and still be refused here if its value lies outside KAPPA1
// to DORVAN1.
bool ModelIsSupported(RobotModel model) { return model >= KAPPA1 && model <= DORVAN1; }

// Only the text after the first colon is compared, e.g. "name:1.2" compares "1.2"; text without a
// colon is compared whole.
bool DataServiceVersionMatches(const std::string& version_text) {
  const size_t colon = version_text.find(':');
  const std::string version =
      colon == std::string::npos ? version_text : version_text.substr(colon + 1);
  return version == kRequiredDataServiceVersion;
}

// Each model family gets six fixed Cartesian stiffness bounds. The joint stiffness table is the
// model's arm table, preceded by one infinite entry per external axis for every model except
// DORVAN1.
void CompleteRobotInfo(RobotModel model, RobotInfo& info) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double>* arm = nullptr;
  bool external_axes_first = true;
  switch (model) {
    case KAPPA1: case KAPPA2: case KAPPA3: case KAPPA4: case KAPPA5:
      info.K_x_nom = {10000, 10000, 10000, 1500, 1500, 1500};
      arm = &kNominalJointStiffnessKappa1to5;
      break;
    case KAPPA6: case KAPPA7: case KAPPA8:
      info.K_x_nom = {20000, 20000, 20000, 3000, 3000, 3000};
      arm = &kNominalJointStiffnessKappa6to8;
      break;
    case VELMORA:
      // The rotational entries are 0, so CheckCartesianImpedance lets a Velmora take only 0
      // rotational stiffness.
      info.K_x_nom = {15000, 15000, 15000, 0, 0, 0};
      arm = &kNominalJointStiffnessVelmora;
      break;
    case DORVAN1:
      info.K_x_nom = {10000, 10000, 10000, 1500, 1500, 1500};
      arm = &kNominalJointStiffnessDorvan1;
      external_axes_first = false;
      break;
    default:
      throw std::logic_error(kTag + " Unsupported robot model");
  }
  // Cleared first so that a repeated call does not stack a second table onto the first.
  info.K_q_nom.clear();
  // With DoF_e 1 and a seven-entry arm table, the result has eight entries and the first is
  // infinite. For DORVAN1 nothing is prepended, so its arm table alone must hold DoF entries.
  if (external_axes_first) info.K_q_nom.assign(info.DoF_e, inf);
  info.K_q_nom.insert(info.K_q_nom.end(), arm->begin(), arm->end());

  // Every per-joint table is read with one entry per joint: a robot whose
  // reported counts disagree with its model's tables is refused here.
  if (info.DoF_e + info.DoF_m != info.DoF || info.K_q_nom.size() != info.DoF ||
      info.joint_pos_lower.size() != info.DoF || info.joint_pos_upper.size() != info.DoF ||
      info.joint_vel_max.size() != info.DoF || info.joint_torque_max.size() != info.DoF) {
    // With DoF_e 1 and DoF_m 7, DoF must be 8 and each table must hold eight entries; any mismatch
    // throws std::logic_error showing the three counts.
    throw std::logic_error(kTag + " Joint counts reported by the robot [DoF_e = " +
                           std::to_string(info.DoF_e) + ", DoF_m = " + std::to_string(info.DoF_m) +
                           ", DoF = " + std::to_string(info.DoF) + "] do not fit robot model [" +
                           kModelNames[model] + "]");
  }

  // A position limit of 0 is a real limit; what cannot be used is a
  // non-finite limit, a lower limit above the upper one, or a velocity or
  // torque limit that is not positive.
  for (size_t i = 0; i < info.DoF; ++i) {
    const double lower = info.joint_pos_lower[i];
    const double upper = info.joint_pos_upper[i];
    // A lower limit equal to the upper one is allowed.
    const bool valid = std::isfinite(lower) && std::isfinite(upper) && lower <= upper &&
                       Positive(info.joint_vel_max[i]) && Positive(info.joint_torque_max[i]);
    if (!valid) {
      throw std::logic_error(kTag +
                             " One or more robot joint limits received from server are invalid");
    }
  }
}

std::string FormatSeconds(double seconds) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << seconds;
  return os.str();
}

// Values 0 through 12 are cast unchanged; anything above becomes Mode::UNKNOWN.
Mode ModeFromRaw(uint32_t raw_mode) {
  return raw_mode <= 12 ? static_cast<Mode>(raw_mode) : Mode::UNKNOWN;
}

OperationalStatus MapOperationalStatus(int system_state, int safety_board_state,
                                       bool estop_engaged) {
  // The safety board state is decided first. Only 12 and 136 pass on to the system state, and any
  // unlisted board state gives UNKNOWN whatever the system state is.
  switch (safety_board_state) {
    case 0:
      return OperationalStatus::BOOTING;
    case 9:
      return OperationalStatus::IN_RECOVERY_STATE;
    case 10:
      return OperationalStatus::IN_REDUCED_STATE;
    case 24:
      return OperationalStatus::RELEASING_BRAKES;
    case 40:
      return OperationalStatus::CRITICAL_FAULT;
    case 72:
      return estop_engaged ? OperationalStatus::ESTOP_NOT_RELEASED
                           : OperationalStatus::NOT_ENABLED;
    case 12:
    case 136:
      break;
    default:
      return OperationalStatus::UNKNOWN;
  }
  switch (system_state) {
    case 4: case 5:
      return OperationalStatus::READY;
    case 2: case 6: case 9: case 11:
      return OperationalStatus::IN_MANUAL_MODE;
    case 3: case 7: case 10: case 12:
      return OperationalStatus::IN_AUTO_MODE;
    // The same range that IsFaultSystemState tests, so a MINOR_FAULT status and a fault system
    // state agree whenever the board state passes through.
    case 13: case 14: case 15:
      return OperationalStatus::MINOR_FAULT;
    default:
      return OperationalStatus::UNKNOWN;
  }
}

// The reduced state counts as operational, so SwitchMode accepts it along with READY.
bool IsOperational(OperationalStatus status) {
  return status == OperationalStatus::READY || status == OperationalStatus::IN_REDUCED_STATE;
}

// System states 13 to 15 inclusive.
bool IsFaultSystemState(int system_state) {
  return system_state >= 13 && system_state <= 15;
}

// The negated test makes a NaN velocity count as moving; an empty vector counts as standstill.
bool AtStandstill(const std::vector<double>& motor_velocity) {
  for (double v : motor_velocity) {
    if (!(std::fabs(v) <= kStandstillVelocity)) return false;
  }
  return true;
}

// A joint beyond a limit gets a target 0.18 inside that limit, and a joint within its limits keeps
// its position. For example, upper 2.0 with q 2.05 gives 1.82, and lower -2.0 with q -2.1 gives
// -1.82.
std::vector<double> RecoveryTargets(const std::vector<double>& q, const RobotInfo& info,
                                    const std::string& tag) {
  // Throws std::runtime_error rather than invalid_argument, since these values come from the
  // robot's states and not from the caller.
  if (q.size() != info.DoF || info.joint_pos_lower.size() != info.DoF ||
      info.joint_pos_upper.size() != info.DoF) {
    throw std::runtime_error(tag + " Robot states do not hold one position per joint");
  }
  std::vector<double> targets(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (!std::isfinite(q[i])) {
      throw std::runtime_error(tag + " Robot states hold a non-finite joint position");
    }
    if (info.joint_pos_upper[i] < q[i]) {
      targets[i] = info.joint_pos_upper[i] - 0.18;
    } else if (q[i] < info.joint_pos_lower[i]) {
      targets[i] = info.joint_pos_lower[i] + 0.18;
    } else {
      targets[i] = q[i];
    }
  }
  return targets;
}

std::vector<int> DigitalOutputLevels(const std::map<unsigned int, bool>& outputs,
                                     const std::string& tag) {
  // Every port starts at -1, and only ports in the map get 1 or 0; {2: true} with four ports gives
  // [-1, -1, 1, -1].
  std::vector<int> levels(kDigitalOutputPorts, -1);
  for (const auto& [port, level] : outputs) {
    if (port >= kDigitalOutputPorts) {
      Invalid(tag, " Input map contains port index outside the valid range");
    }
    levels[port] = level ? 1 : 0;
  }
  return levels;
}

void CheckStreamJointTorque(const RobotInfo& info, const std::vector<double>& torques,
                            double friction_comp_scale, const std::string& tag) {
  // Size is checked before finiteness, so a short vector reports its size even if it also holds an
  // infinity.
  CheckSize(torques.size(), info.DoF, "torques", tag);
  CheckFiniteValues(torques, "torques", tag);
  if (!InRange(friction_comp_scale, 0.0, 100.0)) {
    Invalid(tag, " Input parameter [friction_comp_scale] is outside the valid range");
  }
}

void CheckStreamJointPosition(const RobotInfo& info, const std::vector<double>& positions,
                              const std::vector<double>& velocities,
                              const std::vector<double>& accelerations, const std::string& tag) {
  CheckSize(positions.size(), info.DoF, "positions", tag);
  CheckSize(velocities.size(), info.DoF, "velocities", tag);
  CheckSize(accelerations.size(), info.DoF, "accelerations", tag);
  CheckFiniteValues(positions, "positions", tag);
  CheckFiniteValues(velocities, "velocities", tag);
  CheckFiniteValues(accelerations, "accelerations", tag);
}

void CheckSendJointPosition(const RobotInfo& info, const std::vector<double>& positions,
                            const std::vector<double>& velocities,
                            const std::vector<double>& max_vel, const std::vector<double>& max_acc,
                            const std::string& tag) {
  CheckSize(positions.size(), info.DoF, "positions", tag);
  CheckSize(velocities.size(), info.DoF, "velocities", tag);
  CheckSize(max_vel.size(), info.DoF, "max_vel", tag);
  CheckSize(max_acc.size(), info.DoF, "max_acc", tag);
  // Both limit vectors must be positive before positions and velocities are looked at; the message
  // names both vectors whichever one failed.
  for (const auto* limits : {&max_vel, &max_acc}) {
    for (double v : *limits) {
      if (!Positive(v)) Invalid(tag, " Input parameters [max_vel] and [max_acc] must be greater than 0");
    }
  }
  CheckFiniteValues(positions, "positions", tag);
  CheckFiniteValues(velocities, "velocities", tag);
}

void CheckFinite(const std::array<double, 6>& values, const char* name, const std::string& tag) {
  CheckFiniteValues(values, name, tag);
}

void CheckCartesianTarget(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
                          const std::array<double, 6>& velocity, const std::string& tag) {
  CheckFiniteValues(pose, "pose", tag);
  CheckFiniteValues(wrench, "wrench", tag);
  CheckFiniteValues(velocity, "velocity", tag);
}

void CheckCartesianLimits(double max_linear_vel, double max_angular_vel, double max_linear_acc,
                          double max_angular_acc, const std::string& tag) {
  if (!Positive(max_linear_vel) || !Positive(max_angular_vel) || !Positive(max_linear_acc) ||
      !Positive(max_angular_acc)) {
    Invalid(tag,
            " Input parameters [max_linear_vel, max_angular_vel, max_linear_acc, "
            "max_angular_acc] must be greater than 0");
  }
}

// Check order: both lists non-empty, then equal lengths, then DoF entries per joint vector, then
// each command's limits and values, and the joint values last.
void CheckMultiCartesian(const RobotInfo& info, const std::vector<NrtCartesianCmd>& cart_cmds,
                         const std::vector<std::vector<double>>& joint_pos,
                         const std::string& tag) {
  if (cart_cmds.empty()) Invalid(tag, " Input parameter [cart_cmds] cannot be empty");
  if (joint_pos.empty()) Invalid(tag, " Input parameter [joint_pos] cannot be empty");
  if (cart_cmds.size() != joint_pos.size()) {
    Invalid(tag, " [cart_cmds] and [joint_pos] must contain the same number of waypoints");
  }
  for (const auto& q : joint_pos) {
    if (q.size() != info.DoF) {
      Invalid(tag, " Each joint position vector in [joint_pos] must contain " +
                       std::to_string(info.DoF) + " elements");
    }
  }
  for (const auto& cmd : cart_cmds) {
    CheckCartesianLimits(cmd.max_linear_vel, cmd.max_angular_vel, cmd.max_linear_acc,
                         cmd.max_angular_acc, tag);
    // Any non-finite pose, wrench or velocity value is reported under the name cart_cmds, without
    // the waypoint index.
    CheckFiniteValues(cmd.pose, "cart_cmds", tag);
    CheckFiniteValues(cmd.wrench, "cart_cmds", tag);
    CheckFiniteValues(cmd.velocity, "cart_cmds", tag);
  }
  for (const auto& q : joint_pos) CheckFiniteValues(q, "joint_pos", tag);
}

void CheckCartesianImpedance(const RobotInfo& info, const std::array<double, 6>& K_x,
                             const std::array<double, 6>& Z_x, const std::string& tag) {
  for (size_t i = 0; i < 6; ++i) {
    // The bound for each axis is the model's K_x_nom from CompleteRobotInfo; the damping ratio Z_x
    // must lie between 0.3 and 0.8.
    if (!InRange(K_x[i], 0.0, info.K_x_nom[i])) {
      Invalid(tag, " Input parameter [K_x] contains value outside the valid range");
    }
    if (!InRange(Z_x[i], 0.3, 0.8)) {
      Invalid(tag, " Input parameter [Z_x] contains value outside the valid range");
    }
  }
}

std::vector<double> CheckJointImpedance(const RobotInfo& info, const std::vector<double>& K_q,
                                        const std::vector<double>& Z_q, const std::string& tag) {
  // An empty Z_q means 0.7 for every joint; the checked or defaulted damping is returned for the
  // caller to use.
  std::vector<double> damping = Z_q.empty() ? std::vector<double>(info.DoF, 0.7) : Z_q;
  CheckSize(K_q.size(), info.DoF, "K_q", tag);
  CheckSize(damping.size(), info.DoF, "Z_q", tag);
  for (size_t i = 0; i < info.DoF; ++i) {
    // An external axis has no nominal stiffness (infinite): the float range bounds it.
    const double nominal = i < info.K_q_nom.size() ? std::min(info.K_q_nom[i], kFloatMax) : 0.0;
    if (!InRange(K_q[i], 0.0, nominal)) {
      Invalid(tag, " Input parameter [K_q] contains value outside the valid range");
    }
    if (!InRange(damping[i], 0.3, 0.8)) {
      Invalid(tag, " Input parameter [Z_q] contains value outside the valid range");
    }
  }
  return damping;
}

void CheckMaxContactWrench(const std::array<double, 6>& max_wrench, const std::string& tag) {
  // A NaN is no negative value: each kind of bad value is named for what it is.
  for (double v : max_wrench) {
    if (!std::isfinite(v)) Invalid(tag, " Input parameter [max_wrench] contains a non-finite value");
  }
  for (double v : max_wrench) {
    if (v < 0.0) Invalid(tag, " Input parameter [max_wrench] contains negative value");
  }
  // Reached only with finite, non-negative values, so this pass catches finite values too large
  // for a float; {1, -2, NaN} fails in the first pass, not the second.
  for (double v : max_wrench) {
    if (v > kFloatMax) Invalid(tag, " Input parameter [max_wrench] contains value outside the valid range");
  }
}

void CheckNullSpacePosture(const RobotInfo& info, const std::vector<double>& ref_positions,
                           const std::string& tag) {
  CheckSize(ref_positions.size(), info.DoF, "ref_positions", tag);
  for (size_t i = 0; i < info.DoF; ++i) {
    // The bounds are each joint's own limits, which CompleteRobotInfo checked to be finite with
    // the lower one not above the upper one.
    if (!InRange(ref_positions[i], info.joint_pos_lower[i], info.joint_pos_upper[i])) {
      Invalid(tag, " Input parameter [ref_positions] contains value outside the valid range");
    }
  }
}

void CheckNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                              double ref_positions_tracking, const std::string& tag) {
  if (!InRange(linear_manipulability, 0.0, 1.0)) {
    Invalid(tag, " Input parameter [linear_manipulability] is outside the valid range");
  }
  if (!InRange(angular_manipulability, 0.0, 1.0)) {
    Invalid(tag, " Input parameter [angular_manipulability] is outside the valid range");
  }
  // Tracking has a floor of 0.1, while both manipulability weights may go down to 0.
  if (!InRange(ref_positions_tracking, 0.1, 1.0)) {
    Invalid(tag, " Input parameter [ref_positions_tracking] is outside the valid range");
  }
}

void CheckJointInertiaScale(const RobotInfo& info, const std::vector<double>& inertia_scales,
                            const std::string& tag) {
  CheckSize(inertia_scales.size(), info.DoF, "inertia_scales", tag);
  for (double v : inertia_scales) {
    if (!InRange(v, 0.75, 1.0)) {
      Invalid(tag, " Input parameter [inertia_scales] contains value outside the valid range");
    }
  }
}

void CheckMaxContactTorque(const RobotInfo& info, const std::vector<double>& max_torques,
                           const std::string& tag) {
  CheckSize(max_torques.size(), info.DoF, "max_torques", tag);
  for (size_t i = 0; i < info.DoF; ++i) {
    // Each joint's bound is its own joint_torque_max.
    if (!InRange(max_torques[i], 0.0, info.joint_torque_max[i])) {
      Invalid(tag, " Input parameter [max_torques] contains value outside the valid range");
    }
  }
}

void CheckForceControlAxis(const std::array<double, 3>& max_linear_vel, const std::string& tag) {
  for (double v : max_linear_vel) {
    // The same bounds apply to all three axes.
    if (!InRange(v, 0.005, 2.0)) {
      Invalid(tag, " Input parameter [max_linear_vel] contains value outside the valid range");
    }
  }
}

// Returns the frame as text, "WORLD" or "TCP"; any other CoordType throws before the pose is
// checked.
std::string CheckForceControlFrame(CoordType root_coord, const std::array<double, 7>& pose,
                                   const std::string& tag) {
  std::string frame;
  if (root_coord == CoordType::WORLD) {
    frame = "WORLD";
  } else if (root_coord == CoordType::TCP) {
    frame = "TCP";
  } else {
    Invalid(tag, " Input parameter [root_coord] is invalid");
  }
  CheckFiniteValues(pose, "pose", tag);
  return frame;
}

}  // namespace robot_rules
}  // namespace mox
}  // namespace tavrel
