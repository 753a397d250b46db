/*
 * Pure geometric helpers for limit and singularity avoidance: sigmoid repulsion forces and
 * torques, tests for when a driving force must be frozen, a joint-speed check and axis locking.
 */
#include "teleop/avoidance.h"

#include <algorithm>
#include <cmath>

namespace tavrel {
namespace qov_client {

Eigen::Vector3d ClampNorm(const Eigen::Vector3d& v, double limit) {
  const double n = v.norm();
  // A zero vector is returned unchanged whenever the limit is not negative, since its norm 0 is
  // not above the limit.
  return n > limit ? Eigen::Vector3d(v * (limit / n)) : v;
}

ElbowRepulsion ComputeElbowRepulsion(const Eigen::Vector3d& link2, const Eigen::Vector3d& link6,
                                     const Eigen::Vector3d& tcp, double reference_length,
                                     const Eigen::Vector3d& tcp_linear_velocity) {
  ElbowRepulsion r;
  const double d = (link6 - link2).norm();
  r.margin = reference_length - d;
  r.near = r.margin < kElbowMargin;
  Eigen::Vector3d u = link2 - tcp;
  // A TCP sitting exactly on link2 gives a zero vector, which is left unnormalized and yields zero
  // force.
  if (u.squaredNorm() > 0.0) u.normalize();
  const double L0 = reference_length;
  const double lo = L0 - kElbowMargin;
  // Logistic curve centred half a margin short of the reference, with slope -6 per margin. With L0
  // = 1.0 m: d = 0.95 gives about 1.2 N, d = 0.975 gives 12.5 N, and d = 1.0 gives about 23.8 N.
  const double f = kElbowForce / (1.0 + std::exp((d - (lo + L0) / 2.0) * (-6.0 / (L0 - lo))));
  r.force = f * u;
  // Damping applies only inside the margin and opposes the TCP's linear velocity.
  if (r.near) r.force -= kElbowDamping * tcp_linear_velocity;
  return r;
}

double WristTorque(double q, double upper, double lower) {
  const double z = kWristZone;
  if (q > 0.0) {
    // Centred at upper - zone/2: the torque is -1.5 N*m there and approaches -3 N*m as q nears the
    // upper limit.
    return -kWristTorque / (1.0 + std::exp((q - (upper + (upper - z)) / 2.0) * (-6.0 / (upper - (upper - z)))));
  }
  // Mirror of the upper side, centred at lower + zone/2, with the torque approaching +3 N*m toward
  // the lower limit.
  return kWristTorque / (1.0 + std::exp((q - (lower + (lower + z)) / 2.0) * (6.0 / ((lower + z) - lower))));
}

double WristSingularTorque(double q) {
  return -kWristTorque / (1.0 + std::exp((q - kWristSingularCentre) * kWristSingularSlope));
}

bool NearWristLimit(double q, double upper, double lower) {
  return std::fabs(q - upper) < kWristZone || std::fabs(q - lower) < kWristZone;
}

bool JointLimitFreeze(std::size_t index, bool near_upper, const FreezeGeometry& g,
                      const Eigen::Vector3d& F) {
  const double eps = kDirectionEpsilon;
  switch (index) {
    case 0: {
      const double moment = g.p.cross(F).dot(g.p2);
      // Near the lower limit a moment of exactly zero also freezes, because the test is < eps.
      return near_upper ? moment > eps : moment < eps;
    }
    case 1:
      // A2 and A4 ignore near_upper: they freeze whenever F has no component above eps along their
      // direction.
      return F.dot(g.p2) < eps;
    case 2: {
      const double moment = (g.p - g.p3).cross(F).dot(g.p4 - g.p2);
      return near_upper ? moment > eps : moment < eps;
    }
    case 3:
      return F.dot(g.p6 - g.p2) < eps;
    default:
      return false;
  }
}

FoldedPosture ClassifyFoldedPosture(double a2, double a3) {
  if (!(std::fabs(a2) < kFoldedA2Band)) return FoldedPosture::kNone;
  if (a3 < -kFoldedA3Bound) return FoldedPosture::kNegative;
  if (a3 > kFoldedA3Bound) return FoldedPosture::kPositive;
  return FoldedPosture::kNone;
}

bool FoldedPostureFreeze(FoldedPosture posture, const Eigen::Vector3d& F, const Eigen::Vector3d& y3) {
  const double norms = F.norm() * y3.norm();
  if (posture == FoldedPosture::kNone || !(norms > 0.0)) return false;
  // Rounding can put the cosine of a force along the axis just past +-1.
  const double cosine = std::clamp(F.dot(y3) / norms, -1.0, 1.0);
  const double theta = std::acos(cosine);
  if (posture == FoldedPosture::kNegative) return theta <= kFoldedNegativeCone;
  return theta >= kFoldedPositiveCone;
}

int FirstFastJoint(const std::vector<double>& velocity, const std::vector<double>& velocity_max,
                   std::size_t dof, std::size_t dof_e, double& threshold) {
  // Scans only indices present in all three bounds, so short vectors never index out of range.
  const std::size_t n = std::min({dof, velocity.size(), velocity_max.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // For example, with dof_e 0 index 3 uses 0.55, so a velocity maximum of 2.0 rad/s gives a
    // threshold of 1.1.
    const double share = i == dof_e + 3 ? 0.55 : 0.75;
    const double limit = share * velocity_max[i];
    if (std::fabs(velocity[i]) > limit) {
      threshold = limit;
      return static_cast<int>(i);
    }
  }
  return -1;
}

Eigen::Vector3d ApplyAxisLock(qov::CoordType coord, const std::array<bool, 3>& locked,
                              const Eigen::Matrix3d& R_tcp, const Eigen::Vector3d& g,
                              const Eigen::Vector3d& raw_world, const Eigen::Vector3d& raw_tcp) {
  if (coord == qov::CoordType::TCP) {
    // Brings g into the TCP frame so that the raw TCP wrench and the locks share one frame, then
    // rotates the result back to the base frame.
    Eigen::Vector3d v = R_tcp.transpose() * g + raw_tcp;
    for (int i = 0; i < 3; ++i) {
      if (locked[i]) v[i] = 0.0;
    }
    return R_tcp * v;
  }
  if (coord == qov::CoordType::WORLD) {
    Eigen::Vector3d v = g + raw_world;
    for (int i = 0; i < 3; ++i) {
      if (locked[i]) v[i] = 0.0;
    }
    return v;
  }
  return g + raw_world;
}

}  // namespace qov_client
}  // namespace tavrel
