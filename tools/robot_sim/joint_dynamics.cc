/*
 * Moves the simulated arm's joints under the joint impedance law, one millisecond per Step, and
 * parses the joint target of a MoveJ command text. Per-joint stiffness, damping ratio, streamed
 * target and injected torque persist between ticks. SetImpedance, OnCommand and Hold set them, and
 * Step reads them and advances the stored velocities. Size resets all of them whenever the joint
 * count changes.
 */
#include "tools/robot_sim/joint_dynamics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrel {
namespace robot_sim {

namespace {

constexpr double kDt = 0.001;          // one tick
constexpr double kFriction = 4.0;      // N*m*s/rad, every joint
constexpr double kPi = 3.14159265358979323846;

// Apparent inertia of each joint (kg*m^2): heavy base, light wrist.
double Inertia(size_t joint) {
  static const double kArm[7] = {2.0, 2.0, 1.0, 1.0, 0.3, 0.3, 0.3};
  // Joints from index 7 on all get 0.5 kg*m^2.
  return joint < 7 ? kArm[joint] : 0.5;
}

bool ToFinite(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // Rejects empty text, characters left after the number, and infinities or NaN.
  return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(out);
}

std::string Nums(const std::vector<float>& values) {
  std::string out;
  char buf[32];
  for (float v : values) {
    // %.9g keeps enough digits to read back the same float.
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(v));
    out += (out.empty() ? "" : ",") + std::string(buf);
  }
  return out;
}

}  // namespace

void JointDynamics::Size(size_t n) {
  // The same count keeps everything. A new count resets stiffness and damping to the defaults and
  // zeroes targets, velocities and external torque, so a command of another length discards all
  // earlier settings.
  if (stiffness_.size() == n) return;
  stiffness_.assign(n, kDefaultStiffness);
  damping_.assign(n, kDefaultDamping);
  target_.assign(n, 0.0f);
  target_velocity_.assign(n, 0.0f);
  target_acceleration_.assign(n, 0.0f);
  velocity_.assign(n, 0.0);
  external_.assign(n, 0.0f);
}

bool JointDynamics::SetImpedance(const std::vector<float>& values, size_t n) {
  if (values.size() != 2 * n) return false;
  Size(n);
  for (size_t i = 0; i < n; ++i) {
    stiffness_[i] = values[i];
    damping_[i] = values[n + i];
  }
  return true;
}

void JointDynamics::OnCommand(const std::vector<float>& position, const std::vector<float>& velocity,
                              const std::vector<float>& acceleration) {
  const size_t n = position.size();
  // An empty command, or one whose three lists differ in length, is ignored, and the previous
  // target stays.
  if (n == 0 || velocity.size() != n || acceleration.size() != n) return;
  Size(n);
  target_ = position;
  target_velocity_ = velocity;
  target_acceleration_ = acceleration;
}

void JointDynamics::Hold(const std::vector<float>& q) {
  Size(q.size());
  target_ = q;
  target_velocity_.assign(q.size(), 0.0f);
  target_acceleration_.assign(q.size(), 0.0f);
  velocity_.assign(q.size(), 0.0);
}

void JointDynamics::Step(std::vector<float>& q, std::vector<float>& dq) {
  const size_t n = q.size();
  Size(n);
  dq.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double m = Inertia(i);
    const double k = stiffness_[i];
    // This turns the damping ratio into a coefficient: with K=500, Z=0.7 and M=2 (joint 0), D =
    // 2*0.7*sqrt(1000) ≈ 44.3.
    const double d = 2.0 * damping_[i] * std::sqrt(k * m);
    const double v = velocity_[i];
    const double tau = k * (target_[i] - q[i]) + d * (target_velocity_[i] - v) + m * target_acceleration_[i] +
                       external_[i] - kFriction * v;
    // Semi-implicit Euler: the new velocity moves the joint.
    double v_next = v + tau / m * kDt;
    double q_next = q[i] + v_next * kDt;
    // At a limit the joint is clamped and its velocity zeroed; joint 0 is held within ±2.8 rad and
    // joint 6 within ±2.2 rad.
    if (q_next < JointLowerLimit(i)) {
      q_next = JointLowerLimit(i);
      v_next = 0.0;
    } else if (q_next > JointUpperLimit(i)) {
      q_next = JointUpperLimit(i);
      v_next = 0.0;
    }
    velocity_[i] = v_next;
    q[i] = static_cast<float>(q_next);
    dq[i] = static_cast<float>(v_next);
  }
}

const std::vector<float>& JointDynamics::external_torque(size_t n) {
  Size(n);
  return external_;
}

int JointDynamics::Control(const std::vector<std::string>& args, size_t n, std::vector<std::string>& out) {
  const std::string& cmd = args[0];
  if (cmd == "ext_torque") {
    // Exactly one value per joint is needed. Any unparsable or non-finite value refuses the whole
    // list and keeps the previous torque.
    if (args.size() != n + 1) {
      out.push_back("usage: ext_torque <t0> ... <tn> (N*m per joint)");
      return 0;
    }
    std::vector<float> torque(n);
    for (size_t i = 0; i < n; ++i) {
      double v = 0.0;
      if (!ToFinite(args[i + 1], v)) {
        out.push_back("usage: ext_torque <t0> ... <tn> (N*m per joint)");
        return 0;
      }
      torque[i] = static_cast<float>(v);
    }
    Size(n);
    external_ = torque;
    return 1;
  }
  if (cmd == "joint_impedance") {
    Size(n);
    out.push_back("IMPEDANCE K=" + Nums(stiffness_) + " Z=" + Nums(damping_) + " TARGET=" + Nums(target_) +
                  " VEL=" + Nums(target_velocity_) + " ACC=" + Nums(target_acceleration_));
    return 1;
  }
  return -1;
}

bool MoveJTarget(const std::string& params, size_t n, std::vector<float>& target_rad, bool& valid) {
  valid = false;
  // Entries are "name = value" joined by ", "; a list value is blank separated.
  size_t pos = 0;
  while (pos < params.size()) {
    size_t end = params.find(", ", pos);
    if (end == std::string::npos) end = params.size();
    const std::string entry = params.substr(pos, end - pos);
    // Skips the ", " separator; past the last entry pos lies beyond the string and the loop ends.
    pos = end + 2;
    const std::string key = "target = ";
    if (entry.compare(0, key.size(), key) != 0) continue;
    std::vector<float> values;
    const char* p = entry.c_str() + key.size();
    while (*p != '\0') {
      char* next = nullptr;
      const double deg = std::strtod(p, &next);
      // Example: "speed = 5, target = 90 0 -45" with n=3 gives about 1.5708, 0, -0.7854 rad. A bad
      // number or a wrong count returns true with valid still false, and later entries are not
      // examined.
      if (next == p || !std::isfinite(deg)) return true;
      values.push_back(static_cast<float>(deg / 180.0 * kPi));
      p = next;
      while (*p == ' ') ++p;
    }
    if (values.size() != n) return true;
    target_rad = values;
    valid = true;
    return true;
  }
  return false;
}

}  // namespace robot_sim
}  // namespace tavrel
