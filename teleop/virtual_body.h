// The damped virtual body that a transparent control client pushes with the
// wrench of one cycle, and the target pose blended from it and the measured
// TCP pose. Shared by the LAN and WAN clients: plain data and pure functions,
// fixed-size Eigen types only, so a 1 ms cycle neither allocates nor locks.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace tavrel {
namespace qov_client {

// Measured TCP of one robot, refreshed from its states every cycle.
struct TcpState {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // m, base frame
  Eigen::Quaterniond tcp_quat = Eigen::Quaterniond::Identity();
  Eigen::Quaterniond flange_quat = Eigen::Quaterniond::Identity();
};

// The orientation of a streamed pose (x, y, z, qw, qx, qy, qz).
inline Eigen::Quaterniond QuatOf(const std::array<double, 7>& pose) {
  return Eigen::Quaterniond(pose[3], pose[4], pose[5], pose[6]);
}

// Whether no value is NaN or infinite; robot samples are checked with it
// before they can reach a body.
template <std::size_t N>
bool AllFinite(const std::array<double, N>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

struct VirtualBodyState {
  Eigen::Matrix3d inv_inertia = Eigen::Matrix3d::Zero();  // body frame, diagonal
  Eigen::Vector3d angular_vel = Eigen::Vector3d::Zero();  // rad/s, base frame
  Eigen::Vector4d quat_dot = Eigen::Vector4d::Zero();     // w, x, y, z
  Eigen::Vector4d quat = Eigen::Vector4d::Zero();         // w, x, y, z
  Eigen::Vector3d linear_acc = Eigen::Vector3d::Zero();   // m/s^2, last substep
  Eigen::Vector3d linear_vel = Eigen::Vector3d::Zero();   // m/s
  Eigen::Vector3d position = Eigen::Vector3d::Zero();     // m, base frame
};

struct TargetState {
  Eigen::Quaterniond quat = Eigen::Quaterniond::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  std::array<double, 7> pose{};      // streamed: x, y, z, qw, qx, qy, qz
  std::array<double, 6> velocity{};  // streamed: linear, angular
};

// Forces up to this norm (N) and moments up to this norm (N*m) do not push
// the body; they are integrated as zero, so the body coasts to rest.
constexpr double kBodyForceDeadband = 0.5;
constexpr double kBodyMomentDeadband = 0.1;
// One cycle is integrated in this many substeps of this length (s).
constexpr int kBodySubsteps = 100;
constexpr double kBodySubstep = 1e-5;

// Inverse inertia of a solid ellipsoid of `mass` with the given semi-axes.
Eigen::Matrix3d EllipsoidInverseInertia(double mass, const Eigen::Vector3d& semi_axes);

// Body at the measured pose, at rest; its acceleration keeps its value.
void ResetBody(VirtualBodyState& body, const Eigen::Vector3d& position,
               const Eigen::Quaterniond& orientation);
// Body at a pose vector (x, y, z, qw, qx, qy, qz), at rest.
void ResetBody(VirtualBodyState& body, const std::array<double, 7>& pose);

// One cycle of translation: RK4 on the velocity under (F - b v) / m, the
// position stepped with the updated velocity.
void IntegrateTranslation(VirtualBodyState& body, const Eigen::Vector3d& force, double mass,
                          double damping);

// One cycle of rotation under the moment, with the inverse inertia turned
// into the base frame by the measured TCP orientation; the quaternion is
// normalised once at the end of the cycle.
void IntegrateRotation(VirtualBodyState& body, const Eigen::Vector3d& moment,
                       const Eigen::Quaterniond& measured_tcp, double damping);

// Throws std::runtime_error "Invalid scale <c>" unless epsilon <= c <= 1.
void CheckBlend(double blend);

// Integrates the body over one cycle and blends it with the measured TCP:
// position (1 - c) tcp + c body, orientation slerped from the body toward
// the TCP by 1 - c, velocity c times the body's.
void ComputeTargetPose(VirtualBodyState& body, TargetState& target, const TcpState& tcp,
                       const Eigen::Vector3d& force, const Eigen::Vector3d& moment, double mass,
                       double linear_damping, double angular_damping, double blend);

}  // namespace qov_client
}  // namespace tavrel
