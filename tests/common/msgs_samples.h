// Values with every field away from its default, one per message type, and the
// worked examples the wire format is pinned to.
#pragma once

#include <string>

#include "msgs/builtin_interfaces/msg/Time.h"
#include "msgs/mox_msgs/msg/CartesianCommands.h"
#include "msgs/mox_msgs/msg/GripperStates.h"
#include "msgs/mox_msgs/msg/JointCommands.h"
#include "msgs/mox_msgs/msg/MotionCommands.h"
#include "msgs/mox_msgs/msg/RPCReply.h"
#include "msgs/mox_msgs/msg/RPCRequest.h"
#include "msgs/mox_msgs/msg/RealtimeStates.h"
#include "msgs/mox_msgs/msg/SystemStatus.h"
#include "msgs/mox_msgs/msg/ToolParams.h"
#include "msgs/std_msgs/msg/Bool.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamData.h"
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamData.h"
#include "msgs/tavrel_jeb_msgs/msg/BasicCartesianData.h"
#include "msgs/tavrel_jeb_msgs/msg/BasicJointData.h"
#include "msgs/tavrel_jeb_msgs/msg/EventLog.h"
#include "msgs/tavrel_jeb_msgs/msg/ExtraCartesianData.h"
#include "msgs/tavrel_jeb_msgs/msg/ExtraJointData.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReply.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequest.h"
#include "msgs/tavrel_jeb_msgs/msg/SystemStatus.h"

namespace msgs_test {

// Each element becomes start + 0.5 * index, so neighbouring elements differ and a swapped or
// shifted element shows up: Ramp<std::array<float, 3>>(0.1f) gives {0.1, 0.6, 1.1}. Array needs
// only size() and operator[], and with a std::array the type fixes the length, so every element of
// a fixed-size field is set.
template <class Array>
Array Ramp(float start) {
  Array a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = start + 0.5f * static_cast<float>(i);
  return a;
}

// Unlike Ramp, this counts down by 0.25 from start and takes its length at run time: RampVector(7,
// 1.0f) gives 1.0, 0.75, … down to -0.5, crossing zero. An n of 0 gives an empty vector.
inline std::vector<float> RampVector(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start - 0.25f * static_cast<float>(i);
  return v;
}

// procedure_id 7, int_args [1, -2], string_args ["ab"], raw_bytes_arg [0xFF]: 124 body bytes.
inline mox_msgs::msg::RPCRequest RpcRequestExample() {
  mox_msgs::msg::RPCRequest r;
  r.procedure_id(7);
  r.int_args({1, -2});
  r.string_args({"ab"});
  r.raw_bytes_arg({0xFF});
  return r;
}

// Sets three system-status fields and three gripper fields, with is_moving false.
// FilledRealtimeStates starts from this value and changes two of them.
inline mox_msgs::msg::RealtimeStates RealtimeStatesExample() {
  mox_msgs::msg::RealtimeStates s;
  s.system_status().program_running(true);
  s.system_status().timeliness_failures(5);
  s.system_status().ctrl_mode(3);
  s.gripper_states().width(0.05f);
  s.gripper_states().force(10.0f);
  s.gripper_states().is_moving(false);
  return s;
}

// True is chosen so the value differs from a freshly made Bool.
inline std_msgs::msg::Bool FilledBool() {
  std_msgs::msg::Bool b;
  b.data(true);
  return b;
}

// A negative sec together with nanosec 999999999, the largest value below one second, exercises
// both sign and range.
inline builtin_interfaces::msg::Time FilledTime() {
  builtin_interfaces::msg::Time t;
  t.sec(-12);
  t.nanosec(999999999u);
  return t;
}

// Each array starts at a different value, so reading CoM, inertia and tcp_location in the wrong
// order gives different numbers.
inline mox_msgs::msg::ToolParams FilledToolParams() {
  mox_msgs::msg::ToolParams t;
  t.name("gripper-2f");
  t.mass(1.25f);
  t.CoM(Ramp<std::array<float, 3>>(0.1f));
  t.inertia(Ramp<std::array<float, 6>>(0.01f));
  t.tcp_location(Ramp<std::array<float, 7>>(-1.0f));
  return t;
}

// timeliness_failures gets a 64-bit value whose eight bytes all differ, so a swapped byte order
// shows. is_moving turns true.
inline mox_msgs::msg::RealtimeStates FilledRealtimeStates() {
  mox_msgs::msg::RealtimeStates s = RealtimeStatesExample();
  s.system_status().timeliness_failures(0x0102030405060708ull);
  s.gripper_states().is_moving(true);
  return s;
}

// Starts from RpcRequestExample and keeps its int_args {1, -2}, then overrides the other fields.
// -0.0f differs from 0.0f only in its sign bit, the string args include an empty string and a
// 300-character one, and the raw bytes reach both 0 and 0xFF.
inline mox_msgs::msg::RPCRequest FilledRpcRequest() {
  mox_msgs::msg::RPCRequest r = RpcRequestExample();
  r.procedure_id(65535);
  r.float_args({1.5f, -0.0f, 3.25f});
  r.string_args({"", "home", std::string(300, 'x')});
  r.long_string_arg(std::string("Home(vel = 0.1, acc = 0.2)"));
  r.raw_bytes_arg({0, 1, 2, 0xFE, 0xFF});
  r.tool_params(FilledToolParams());
  return r;
}

// procedure_id 70000 lies above the 65535 used in FilledRpcRequest. The int and string containers
// each hold an edge case, a negative number and an empty string.
inline mox_msgs::msg::RPCReply FilledRpcReply() {
  mox_msgs::msg::RPCReply r;
  r.procedure_id(70000);
  r.success(true);
  r.int_container({-1, 0, 100000});
  r.float_container({0.5f});
  r.string_container({"v1.9.3", ""});
  r.raw_bytes_container({9, 8, 7});
  r.tool_params(FilledToolParams());
  return r;
}

// base shifts all four ramps, so copies made with different bases are told apart: with base 10,
// pose starts at 11 and acceleration at 14.
inline mox_msgs::msg::CartesianCommands FilledCartesianCommands(float base = 0.0f) {
  mox_msgs::msg::CartesianCommands c;
  c.pose(Ramp<std::array<float, 7>>(base + 1.0f));
  c.wrench(Ramp<std::array<float, 6>>(base + 2.0f));
  c.velocity(Ramp<std::array<float, 6>>(base + 3.0f));
  c.acceleration(Ramp<std::array<float, 6>>(base + 4.0f));
  c.max_linear_vel(0.5f);
  c.max_angular_vel(1.0f);
  c.max_linear_acc(2.0f);
  c.max_angular_acc(4.0f);
  return c;
}

// Each of the six vectors starts one higher than the last (1 through 6), so mixing up two of them
// shows. joints sets the length of all six.
inline mox_msgs::msg::JointCommands FilledJointCommands(size_t joints = 7) {
  mox_msgs::msg::JointCommands j;
  j.torque(RampVector(joints, 1.0f));
  j.position(RampVector(joints, 2.0f));
  j.velocity(RampVector(joints, 3.0f));
  j.acceleration(RampVector(joints, 4.0f));
  j.max_vel(RampVector(joints, 5.0f));
  j.max_acc(RampVector(joints, 6.0f));
  j.friction_comp_scale(0.75f);
  j.disable_gravity_comp(true);
  j.disable_soft_limit(true);
  return j;
}

// The multi-command copies use bases 10 and 20, away from the single command's 0.
// joint_multi_positions puts an empty inner vector between a 7-element and a 3-element one.
inline mox_msgs::msg::MotionCommands FilledMotionCommands() {
  mox_msgs::msg::MotionCommands m;
  m.sequence_num(123456789012ull);
  m.joint_commands(FilledJointCommands());
  m.cartesian_commands(FilledCartesianCommands());
  m.cartesian_multi_commands({FilledCartesianCommands(10.0f), FilledCartesianCommands(20.0f)});
  m.joint_multi_positions({RampVector(7, 0.0f), {}, RampVector(3, 9.0f)});
  return m;
}

// Only request_id is set.
inline tavrel_jeb_msgs::msg::RPCRequest FilledJebRpcRequest() {
  tavrel_jeb_msgs::msg::RPCRequest r;
  r.request_id(8);
  return r;
}

// The string container puts an empty string between two non-empty ones.
inline tavrel_jeb_msgs::msg::RPCReply FilledJebRpcReply() {
  tavrel_jeb_msgs::msg::RPCReply r;
  r.request_id(3);
  r.success(true);
  r.string_container({"a", "", "data server: v1.4"});
  r.float_container({1.0f, -2.0f});
  return r;
}

// A negative id, an empty probable_causes and five non-empty texts.
inline tavrel_jeb_msgs::msg::EventLog FilledEventLog() {
  tavrel_jeb_msgs::msg::EventLog e;
  e.level(2);
  e.id(-4711);
  e.description("Joint 3 torque limit");
  e.consequences("Robot stopped");
  e.probable_causes("");
  e.recommended_actions("Clear the fault");
  return e;
}

// safety_state is negative. Only one element is set in each array, index 0 in safety_inputs and
// index 17 in digital_inputs.
inline tavrel_jeb_msgs::msg::SystemStatus JebSystemStatusExample() {
  tavrel_jeb_msgs::msg::SystemStatus s;
  s.system_state(2);
  s.safety_state(-1);
  s.safety_inputs()[0] = true;
  s.digital_inputs()[17] = true;
  return s;
}

// Twelve vectors with start values 1 through 12, all of length joints.
inline tavrel_jeb_msgs::msg::BasicJointData FilledBasicJointData(size_t joints = 7) {
  tavrel_jeb_msgs::msg::BasicJointData j;
  j.link_position(RampVector(joints, 1.0f));
  j.motor_position(RampVector(joints, 2.0f));
  j.link_velocity(RampVector(joints, 3.0f));
  j.motor_velocity(RampVector(joints, 4.0f));
  j.torque(RampVector(joints, 5.0f));
  j.torque_dot(RampVector(joints, 6.0f));
  j.torque_ext(RampVector(joints, 7.0f));
  j.torque_interact(RampVector(joints, 8.0f));
  j.torque_des(RampVector(joints, 9.0f));
  j.temperature(RampVector(joints, 10.0f));
  j.link_contact_force(RampVector(joints, 11.0f));
  j.link_contact_pos(RampVector(joints, 12.0f));
  return j;
}

inline tavrel_jeb_msgs::msg::BasicCartesianData FilledBasicCartesianData() {
  tavrel_jeb_msgs::msg::BasicCartesianData c;
  c.tcp_pose(Ramp<std::array<float, 7>>(1.0f));
  c.tcp_velocity(Ramp<std::array<float, 6>>(2.0f));
  c.flange_pose(Ramp<std::array<float, 7>>(3.0f));
  c.ft_sensor_raw(Ramp<std::array<float, 6>>(4.0f));
  c.ext_wrench_in_tcp(Ramp<std::array<float, 6>>(5.0f));
  c.ext_wrench_in_tcp_raw(Ramp<std::array<float, 6>>(6.0f));
  return c;
}

// joints reaches only the joint data. The status, Cartesian data and time come from the fixed
// samples above.
inline tavrel_jeb_msgs::msg::AllBasicStreamData FilledAllBasicStreamData(size_t joints = 7) {
  tavrel_jeb_msgs::msg::AllBasicStreamData d;
  d.system_status(JebSystemStatusExample());
  d.joint(FilledBasicJointData(joints));
  d.cartesian(FilledBasicCartesianData());
  d.server_time(FilledTime());
  return d;
}

// Always seven joints here, unlike the joint samples that take a count.
inline tavrel_jeb_msgs::msg::ExtraJointData FilledExtraJointData() {
  tavrel_jeb_msgs::msg::ExtraJointData j;
  j.position_des(RampVector(7, 1.0f));
  j.velocity_des(RampVector(7, -1.0f));
  return j;
}

// The three arrays start at 1, 2 and 3.
inline tavrel_jeb_msgs::msg::ExtraCartesianData FilledExtraCartesianData() {
  tavrel_jeb_msgs::msg::ExtraCartesianData c;
  c.tcp_pose_des(Ramp<std::array<float, 7>>(1.0f));
  c.tcp_velocity_des(Ramp<std::array<float, 6>>(2.0f));
  c.wrench_des_in_ctrl_frame(Ramp<std::array<float, 6>>(3.0f));
  return c;
}

// Joins the two extra samples.
inline tavrel_jeb_msgs::msg::AllExtraStreamData FilledAllExtraStreamData() {
  tavrel_jeb_msgs::msg::AllExtraStreamData d;
  d.joint(FilledExtraJointData());
  d.cartesian(FilledExtraCartesianData());
  return d;
}

}  // namespace msgs_test
