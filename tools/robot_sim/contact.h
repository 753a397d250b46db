// Forces on the simulated arm's TCP: a scripted operator pushing the arm (a
// wrench given in the world frame, as a hand on a leader would), a virtual
// environment the TCP runs into (a wall or a spring along one world axis,
// as a follower would meet it), and a sensor offset that the "ZeroFTSensor"
// primitive removes. What the force-torque sensor reports is their sum in
// the TCP frame, filtered and raw alike, so the client's world-frame wrench
// is the world-frame sum again.
//
// Owned by the Behaviour and called under its mutex only.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tavrel {
namespace robot_sim {

class ContactModel {
 public:
  // Control commands "operator_wrench", "env", "ft_bias", "contact": -1 when
  // not one of them, 0 refused (reason in out), 1 done.
  int Control(const std::vector<std::string>& args, std::vector<std::string>& out);

  // Once per millisecond with the streamed TCP pose: the sensor's wrench in
  // the TCP frame. False while nothing was ever set (the wrenches set by
  // "set ext_wrench" then stay as they are).
  bool Wrench(const std::array<float, 7>& tcp_pose, std::array<float, 6>& tcp_wrench);
  // The sensor offset is gone ("ZeroFTSensor" finished).
  void ZeroSensor() { bias_ = {}; }

 private:
  enum class Environment { kNone, kWall, kSpring };

  bool active_ = false;
  std::array<double, 6> operator_{};  // world frame: force N, moment N*m
  std::array<double, 6> bias_{};      // TCP frame
  Environment env_ = Environment::kNone;
  int axis_ = 0;             // 0 x, 1 y, 2 z (world)
  double surface_ = 0.0;     // wall position, or the spring's rest position (m)
  double stiffness_ = 0.0;   // N/m
  double direction_ = 1.0;   // the wall faces motion toward +axis (1) or -axis (-1)
  std::array<double, 3> last_env_force_{};  // world frame, for "contact"
};

}  // namespace robot_sim
}  // namespace tavrel
