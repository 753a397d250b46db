// Public teleoperation vocabulary: the records that callers pass to and get
// from the teleoperation classes, the enumerations with their name tables,
// the numeric constants and two small lookups.
//
// The name tables, the version text and the default vectors are
// namespace-scope constants: every translation unit that includes this header
// holds its own copy, so no unit depends on another unit's static
// initialisation order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel {
namespace qov {

// ---------------------------------------------------------------- constants

constexpr std::size_t kCartDoF = 6;     // length of velocity, acceleration, wrench, stiffness vectors
constexpr std::size_t kPoseSize = 7;    // x, y, z, qw, qx, qy, qz
constexpr std::size_t kIOPorts = 18;    // 16 on the control box, 2 in the wrist connector
constexpr double kMaxWrenchFeedbackScale = 3.0;  // valid feedback scale is [0, this]
constexpr std::size_t kMaxRobotPairsNum = 2;     // pairs one transparent teleoperation drives

// Version text of the teleoperation library; printed in the construction
// banners and carried in every WAN record for the peer's version check.
const std::string kVersion = "v1.6.3";

// Defaults of joint teleoperation: stiffness sent = nominal stiffness * ratio.
const std::vector<double> kDefaultJointStiffnessRatio(7, 0.02);
const std::vector<double> kDefaultJointDampingRatio(7, 0.7);

// ------------------------------------------------------------- enumerations

// Role of a participant in transparent Cartesian teleoperation. Unscoped so
// its values convert to unsigned int (the WAN code indexes and compares them).
enum Role : unsigned int {
  UNKNOWN = 0,              // unknown role
  LAN_TELEOP = 1,           // teleoperation on the local network
  WAN_TELEOP_LEADER = 2,    // the leader robot operated by a human, over WAN
  WAN_TELEOP_FOLLOWER = 3,  // the follower robot in the remote environment, over WAN
};
const std::array<std::string, 4> RoleTypeStr = {"UNKNOWN", "LAN_TELEOP", "WAN_TELEOP_LEADER",
                                                "WAN_TELEOP_FOLLOWER"};

// Reference frame of an axis lock; numbered differently from the robot
// client's frame selector of the same name. Unscoped like Role, so its values
// convert to unsigned int; declared in a namespace of its own and brought in
// by name only, because its UNKNOWN would clash with Role's at namespace
// scope. Written CoordType::TCP as before.
namespace coord_type {
enum CoordType : unsigned int {
  UNKNOWN = 0,
  TCP = 1,    // TCP frame of the local robot
  WORLD = 2,  // world frame of the local robot
};
}  // namespace coord_type
using coord_type::CoordType;
const std::array<std::string, 3> CoordTypeStr = {"UNKNOWN", "TCP", "WORLD"};

// Force-torque sensor calibration option of Init.
enum class ZeroFTSensor : int {
  Enable = 0,   // zero the force-torque sensors
  Disable = 1,  // skip the zeroing
};

enum class TeleopIssueCode : int {
  NONE = 0,
  JOINT_LIMIT = 1,
  SINGULARITY = 2,
  HIGH_JOINT_VELOCITY = 3,
  HIGH_LATENCY = 4,
  NETWORK_DISCONNECTED = 5,
  CLOCK_MISMATCH = 6,
  ROBOT_FAULT = 7,
  ROBOT_NOT_OPERATIONAL = 8,
  CONTROL_MODE_MISMATCH = 9,
};
const std::array<std::string, 10> TeleopIssueCodeStr = {
    "NONE",
    "JOINT_LIMIT",
    "SINGULARITY",
    "HIGH_JOINT_VELOCITY",
    "HIGH_LATENCY",
    "NETWORK_DISCONNECTED",
    "CLOCK_MISMATCH",
    "ROBOT_FAULT",
    "ROBOT_NOT_OPERATIONAL",
    "CONTROL_MODE_MISMATCH",
};

// How urgently to present an issue.
enum class TeleopIssueLevel : int {
  INFO = 0,     // advisory; motion is still possible
  WARNING = 1,  // motion is restricted
  ERROR = 2,    // teleoperation was disengaged or stopped, or the robot needs recovery
};
const std::array<std::string, 3> TeleopIssueLevelStr = {"INFO", "WARNING", "ERROR"};

// Which participant an issue belongs to.
enum class TeleopIssueSide : int {
  NONE = 0,
  LEADER = 1,    // the operator-side robot
  FOLLOWER = 2,  // the remote-environment robot
  NETWORK = 3,   // the link between the two sides
};
const std::array<std::string, 4> TeleopIssueSideStr = {"NONE", "LEADER", "FOLLOWER", "NETWORK"};

// ------------------------------------------------------------------ records

// Network configuration of a WAN pair joined peer-to-peer over TCP.
struct NetworkCfgStd {
  bool is_tcp_server = false;                     // this machine is the TCP server
  std::string public_ipv4_address;                // public IPv4 of the server machine (both sites)
  std::uint32_t listening_port = 0;               // port-forwarding port, 1 to 65535 (both sites)
  std::vector<std::string> lan_interface_whitelist;  // IPv4 addresses of robot-side interfaces
  std::vector<std::string> wan_interface_whitelist;  // OS interface names towards the peer
};

// Network configuration of a WAN pair that reaches the peer through routers.
struct NetworkCfgPro {
  std::string client_config_file;                    // path of client.conf
  std::vector<std::string> lan_interface_whitelist;  // as in NetworkCfgStd
};

// Cartesian target of one robot in device teleoperation, world frame.
// Shared between the application (write, zero) and the 1 ms task (read);
// touch the arrays of a shared record only through these operations.
struct MotionControlCmds {
  using Pose = std::array<double, kPoseSize>;
  using Twist = std::array<double, kCartDoF>;

  // One consistent copy of the three targets.
  struct Values {
    Pose pose{};
    Twist velocity{};
    Twist acceleration{};
  };

  Pose pose{};          // [x, y, z, qw, qx, qy, qz]; m and a unit quaternion
  Twist velocity{};     // linear m/s then angular rad/s
  Twist acceleration{}; // linear m/s^2 then angular rad/s^2; feed-forward

  MotionControlCmds() = default;
  MotionControlCmds(const MotionControlCmds&) = delete;
  MotionControlCmds& operator=(const MotionControlCmds&) = delete;

  // Copies the three arrays out under one hold of the lock.
  Values read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Values{pose, velocity, acceleration};
  }
  void read(Pose& out_pose, Twist& out_velocity, Twist& out_acceleration) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out_pose = pose;
    out_velocity = velocity;
    out_acceleration = acceleration;
  }
  // As read, for a real-time reader that must never wait for the writer:
  // copies only when the lock is free at once; false (nothing copied) while
  // a write holds it.
  bool try_read(Pose& out_pose, Twist& out_velocity, Twist& out_acceleration) const {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    out_pose = pose;
    out_velocity = velocity;
    out_acceleration = acceleration;
    return true;
  }

  // Copies the three targets in. A non-finite element is refused before
  // anything is copied: the task would stream it straight to the robot.
  void write(const Pose& in_pose, const Twist& in_velocity, const Twist& in_acceleration) {
    checkFinite(in_pose.data(), in_pose.size(), "in_pose");
    checkFinite(in_velocity.data(), in_velocity.size(), "in_velocity");
    checkFinite(in_acceleration.data(), in_acceleration.size(), "in_acceleration");
    std::lock_guard<std::mutex> lock(mutex_);
    pose = in_pose;
    velocity = in_velocity;
    acceleration = in_acceleration;
  }

  // Identity pose at the origin, zero velocity and acceleration.
  void zero() {
    std::lock_guard<std::mutex> lock(mutex_);
    pose = Pose{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    velocity.fill(0.0);
    acceleration.fill(0.0);
  }

 private:
  static void checkFinite(const double* values, std::size_t n, const char* name) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(values[i])) {
        throw std::invalid_argument(std::string("[tavrel::qov::MotionControlCmds::write] ") + name +
                                    " contains a non-finite value");
      }
    }
  }

  mutable std::mutex mutex_;  // serializes read, write and zero
};

// Which Cartesian axes of the leader are locked, and in which frame.
struct AxisLock {
  CoordType coord = CoordType::UNKNOWN;
  std::array<bool, 3> lock_trans_axis{};  // [X, Y, Z]; true locks the axis
  std::array<bool, 3> lock_ori_axis{};    // [Rx, Ry, Rz]
};

// One restriction or interruption the operator should understand.
struct TeleopIssue {
  TeleopIssueCode code = TeleopIssueCode::NONE;
  TeleopIssueLevel level = TeleopIssueLevel::INFO;
  TeleopIssueSide side = TeleopIssueSide::NONE;
  std::int32_t joint_index = 0;   // 1-based (A1 = 1); 0 when no single joint
  bool active = false;            // the condition holds now
  bool motion_locked = false;     // motion was frozen to keep it from getting worse
  bool forced_disengage = false;  // teleoperation was disengaged because of it
  double value = 0.0;             // latency ms, joint position rad or velocity rad/s
  double threshold = 0.0;         // limit compared with value, same unit
  std::string title;
  std::string description;
  std::string suggestion;
};

// Health snapshot of one robot pair.
struct TeleopStatus {
  bool initialized = false;
  bool started = false;
  bool engaged = false;
  bool stopped = true;
  bool fault = false;
  bool motion_restricted = false;
  double latency_ms = 0.0;            // WAN only; negative: clocks disagree
  double latency_threshold_ms = 0.0;  // WAN only
  TeleopIssue primary;                // code NONE when nothing is wrong
  std::vector<TeleopIssue> issues;    // every active issue
};

// ---------------------------------------------------------------- functions

// The frame whose name equals str byte for byte; UNKNOWN otherwise.
inline CoordType GetCoordType(const std::string& str) noexcept {
  for (std::size_t i = 0; i < CoordTypeStr.size(); ++i) {
    if (str == CoordTypeStr[i]) {
      return static_cast<CoordType>(i);
    }
  }
  return CoordType::UNKNOWN;
}

// Default presentation level of an issue code. Codes past the last one are
// presented as warnings.
inline TeleopIssueLevel GetTeleopIssueLevel(TeleopIssueCode code) noexcept {
  const int c = static_cast<int>(code);
  if (c == 0) {
    return TeleopIssueLevel::INFO;
  }
  if (c >= 4 && c <= 9) {
    return TeleopIssueLevel::ERROR;
  }
  return TeleopIssueLevel::WARNING;
}

}  // namespace qov
}  // namespace tavrel
