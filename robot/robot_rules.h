// Pure rules of the robot client: serial numbers, model table, operational
// status, standstill, limits and the argument checks of the commands. Kept
// apart from the link so each rule can be tested on its own.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tavrel/mox/data.h>

namespace tavrel {
namespace mox {
namespace robot_rules {

// Rows of the robot-model table.
enum RobotModel : int {
  UNKNOWN = 0,
  KAPPA1 = 1,
  KAPPA2 = 2,
  KAPPA3 = 3,
  KAPPA4 = 4,
  KAPPA5 = 5,
  KAPPA6 = 6,
  KAPPA7 = 7,
  KAPPA8 = 8,
  VELMORA = 9,
  DORVAN1 = 10,
  DORVAN2 = 11,
};

extern const std::array<std::string, 12> kModelNames;

// Smallest value a "greater than 0" limit may take.
constexpr double kPositiveFloor = 2.220446049250313e-16;
// Motor speed (rad/s) at or below which a joint counts as standing still.
constexpr double kStandstillVelocity = 0.017;
constexpr size_t kDigitalOutputPorts = 18;
constexpr size_t kMaxCommandTextLength = 10000;

struct SerialNumber {
  std::string cleaned;     // spaces removed, "_" read as "-"
  std::string model_text;  // text before the first "-"
  RobotModel model = UNKNOWN;
};

// Checks the serial number and finds the model row. Throws
// std::invalid_argument for a bad format (not exactly one separator, or a
// side holding anything but letters and digits) and std::logic_error for an
// unsupported model.
SerialNumber ParseSerialNumber(const std::string& serial_number);

// Whether the library can drive a model row (it has the model's nominal
// stiffness): a recognised row such as Dorvan2 may still be one it cannot.
bool ModelIsSupported(RobotModel model);

// Data-service version text: the part after the first ":" must read "v1.4".
bool DataServiceVersionMatches(const std::string& version_text);

// Fills K_x_nom and K_q_nom of a model row and checks that the robot's joint
// counts and limits fit it. Throws std::logic_error.
void CompleteRobotInfo(RobotModel model, RobotInfo& info);

Mode ModeFromRaw(uint32_t raw_mode);
// Safety input 7 is set while the emergency stop is engaged, 5 while the
// enabling button is pressed.
constexpr unsigned int kSafetyInputEstop = 7;
constexpr unsigned int kSafetyInputEnablingButton = 5;
OperationalStatus MapOperationalStatus(int system_state, int safety_board_state,
                                       bool estop_engaged);
bool IsOperational(OperationalStatus status);
bool IsFaultSystemState(int system_state);
// Every motor velocity within the standstill threshold; empty counts as stopped.
bool AtStandstill(const std::vector<double>& motor_velocity);

// Joint targets of automatic recovery: joints outside their limits go back
// 0.18 rad inside. Throws std::runtime_error unless q holds DoF values.
std::vector<double> RecoveryTargets(const std::vector<double>& q, const RobotInfo& info,
                                    const std::string& tag);

// 18 port levels: -1 keeps a port as it is, else 1 or 0.
std::vector<int> DigitalOutputLevels(const std::map<unsigned int, bool>& outputs,
                                     const std::string& tag);

// ---- argument checks; each throws std::invalid_argument with tag + text ----
void CheckStreamJointTorque(const RobotInfo& info, const std::vector<double>& torques,
                            double friction_comp_scale, const std::string& tag);
void CheckStreamJointPosition(const RobotInfo& info, const std::vector<double>& positions,
                              const std::vector<double>& velocities,
                              const std::vector<double>& accelerations, const std::string& tag);
void CheckSendJointPosition(const RobotInfo& info, const std::vector<double>& positions,
                            const std::vector<double>& velocities,
                            const std::vector<double>& max_vel, const std::vector<double>& max_acc,
                            const std::string& tag);
void CheckCartesianTarget(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
                          const std::array<double, 6>& velocity, const std::string& tag);
void CheckCartesianLimits(double max_linear_vel, double max_angular_vel, double max_linear_acc,
                          double max_angular_acc, const std::string& tag);
void CheckMultiCartesian(const RobotInfo& info, const std::vector<NrtCartesianCmd>& cart_cmds,
                         const std::vector<std::vector<double>>& joint_pos,
                         const std::string& tag);
void CheckFinite(const std::array<double, 6>& values, const char* name, const std::string& tag);

void CheckCartesianImpedance(const RobotInfo& info, const std::array<double, 6>& K_x,
                             const std::array<double, 6>& Z_x, const std::string& tag);
// Returns the damping actually sent (DoF copies of 0.7 when Z_q is empty).
std::vector<double> CheckJointImpedance(const RobotInfo& info, const std::vector<double>& K_q,
                                        const std::vector<double>& Z_q, const std::string& tag);
void CheckMaxContactWrench(const std::array<double, 6>& max_wrench, const std::string& tag);
void CheckNullSpacePosture(const RobotInfo& info, const std::vector<double>& ref_positions,
                           const std::string& tag);
void CheckNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                              double ref_positions_tracking, const std::string& tag);
void CheckJointInertiaScale(const RobotInfo& info, const std::vector<double>& inertia_scales,
                            const std::string& tag);
void CheckMaxContactTorque(const RobotInfo& info, const std::vector<double>& max_torques,
                           const std::string& tag);
void CheckForceControlAxis(const std::array<double, 3>& max_linear_vel, const std::string& tag);
// Returns "WORLD" or "TCP".
std::string CheckForceControlFrame(CoordType root_coord, const std::array<double, 7>& pose,
                                   const std::string& tag);

// Seconds as a stream writes them ("120", "0.5").
std::string FormatSeconds(double seconds);

// Inside [low, high]; NaN and infinities are never inside.
inline bool InRange(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace robot_rules
}  // namespace mox
}  // namespace tavrel
