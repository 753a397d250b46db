/*
 * Converts between the robot library's gripper reading and limits and the states record sent on
 * the wire, and builds the key expressions of a pair's gripper channels. MakeStatesRecord merges
 * one reading and one limits value with a stamp; StatesOf and LimitsOf split a received record
 * back into those two, so every numeric field survives the round trip.
 */
#include "teleop_wan/gripper_records.h"

#include "teleop_service/pair_keys.h"

namespace tavrel {
namespace qov_client {

GripperRemoteControlStates MakeStatesRecord(const mox::GripperStates& reading, const mox::GripperLimits& limits,
                                            int64_t timestamp_ms) {
  GripperRemoteControlStates record;
  record.width = reading.width;
  record.force = reading.force;
  record.is_moving = reading.is_moving;
  record.min_width = limits.min_width;
  record.max_width = limits.max_width;
  record.min_vel = limits.min_vel;
  record.max_vel = limits.max_vel;
  record.min_force = limits.min_force;
  record.max_force = limits.max_force;
  record.timestamp_ms = timestamp_ms;
  return record;
}

mox::GripperStates StatesOf(const GripperRemoteControlStates& record) {
  // Brace initialisation is positional, so this relies on GripperStates declaring width, force and
  // is_moving in that order.
  return mox::GripperStates{record.width, record.force, record.is_moving};
}

mox::GripperLimits LimitsOf(const GripperRemoteControlStates& record) {
  mox::GripperLimits limits;
  limits.min_width = record.min_width;
  limits.max_width = record.max_width;
  limits.min_vel = record.min_vel;
  limits.max_vel = record.max_vel;
  limits.min_force = record.min_force;
  limits.max_force = record.max_force;
  return limits;
}

GripperKeys MakeGripperKeys(const std::string& leader_sn, const std::string& follower_sn) {
  GripperKeys keys;
  // All three channel keys extend one base, so both sites built from the same serial pair agree on
  // every key: base B yields B/cmd, B/states and B/rpc.
  keys.base = teleop_service::PairKeyBase(leader_sn, follower_sn) + "/gripper";
  keys.cmd = keys.base + "/cmd";
  keys.states = keys.base + "/states";
  keys.rpc = keys.base + "/rpc";
  return keys;
}

}  // namespace qov_client
}  // namespace tavrel
