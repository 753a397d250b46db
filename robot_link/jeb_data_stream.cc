/*
 * Receives the controller's two realtime state streams, basic and extra, and hands callers copies
 * of the latest message. Each subscriber writes into its receive buffer and then calls back. The
 * callback copies that buffer into the shared copy under that stream's mutex. Getters read only
 * the shared copies, under the same mutex, and widen floats to doubles. The basic callback also
 * records the steady-clock time of arrival, and the destructor drops both subscribers first so no
 * callback outlives the buffers.
 */
#include "robot_link/jeb_data_stream.h"

#include <chrono>
#include <cmath>

#include <spdlog/spdlog.h>

#include "middleware/pause.h"
#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

namespace {

void Widen(const std::vector<float>& in, std::vector<double>& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<double>(in[i]);
}

template <size_t N>
void Widen(const std::array<float, N>& in, std::array<double, N>& out) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<double>(in[i]);
}

}  // namespace

JEBDataStream::~JEBDataStream() {
  // Readers first, so no callback runs into the buffers below.
  extra_subscriber.reset();
  basic_subscriber.reset();
}

// Each topic is its stream prefix plus suffix. The two PauseMs calls make Init take at least 200
// ms, and it always returns kZelOk.
ZelSt JEBDataStream::Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix) {
  {
    const std::string topic = kBasicStreamDataTopicPrefix + suffix;
    spdlog::debug("[tavrel::mox::Robot] Creating subscriber on topic: {}", topic);
    auto sub = std::make_shared<
        middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>>(
        node.participant, topic, [this] { BasicSubCallback(); }, &basic_rx_, 1);
    sub->InitializeRealtimeSocketProfile();
    middleware2::PauseMs(100);
    basic_subscriber = std::move(sub);
  }
  {
    const std::string topic = kExtraStreamDataTopicPrefix + suffix;
    spdlog::debug("[tavrel::mox::Robot] Creating subscriber on topic: {}", topic);
    auto sub = std::make_shared<
        middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>>(
        node.participant, topic, [this] { ExtraSubCallback(); }, &extra_rx_, 1);
    sub->InitializeRealtimeSocketProfile();
    middleware2::PauseMs(100);
    extra_subscriber = std::move(sub);
  }
  return _MakeZelState(kZelOk);
}

void JEBDataStream::BasicSubCallback() {
  {
    // Copying under the lock means a getter always sees one whole message, never a mix of two.
    std::lock_guard<std::mutex> lk(basic_mutex_);
    basic_ = basic_rx_;
  }
  // The store is relaxed, so it carries only the arrival time. It does not make basic_ visible to
  // readers, who must still take basic_mutex_.
  last_basic_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count(),
                       std::memory_order_relaxed);
}

void JEBDataStream::ExtraSubCallback() {
  std::lock_guard<std::mutex> lk(extra_mutex_);
  extra_ = extra_rx_;
}

tavrel::mox::RobotStates JEBDataStream::GetRobotStates() {
  tavrel::mox::RobotStates s;
  GetRobotStates(s);
  return s;
}

void JEBDataStream::GetRobotStates(tavrel::mox::RobotStates& s) {
  {
    // All basic fields are read under one lock, so they come from the same message. Each vector
    // takes the length the message has.
    std::lock_guard<std::mutex> lk(basic_mutex_);
    s.timestamp.sec = basic_.server_time().sec();
    s.timestamp.nanosec = basic_.server_time().nanosec();
    const auto& j = basic_.joint();
    Widen(j.link_position(), s.link_position);
    Widen(j.motor_position(), s.motor_position);
    Widen(j.link_velocity(), s.link_velocity);
    Widen(j.motor_velocity(), s.motor_velocity);
    Widen(j.torque(), s.torque);
    Widen(j.torque_dot(), s.torque_dot);
    Widen(j.torque_ext(), s.torque_ext);
    Widen(j.torque_interact(), s.torque_interact);
    Widen(j.temperature(), s.temperature);
    const auto& c = basic_.cartesian();
    Widen(c.tcp_pose(), s.tcp_pose);
    Widen(c.tcp_velocity(), s.tcp_velocity);
    Widen(c.flange_pose(), s.flange_pose);
    Widen(c.ft_sensor_raw(), s.ft_sensor_raw);
    Widen(c.ext_wrench_in_tcp(), s.ext_wrench_in_tcp);
    Widen(c.ext_wrench_in_tcp_raw(), s.ext_wrench_in_tcp_raw);
  }
  // Runs after the lock is released, working on the copy already made.
  SetExtWrenchInWorld(s);
}

bool JEBDataStream::MotorVelocitiesWithin(double limit) {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  for (float v : basic_.joint().motor_velocity()) {
    // Written as !(abs <= limit) so that a NaN velocity counts as moving, and no velocities at all
    // gives true. For a limit of 0.017, a velocity of -0.02 returns false.
    if (!(std::fabs(static_cast<double>(v)) <= limit)) return false;
  }
  return true;
}

void JEBDataStream::SetExtWrenchInWorld(tavrel::mox::RobotStates& states) {
  double w = states.tcp_pose[3], x = states.tcp_pose[4], y = states.tcp_pose[5], z = states.tcp_pose[6];
  const double s = w * w + x * x + y * y + z * z;
  // A zero quaternion is left as it is, which makes R below the identity, so the wrench is copied
  // unrotated.
  if (s > 0.0) {
    const double n = std::sqrt(s);
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  }
  // Rotation matrix of the unit quaternion (w, x, y, z). For (0, 0, 0, 1), a half turn about z, R
  // is diag(-1, -1, 1), and a force (1, 0, 0) becomes (-1, 0, 0).
  const double R[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  auto rotate = [&R](const std::array<double, 6>& in, std::array<double, 6>& out) {
    // Force (0..2) and moment (3..5) are rotated separately, with no lever-arm term added.
    for (size_t part = 0; part < 2; ++part) {
      const size_t o = 3 * part;
      for (size_t r = 0; r < 3; ++r) {
        out[o + r] = R[r][0] * in[o] + R[r][1] * in[o + 1] + R[r][2] * in[o + 2];
      }
    }
  };
  rotate(states.ext_wrench_in_tcp, states.ext_wrench_in_world);
  rotate(states.ext_wrench_in_tcp_raw, states.ext_wrench_in_world_raw);
}

tavrel::mox::RobotActions JEBDataStream::GetRobotActions() {
  tavrel::mox::RobotActions a;
  GetRobotActions(a);
  return a;
}

void JEBDataStream::GetRobotActions(tavrel::mox::RobotActions& a) {
  {
    // torque_des comes from the basic stream, and the rest comes from the extra stream under a
    // separate lock. The two parts may therefore belong to messages received at different times.
    std::lock_guard<std::mutex> lk(basic_mutex_);
    Widen(basic_.joint().torque_des(), a.torque_des);
  }
  {
    std::lock_guard<std::mutex> lk(extra_mutex_);
    Widen(extra_.joint().position_des(), a.position_des);
    Widen(extra_.joint().velocity_des(), a.velocity_des);
    Widen(extra_.cartesian().tcp_pose_des(), a.tcp_pose_des);
    Widen(extra_.cartesian().tcp_velocity_des(), a.tcp_velocity_des);
    Widen(extra_.cartesian().wrench_des_in_ctrl_frame(), a.wrench_des_in_ctrl_frame);
  }
}

int JEBDataStream::GetSystemState() {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  // Read as unsigned 16 bits, giving 0..65535.
  return static_cast<int>(static_cast<uint16_t>(basic_.system_status().system_state()));
}

int JEBDataStream::SafetyBoardState() {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  // Read as signed 16 bits, giving -32768..32767, so a raw 65535 comes out as -1.
  return static_cast<int>(static_cast<int16_t>(basic_.system_status().safety_state()));
}

std::array<bool, 8> JEBDataStream::SafetyInputs() {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  return basic_.system_status().safety_inputs();
}

std::array<bool, 18> JEBDataStream::GetDigitalInput() {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  return basic_.system_status().digital_inputs();
}

std::vector<float> JEBDataStream::GetMultiContactForces() {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  return basic_.joint().link_contact_force();
}

std::vector<float> JEBDataStream::GetMultiContactPos() {
  std::lock_guard<std::mutex> lk(basic_mutex_);
  return basic_.joint().link_contact_pos();
}

}  // namespace mox_impl
}  // namespace tavrel
