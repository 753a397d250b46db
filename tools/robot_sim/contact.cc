/*
 * Turns control-channel commands into the contact model's settings and, once per tick, into a
 * simulated force-torque reading. Control parses every argument into locals first, so a refused
 * command changes nothing; operator_wrench, ft_bias and an env wall or spring also set active_,
 * after which Wrench produces readings. Wrench adds the operator wrench and a one-axis environment
 * force in the world frame, rotates the sum into the TCP frame with the streamed orientation and
 * adds the bias there.
 */
#include "tools/robot_sim/contact.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrel {
namespace robot_sim {

namespace {

// True only when the whole string is a finite number: empty text, trailing characters such as
// "1.5x", and "inf" or "nan" are refused.
bool ToFinite(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(out);
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.9g", v);
  return buf;
}

// Expects the command word plus exactly six finite numbers; the array may be partly filled on
// failure, which is harmless because callers pass a local.
bool SixValues(const std::vector<std::string>& args, std::array<double, 6>& out) {
  if (args.size() != 7) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (!ToFinite(args[i + 1], out[i])) return false;
  }
  return true;
}

}  // namespace

int ContactModel::Control(const std::vector<std::string>& args, std::vector<std::string>& out) {
  const std::string& cmd = args[0];
  if (cmd == "operator_wrench") {
    std::array<double, 6> w{};
    if (!SixValues(args, w)) {
      out.push_back("usage: operator_wrench <fx fy fz mx my mz> (world frame)");
      return 0;
    }
    operator_ = w;
    active_ = true;
    return 1;
  }
  if (cmd == "ft_bias") {
    std::array<double, 6> w{};
    if (!SixValues(args, w)) {
      out.push_back("usage: ft_bias <fx fy fz mx my mz> (TCP frame)");
      return 0;
    }
    bias_ = w;
    active_ = true;
    return 1;
  }
  if (cmd == "env") {
    const char* usage = "usage: env off | env wall <x|y|z> <position> <stiffness> [1|-1] | env spring <x|y|z> <rest> <stiffness>";
    if (args.size() == 2 && args[1] == "off") {
      env_ = Environment::kNone;
      return 1;
    }
    if (args.size() < 5 || (args[1] != "wall" && args[1] != "spring") || args[2].size() != 1 ||
        args[2][0] < 'x' || args[2][0] > 'z') {
      out.push_back(usage);
      return 0;
    }
    double surface = 0.0, k = 0.0, dir = 1.0;
    const bool wall = args[1] == "wall";
    // A wall takes one optional sixth argument, the facing direction, which must be exactly 1 or
    // -1; a spring takes exactly five arguments, so a direction makes it a usage error.
    if (!ToFinite(args[3], surface) || !ToFinite(args[4], k) || k < 0.0 ||
        args.size() > (wall ? 6u : 5u) || (args.size() == 6 && (!ToFinite(args[5], dir) || std::fabs(dir) != 1.0))) {
      out.push_back(usage);
      return 0;
    }
    env_ = wall ? Environment::kWall : Environment::kSpring;
    axis_ = args[2][0] - 'x';
    surface_ = surface;
    stiffness_ = k;
    direction_ = dir;
    active_ = true;
    return 1;
  }
  if (cmd == "contact") {
    out.push_back("CONTACT " + Num(last_env_force_[0]) + "," + Num(last_env_force_[1]) + "," +
                  Num(last_env_force_[2]));
    return 1;
  }
  return -1;
}

bool ContactModel::Wrench(const std::array<float, 7>& tcp_pose, std::array<float, 6>& tcp_wrench) {
  if (!active_) return false;
  std::array<double, 6> world = operator_;
  last_env_force_ = {};
  // Wall at z = 0.5 facing +z with k = 1000: a TCP at z = 0.51 penetrates 0.01 m and gets f = -10
  // N, one at z = 0.49 gets nothing. A spring pushes back on both sides of its rest position.
  const double p = tcp_pose[static_cast<size_t>(axis_)];
  double f = 0.0;
  if (env_ == Environment::kWall) {
    const double penetration = (p - surface_) * direction_;
    if (penetration > 0.0) f = -direction_ * stiffness_ * penetration;
  } else if (env_ == Environment::kSpring) {
    f = -stiffness_ * (p - surface_);
  }
  last_env_force_[static_cast<size_t>(axis_)] = f;
  world[static_cast<size_t>(axis_)] += f;

  // The client turns the sensor's TCP-frame wrench into the world frame with
  // the streamed TCP orientation; the inverse of that rotation here.
  double w = tcp_pose[3], x = tcp_pose[4], y = tcp_pose[5], z = tcp_pose[6];
  // A zero quaternion is left as it is; four zeros then give the identity matrix below.
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  if (n > 0.0) {
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  }
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  // R maps TCP to world, so reading it by columns applies its transpose: forces (part 0) and
  // moments (part 1) are each rotated into the TCP frame before the TCP-frame bias is added.
  for (size_t part = 0; part < 2; ++part) {
    const size_t o = 3 * part;
    for (size_t c = 0; c < 3; ++c) {
      const double v = R[0][c] * world[o] + R[1][c] * world[o + 1] + R[2][c] * world[o + 2];
      tcp_wrench[o + c] = static_cast<float>(v + bias_[o + c]);
    }
  }
  return true;
}

}  // namespace robot_sim
}  // namespace tavrel
