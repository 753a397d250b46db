/*
 * Advances a damped virtual body by one control cycle and blends it with the measured TCP into a
 * streamed target. ComputeTargetPose drives the cycle: it integrates translation, blends position,
 * integrates rotation, then blends orientation and scales velocity. The body persists across
 * cycles in the caller's VirtualBodyState, so velocities carry over until damping or a ResetBody
 * brings them to zero. Each integration runs kBodySubsteps RK4 steps of kBodySubstep seconds, 100
 * × 1e-5 s = 1 ms per call.
 */
#include "teleop/virtual_body.h"

#include <cfloat>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tavrel {
namespace qov_client {

// Solid-ellipsoid diagonal I_xx = m/5 (b² + c²), inverted entry by entry; for mass 1 and all
// semi-axes 0.1, each entry is 1 / (0.2 × 0.02) = 250.
Eigen::Matrix3d EllipsoidInverseInertia(double mass, const Eigen::Vector3d& r) {
  const double k = 0.2 * mass;
  Eigen::Matrix3d inv = Eigen::Matrix3d::Zero();
  inv(0, 0) = 1.0 / (k * (r.y() * r.y() + r.z() * r.z()));
  inv(1, 1) = 1.0 / (k * (r.x() * r.x() + r.z() * r.z()));
  inv(2, 2) = 1.0 / (k * (r.x() * r.x() + r.y() * r.y()));
  return inv;
}

// The quaternion is stored w first, matching the layout IntegrateRotation and ComputeTargetPose
// read back.
void ResetBody(VirtualBodyState& body, const Eigen::Vector3d& position,
               const Eigen::Quaterniond& orientation) {
  body.linear_vel.setZero();
  body.angular_vel.setZero();
  body.quat_dot.setZero();
  body.quat << orientation.w(), orientation.x(), orientation.y(), orientation.z();
  body.position = position;
}

void ResetBody(VirtualBodyState& body, const std::array<double, 7>& pose) {
  body.linear_vel.setZero();
  body.angular_vel.setZero();
  body.quat_dot.setZero();
  body.position << pose[0], pose[1], pose[2];
  body.quat << pose[3], pose[4], pose[5], pose[6];
}

// The header defaults kBodyForceDeadband to 0.5, so a 0.4 N push integrates as zero force.
void IntegrateTranslation(VirtualBodyState& body, const Eigen::Vector3d& force, double mass,
                          double damping) {
  // Inside the deadband the body is not pushed, but it still moves against its
  // damping, so a velocity reference never outlives the push that made it.
  const Eigen::Vector3d F = force.norm() <= kBodyForceDeadband ? Eigen::Vector3d::Zero() : force;
  const double m = mass, b = damping, h = kBodySubstep;
  Eigen::Vector3d& v = body.linear_vel;
  // Zero input and zero velocity make every k zero, so skipping the loop gives the same state
  // without 100 substeps.
  if (F.isZero(0.0) && v.isZero(0.0)) {  // at rest and unpushed: what the substeps would give
    body.linear_acc.setZero();
    return;
  }
  for (int i = 0; i < kBodySubsteps; ++i) {
    const Eigen::Vector3d k1 = (F - b * v) / m;
    // The acceleration kept is k1 of the last substep, the value taken at the start of that
    // substep.
    body.linear_acc = k1;
    const Eigen::Vector3d k2 = (F - b * (v + h * k1 / 2.0)) / m;
    const Eigen::Vector3d k3 = (F - b * (v + h * k2 / 2.0)) / m;
    const Eigen::Vector3d k4 = (F - b * (v + h * k3)) / m;
    v = v + h * (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
    // 0.01 × 0.001 = 1e-5 s, the substep length, so the position advances by the velocity just
    // updated.
    body.position = body.position + v * 0.01 * 0.001;
  }
}

void IntegrateRotation(VirtualBodyState& body, const Eigen::Vector3d& moment,
                       const Eigen::Quaterniond& measured_tcp, double damping) {
  const Eigen::Matrix3d R = measured_tcp.toRotationMatrix();
  const Eigen::Vector3d M = moment.norm() > kBodyMomentDeadband ? moment : Eigen::Vector3d::Zero();
  Eigen::Vector3d& w = body.angular_vel;
  if (M.isZero(0.0) && w.isZero(0.0)) {
    body.quat_dot.setZero();  // what the substeps would give at rest
  } else {
    // W folds the substep length into the base-frame inverse inertia R I⁻¹ Rᵀ, so each k is
    // already a velocity increment rather than an acceleration.
    const Eigen::Matrix3d W = kBodySubstep * R * body.inv_inertia * R.transpose();
    const double d = damping;
    for (int i = 0; i < kBodySubsteps; ++i) {
      const Eigen::Vector3d k1 = W * (M - d * w);
      const Eigen::Vector3d k2 = W * (M - d * (w + k1 / 2.0));
      const Eigen::Vector3d k3 = W * (M - d * (w + k2 / 2.0));
      const Eigen::Vector3d k4 = W * (M - d * (w + k3));
      w = w + (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
      const double qw = body.quat[0], qx = body.quat[1], qy = body.quat[2], qz = body.quat[3];
      // Computes ½ (0, w) ⊗ q, the left product used for an angular velocity given in the base
      // frame.
      body.quat_dot << -(qx * w.x() + qy * w.y() + qz * w.z()) / 2.0,
          (qw * w.x() + qz * w.y() - qy * w.z()) / 2.0, (-qz * w.x() + qw * w.y() + qx * w.z()) / 2.0,
          (qy * w.x() - qx * w.y() + qw * w.z()) / 2.0;
      body.quat = body.quat + body.quat_dot * 0.01 * 0.001;
    }
  }
  // Once per cycle, so the drift of the explicit steps never accumulates.
  const double n = body.quat.norm();
  // A zero quaternion, as from a body never reset, is left at zero instead of being divided by
  // zero.
  if (n > 0.0) body.quat /= n;
}

void CheckBlend(double blend) {
  if (blend < DBL_EPSILON || blend > 1.0) {
    char text[64];
    std::snprintf(text, sizeof(text), "Invalid scale %f", blend);
    throw std::runtime_error(text);
  }
}

void ComputeTargetPose(VirtualBodyState& body, TargetState& target, const TcpState& tcp,
                       const Eigen::Vector3d& force, const Eigen::Vector3d& moment, double mass,
                       double linear_damping, double angular_damping, double blend) {
  // Translation is integrated before the blend is checked, so a rejected blend still leaves the
  // body advanced one cycle and the target unchanged.
  IntegrateTranslation(body, force, mass, linear_damping);
  const double c = blend;
  CheckBlend(c);
  // With c = 0.25 and the body 4 cm ahead of the TCP, the target lies 1 cm ahead.
  target.position = (1.0 - c) * tcp.position + c * body.position;
  for (int i = 0; i < 3; ++i) target.pose[i] = target.position[i];

  IntegrateRotation(body, moment, tcp.tcp_quat, angular_damping);
  Eigen::Quaterniond q(body.quat[0], body.quat[1], body.quat[2], body.quat[3]);
  if (q.squaredNorm() > 0.0) q.normalize();
  CheckBlend(c);
  // Eigen's slerp returns q at 0 and the TCP at 1, so c = 1 gives the body's orientation and c =
  // 0.25 lies three quarters of the way toward the TCP.
  target.quat = q.slerp(1.0 - c, tcp.tcp_quat);
  target.pose[3] = target.quat.w();
  target.pose[4] = target.quat.x();
  target.pose[5] = target.quat.y();
  target.pose[6] = target.quat.z();
  for (int i = 0; i < 3; ++i) {
    target.velocity[i] = c * body.linear_vel[i];
    target.velocity[3 + i] = c * body.angular_vel[i];
  }
}

}  // namespace qov_client
}  // namespace tavrel
