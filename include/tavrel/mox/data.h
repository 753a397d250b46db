// Robot records, enumerations and name tables shared by the robot link and
// the robot client. Header-only (inline variables), so the robot link can use
// the records without linking the robot client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zel {

// Control-mode numbering of the robot link: the values of tavrel::mox::Mode
// plus the automatic recovery mode.
enum class ExtCtrlMode : uint32_t {
  UNKNOWN = 0,
  IDLE = 1,
  RT_JOINT_TORQUE = 2,
  RT_JOINT_IMPEDANCE = 3,
  NRT_JOINT_IMPEDANCE = 4,
  RT_JOINT_POSITION = 5,
  NRT_JOINT_POSITION = 6,
  NRT_PLAN_EXECUTION = 7,
  NRT_PRIMITIVE_EXECUTION = 8,
  RT_CARTESIAN_MOTION_FORCE = 9,
  NRT_CARTESIAN_MOTION_FORCE = 10,
  NRT_SUPER_PRIMITIVE = 11,
  AUTO_RECOVERY = 12,
};

// The controller's system state (unsigned 16-bit in the basic stream).
enum class SystemState : uint16_t {
  UNKNOWN = 0,
  INIT = 1,
  STOPPED_MANUAL = 2,
  STOPPED_AUTO = 3,
  STOPPED_EXTERNAL_AUTO = 4,
  WORKING_EXTERNAL_AUTO = 5,
  WORKING_MANUAL_EXECUTE = 6,
  WORKING_AUTO_EXECUTE = 7,
  REWIND_EXTERNAL_AUTO = 8,
  REWIND_MANUAL = 9,
  REWIND_AUTO = 10,
  FREEDRIVE_MANUAL = 11,
  FREEDRIVE_AUTO = 12,
  FAULT_MANUAL = 13,
  FAULT_AUTO = 14,
  FAULT_EXTERNAL_AUTO = 15,
  RECOVERY_MANUAL = 16,
  RECOVERY_AUTO = 17,
  RECOVERY_EXTERNAL_AUTO = 18,
};

// The safety board's state (signed 16-bit in the basic stream).
enum class SafetyBoardState : int16_t {
  UNKNOWN = -1,
  STARTUP = 0,
  SYNC = 8,
  RECOVERY = 9,
  REDUCED = 10,
  NORMAL = 12,
  TRANSITION = 14,
  RELEASE_BRAKE = 24,
  CAT_0_STOP = 40,
  CAT_1_STOP = 72,
  CAT_2_STOP = 136,
};

}  // namespace zel

namespace tavrel {
namespace mox {

// Control modes, values as sent to the robot. Names beginning with RT take
// the streaming commands; NRT ones take non-real-time requests.
enum class Mode : int32_t {
  UNKNOWN = 0,
  IDLE = 1,
  RT_JOINT_TORQUE = 2,
  RT_JOINT_IMPEDANCE = 3,
  NRT_JOINT_IMPEDANCE = 4,
  RT_JOINT_POSITION = 5,
  NRT_JOINT_POSITION = 6,
  NRT_PLAN_EXECUTION = 7,
  NRT_PRIMITIVE_EXECUTION = 8,
  RT_CARTESIAN_MOTION_FORCE = 9,
  NRT_CARTESIAN_MOTION_FORCE = 10,
  NRT_SUPER_PRIMITIVE = 11,
};

// Frame selector for force control, sent as "WORLD" or "TCP".
enum class CoordType : int32_t { WORLD = 0, TCP = 1 };

enum class OperationalStatus : int32_t {
  UNKNOWN = 0,
  READY = 1,
  BOOTING = 2,
  ESTOP_NOT_RELEASED = 3,
  NOT_ENABLED = 4,
  RELEASING_BRAKES = 5,
  MINOR_FAULT = 6,
  CRITICAL_FAULT = 7,
  IN_REDUCED_STATE = 8,
  IN_RECOVERY_STATE = 9,
  IN_MANUAL_MODE = 10,
  IN_AUTO_MODE = 11,
};

// Description of the connected robot. Joint-space lists have DoF elements.
struct RobotInfo {
  std::string serial_number;           // cleaned form: no spaces, "_" read as "-"
  std::string server_text;             // first text of the robot-information reply, unchanged
  std::string model_name;
  uint64_t DoF_e = 0;                  // external axes
  uint64_t DoF_m = 0;                  // arm joints
  uint64_t DoF = 0;                    // DoF_e + DoF_m
  std::array<double, 6> K_x_nom{};     // nominal Cartesian stiffness
  std::vector<double> K_q_nom;         // nominal joint stiffness
  std::vector<double> joint_pos_lower;
  std::vector<double> joint_pos_upper;
  std::vector<double> joint_vel_max;
  std::vector<double> joint_torque_max;
  bool has_ft_sensor = false;
};

// Controller time of a state sample.
struct ServerTime {
  int32_t sec = 0;
  uint32_t nanosec = 0;
};

// One sample of the measured robot state. Poses: x, y, z, qw, qx, qy, qz;
// wrenches: force then moment.
struct RobotStates {
  ServerTime timestamp;
  std::vector<double> link_position;
  std::vector<double> motor_position;
  std::vector<double> link_velocity;
  std::vector<double> motor_velocity;
  std::vector<double> torque;
  std::vector<double> torque_dot;
  std::vector<double> torque_ext;
  std::vector<double> torque_interact;
  std::vector<double> temperature;
  std::array<double, 7> tcp_pose{};
  std::array<double, 6> tcp_velocity{};
  std::array<double, 7> flange_pose{};
  std::array<double, 6> ft_sensor_raw{};
  std::array<double, 6> ext_wrench_in_tcp{};
  std::array<double, 6> ext_wrench_in_world{};
  std::array<double, 6> ext_wrench_in_tcp_raw{};
  std::array<double, 6> ext_wrench_in_world_raw{};
};

// Values the controller is currently commanding.
struct RobotActions {
  std::vector<double> position_des;
  std::vector<double> velocity_des;
  std::vector<double> torque_des;
  std::array<double, 7> tcp_pose_des{};
  std::array<double, 6> tcp_velocity_des{};
  std::array<double, 6> wrench_des_in_ctrl_frame{};
};

// Joint-space target of a primitive parameter.
struct JPos {
  std::array<double, 7> q_m{};
  std::array<double, 6> q_e{};
};

// Cartesian target of a primitive parameter.
struct Coord {
  std::array<double, 3> position{};
  std::array<double, 3> orientation{};
  std::array<std::string, 2> ref_frame;
  std::array<double, 7> ref_q_m{};
  std::array<double, 6> ref_q_e{};
};

// Information on the running plan, stored as the robot reports it.
struct PlanInfo {
  std::array<std::string, 6> plan_text;
  double plan_value = 0.0;
  bool plan_flag = false;
};

// Tool description relative to the flange.
struct ToolParams {
  double mass = 0.0;
  std::array<double, 3> CoM{};
  std::array<double, 6> inertia{};       // Ixx, Iyy, Izz, Ixy, Ixz, Iyz
  std::array<double, 7> tcp_location{};
};

// One entry of the robot's event log; timestamp is this computer's clock at reception.
struct RobotEvent {
  int level = 0;  // 1 info, 2 warning, 3 error, 4 critical
  int id = 0;
  std::string description;
  std::string consequences;
  std::string probable_causes;
  std::string recommended_actions;
  std::chrono::system_clock::time_point timestamp{};
};

struct GripperStates {
  double width = 0.0;
  double force = 0.0;
  bool is_moving = false;
};

struct GripperLimits {
  std::string name;
  double min_width = 0.0;
  double max_width = 0.0;
  double min_vel = 0.0;
  double max_vel = 0.0;
  double min_force = 0.0;
  double max_force = 0.0;
};

// One waypoint of a multi-waypoint Cartesian command.
struct NrtCartesianCmd {
  std::array<double, 7> pose{};
  std::array<double, 6> wrench{};
  std::array<double, 6> velocity{};
  double max_linear_vel = 0.0;
  double max_angular_vel = 0.0;
  double max_linear_acc = 0.0;
  double max_angular_acc = 0.0;
};

// Value of one device parameter, alternatives in this order.
using DeviceParamValue =
    std::variant<int, double, std::string, std::vector<double>, std::vector<std::string>>;
using DeviceParams = std::map<std::string, DeviceParamValue>;

// Fixed notation, precision 3 (left on the stream), no line feed after the brace.
inline std::ostream& operator<<(std::ostream& os, const GripperStates& s) {
  os << std::fixed << std::setprecision(3);
  os << "{\n";
  os << "\"width\": " << s.width << ", \n";
  os << "\"force\": " << s.force << ", \n";
  os << "\"is_moving\": " << s.is_moving << "\n";
  os << "}";
  return os;
}

// ---- Name tables ----

inline const std::array<std::string, 12> OperationalStatusStr = {
    "Unknown status",       "Ready",          "System booting",   "E-Stop not released",
    "Not enabled",          "Releasing brakes", "Minor fault occurred", "Critical fault occurred",
    "In reduced state",     "In recovery state", "In Manual mode",   "In regular Auto mode"};

inline const std::array<std::string, 12> ModeStr = {
    "UNKNOWN",          "IDLE",
    "RT_JOINT_TORQUE",  "RT_JOINT_IMPEDANCE",
    "NRT_JOINT_IMPEDANCE", "RT_JOINT_POSITION",
    "NRT_JOINT_POSITION", "NRT_PLAN_EXECUTION",
    "NRT_PRIMITIVE_EXECUTION", "RT_CARTESIAN_MOTION_FORCE",
    "NRT_CARTESIAN_MOTION_FORCE", "NRT_SUPER_PRIMITIVE"};

// Version of this client that the robot server must report, and the data
// service version required after the first ":" of its version text.
inline const std::string kClientVersion = "v1.9.3";
inline const std::string kRequiredDataServiceVersion = "v1.4";

inline const std::array<std::string, 13> ExtCtrlModeStr = {
    "UNKNOWN",          "IDLE",
    "RT_JOINT_TORQUE",  "RT_JOINT_IMPEDANCE",
    "NRT_JOINT_IMPEDANCE", "RT_JOINT_POSITION",
    "NRT_JOINT_POSITION", "NRT_PLAN_EXECUTION",
    "NRT_PRIMITIVE_EXECUTION", "RT_CARTESIAN_MOTION_FORCE",
    "NRT_CARTESIAN_MOTION_FORCE", "NRT_SUPER_PRIMITIVE",
    "AUTO_RECOVERY"};

inline const std::unordered_map<zel::SystemState, std::string> SystemStateStr = {
    {zel::SystemState::UNKNOWN, "UNKNOWN"},
    {zel::SystemState::INIT, "INIT"},
    {zel::SystemState::STOPPED_MANUAL, "STOPPED_MANUAL"},
    {zel::SystemState::STOPPED_AUTO, "STOPPED_AUTO"},
    {zel::SystemState::STOPPED_EXTERNAL_AUTO, "STOPPED_EXTERNAL_AUTO"},
    {zel::SystemState::WORKING_EXTERNAL_AUTO, "WORKING_EXTERNAL_AUTO"},
    {zel::SystemState::WORKING_MANUAL_EXECUTE, "WORKING_MANUAL_EXECUTE"},
    {zel::SystemState::WORKING_AUTO_EXECUTE, "WORKING_AUTO_EXECUTE"},
    {zel::SystemState::REWIND_EXTERNAL_AUTO, "REWIND_EXTERNAL_AUTO"},
    {zel::SystemState::REWIND_MANUAL, "REWIND_MANUAL"},
    {zel::SystemState::REWIND_AUTO, "REWIND_AUTO"},
    {zel::SystemState::FREEDRIVE_MANUAL, "FREEDRIVE_MANUAL"},
    {zel::SystemState::FREEDRIVE_AUTO, "FREEDRIVE_AUTO"},
    {zel::SystemState::FAULT_MANUAL, "FAULT_MANUAL"},
    {zel::SystemState::FAULT_AUTO, "FAULT_AUTO"},
    {zel::SystemState::FAULT_EXTERNAL_AUTO, "FAULT_EXTERNAL_AUTO"},
    {zel::SystemState::RECOVERY_MANUAL, "RECOVERY_MANUAL"},
    {zel::SystemState::RECOVERY_AUTO, "RECOVERY_AUTO"},
    {zel::SystemState::RECOVERY_EXTERNAL_AUTO, "RECOVERY_EXTERNAL_AUTO"}};

inline const std::map<zel::SafetyBoardState, std::string> SafetyBoardStateStr = {
    {zel::SafetyBoardState::UNKNOWN, "UNKNOWN"},
    {zel::SafetyBoardState::STARTUP, "STARTUP"},
    {zel::SafetyBoardState::SYNC, "SYNC"},
    {zel::SafetyBoardState::RECOVERY, "RECOVERY"},
    {zel::SafetyBoardState::REDUCED, "REDUCED"},
    {zel::SafetyBoardState::NORMAL, "NORMAL"},
    {zel::SafetyBoardState::TRANSITION, "TRANSITION"},
    {zel::SafetyBoardState::RELEASE_BRAKE, "RELEASE_BRAKE"},
    {zel::SafetyBoardState::CAT_0_STOP, "CAT_0_STOP"},
    {zel::SafetyBoardState::CAT_1_STOP, "CAT_1_STOP"},
    {zel::SafetyBoardState::CAT_2_STOP, "CAT_2_STOP"}};

// Nominal arm-joint stiffness per model family.
inline const std::vector<double> kNominalJointStiffnessKappa1to5 = {6000, 6000, 4200, 4200,
                                                                   1500, 1500, 1500};
inline const std::vector<double> kNominalJointStiffnessKappa6to8 = {12000, 12000, 10000, 10000,
                                                                   5000,  5000,  5000};
inline const std::vector<double> kNominalJointStiffnessVelmora = {6000, 6000, 6000};
inline const std::vector<double> kNominalJointStiffnessDorvan1 = kNominalJointStiffnessKappa1to5;

}  // namespace mox
}  // namespace tavrel
