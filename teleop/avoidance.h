// Limit and singularity avoidance of a transparent control client: the
// repulsive force of a stretched arm, the repulsive torques of the wrist
// joints, the freeze tests near a joint limit or in the folded A2-A3
// posture, the joint-velocity check and the axis locks. Pure functions of
// one arm's measured geometry, shared by the LAN and WAN clients; where the
// two clients differ (which link axis carries A6's torque, which limit an
// issue reports) the caller chooses.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <tavrel/qov/data.h>

namespace tavrel {
namespace qov_client {

// Frames of the arm's links "link1" to "link7" (index 0 to 6) in the base frame.
struct LinkFrames {
  std::array<Eigen::Vector3d, 7> position;
  std::array<Eigen::Matrix3d, 7> rotation;
  LinkFrames() {
    for (auto& p : position) p.setZero();
    for (auto& r : rotation) r.setIdentity();
  }
};

constexpr double kMaxDrivingForce = 25.0;      // N, norm of the summed repulsive force
constexpr double kMaxDrivingMoment = 3.0;      // N*m, norm of the summed repulsive moment
constexpr double kElbowMargin = 0.05;          // m short of the stretched reference
constexpr double kElbowForce = 25.0;           // N, top of the elbow sigmoid
constexpr double kElbowDamping = 22.5;         // N*s/m on the TCP velocity inside the margin
constexpr double kWristZone = 0.17453292519943295;         // 10 deg
constexpr double kWristTorque = 3.0;                       // N*m, top of the wrist sigmoid
constexpr double kWristSingularCentre = 1.3788101090755203;  // 79 deg
constexpr double kWristSingularSlope = -34.37746770784939;   // -6 / 10 deg
constexpr double kWristSingularStart = 1.2915436464758039;   // 74 deg
constexpr double kWristSingularLimit = 1.4660765716752369;   // 84 deg
constexpr double kJointLimitZone = 0.17976891295541597;      // 10.3 deg
constexpr double kDirectionEpsilon = 2.220446049250313e-16;
constexpr double kFoldedA2Band = 0.2617993877991494;     // 15 deg
constexpr double kFoldedA3Bound = 1.2217304763960306;    // 70 deg
constexpr double kFoldedNegativeCone = 2.6179938779914944;  // 150 deg
constexpr double kFoldedPositiveCone = 0.5235987755982988;  // 30 deg

// v scaled down to `limit` when its norm is strictly above it.
Eigen::Vector3d ClampNorm(const Eigen::Vector3d& v, double limit);

struct ElbowRepulsion {
  Eigen::Vector3d force = Eigen::Vector3d::Zero();
  double margin = 0.0;  // reference length minus the link2-link6 distance (m)
  bool near = false;    // margin strictly below kElbowMargin
};
// Sigmoid force from the TCP toward the shoulder ("link2"), damped by the
// TCP's linear velocity inside the margin.
ElbowRepulsion ComputeElbowRepulsion(const Eigen::Vector3d& link2, const Eigen::Vector3d& link6,
                                     const Eigen::Vector3d& tcp, double reference_length,
                                     const Eigen::Vector3d& tcp_linear_velocity);

// Virtual torque (N*m) pushing a wrist joint back from the limit on the side
// of its sign: the upper limit for q > 0, the lower one otherwise.
double WristTorque(double q, double upper, double lower);
// A6 kept out of the wrist singularity: the upper-limit sigmoid with 84 deg
// in place of the limit (used for q > 0 only).
double WristSingularTorque(double q);
// Strictly inside 10 deg of either limit.
bool NearWristLimit(double q, double upper, double lower);

// Points of the freeze tests: TCP and the origins of link2, link3, link4, link6.
struct FreezeGeometry {
  Eigen::Vector3d p, p2, p3, p4, p6;
};
// Whether the driving force F would push joint `index` (0 to 3: A1 to A4)
// further toward the limit it is near; never for other indices.
bool JointLimitFreeze(std::size_t index, bool near_upper, const FreezeGeometry& g,
                      const Eigen::Vector3d& F);

enum class FoldedPosture { kNone, kNegative, kPositive };
// A2 within 15 deg of zero and A3 strictly beyond -70 deg or +70 deg.
FoldedPosture ClassifyFoldedPosture(double a2, double a3);
// Freeze when the force is not within 30 deg of the direction that unfolds
// the arm (-y of link3 for kNegative, +y for kPositive). A zero force or axis
// has no direction and never freezes.
bool FoldedPostureFreeze(FoldedPosture posture, const Eigen::Vector3d& F, const Eigen::Vector3d& y3);

// First joint (index) whose |velocity| is strictly above 0.55 (A4, at dof_e + 3)
// or 0.75 (others) of its limit, or -1; its threshold in `threshold`.
int FirstFastJoint(const std::vector<double>& velocity, const std::vector<double>& velocity_max,
                   std::size_t dof, std::size_t dof_e, double& threshold);

// Sum g of the driving wrench half plus the operator's raw wrench half, with
// the locked axes removed: TCP locks in the measured TCP frame (rotation
// R_tcp), WORLD locks in the base frame; any other frame locks nothing.
Eigen::Vector3d ApplyAxisLock(qov::CoordType coord, const std::array<bool, 3>& locked,
                              const Eigen::Matrix3d& R_tcp, const Eigen::Vector3d& g,
                              const Eigen::Vector3d& raw_world, const Eigen::Vector3d& raw_tcp);

}  // namespace qov_client
}  // namespace tavrel
