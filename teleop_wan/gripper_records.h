// Records of remote gripper control and the key expressions of a pair's
// gripper channels. Commands go from the leader's site to the follower's,
// states come back, and lifecycle requests travel as request and reply.
//
// Each record lists its fields in wire order for the record codec; a
// command is always 44 bytes and a states record 73.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include <tavrel/mox/data.h>

namespace tavrel {
namespace qov_client {

// Gripper command of the leader. Receivers keep any int32 value and judge
// unknown ones themselves.
enum class GripperCmdType : int32_t {
  MOVE = 0,   // fingers to a width with a velocity and a force limit
  GRASP = 1,  // grasp with a force
  STOP = 2,   // stop the fingers
};

// Lifecycle request of the leader.
enum class GripperRpcCmdType : int32_t {
  ENABLE_GRIPPER = 0,   // enable the named gripper on the follower robot
  DISABLE_GRIPPER = 1,  // disable the follower's enabled gripper
  INIT_GRIPPER = 2,     // start the initialisation of the enabled gripper
};

// Leader to follower on ".../cmd". Fields a type does not use are 0.
struct GripperRemoteControlCmd {
  GripperCmdType type = GripperCmdType::MOVE;
  double width = 0.0;        // MOVE: target width, m
  double velocity = 0.0;     // MOVE: m/s
  double force_limit = 0.0;  // MOVE: N
  double grasp_force = 0.0;  // GRASP: N
  int64_t timestamp_ms = 0;  // leader's wall clock when it began sending, ms since the epoch

  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.type, r.width, r.velocity, r.force_limit, r.grasp_force, r.timestamp_ms);
  }
};

// Follower to leader on ".../states": one reading of the enabled gripper
// and its limits. The gripper's name is not carried.
struct GripperRemoteControlStates {
  double width = 0.0;
  double force = 0.0;
  bool is_moving = false;
  double min_width = 0.0;
  double max_width = 0.0;
  double min_vel = 0.0;
  double max_vel = 0.0;
  double min_force = 0.0;
  double max_force = 0.0;
  int64_t timestamp_ms = 0;  // follower's wall clock when it built the record

  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.width, r.force, r.is_moving, r.min_width, r.max_width, r.min_vel, r.max_vel, r.min_force,
                    r.max_force, r.timestamp_ms);
  }
};

// Leader to follower on ".../rpc".
struct GripperRpcRequest {
  GripperRpcCmdType type = GripperRpcCmdType::ENABLE_GRIPPER;
  std::string gripper_name;  // ENABLE_GRIPPER only; empty otherwise
  int64_t timestamp_ms = 0;  // filled, never read

  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.type, r.gripper_name, r.timestamp_ms);
  }
};

// Follower to leader on ".../rpc".
struct GripperRpcReply {
  bool success = false;
  std::string message;       // empty on success, else the error's text
  int64_t timestamp_ms = 0;  // filled, never read

  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.success, r.message, r.timestamp_ms);
  }
};

// A states record from one reading of the enabled gripper and its limits.
GripperRemoteControlStates MakeStatesRecord(const mox::GripperStates& reading, const mox::GripperLimits& limits,
                                            int64_t timestamp_ms);
// The reading a states record carries.
mox::GripperStates StatesOf(const GripperRemoteControlStates& record);
// The limits a states record carries; the name does not travel and stays empty.
mox::GripperLimits LimitsOf(const GripperRemoteControlStates& record);

// The three keys of a pair's gripper channels, the same on both sites.
struct GripperKeys {
  std::string base;    // "tavrel_qov/" + leader + "-" + follower + "/gripper"
  std::string cmd;     // base + "/cmd"
  std::string states;  // base + "/states"
  std::string rpc;     // base + "/rpc"
};

// Keys of the pair (leader serial number, follower serial number), leader
// first on both sites. Throws std::invalid_argument for a serial number that
// cannot stand in a key.
GripperKeys MakeGripperKeys(const std::string& leader_sn, const std::string& follower_sn);

}  // namespace qov_client
}  // namespace tavrel
