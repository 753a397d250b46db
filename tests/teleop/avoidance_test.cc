// Repulsion, freeze tests, joint-velocity check and axis locks on chosen
// geometry: the boundaries are the points where a wrong comparison shows.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "teleop/avoidance.h"

namespace tavrel::qov_client {
namespace {

constexpr double kDeg = M_PI / 180.0;

TEST(Avoidance, ClampNormKeepsTheLimitAndScalesAbove) {
  EXPECT_EQ(ClampNorm(Eigen::Vector3d(25.0, 0, 0), 25.0), Eigen::Vector3d(25.0, 0, 0));
  EXPECT_EQ(ClampNorm(Eigen::Vector3d(30.0, 0, 0), 25.0), Eigen::Vector3d(25.0, 0, 0));
  const Eigen::Vector3d m = ClampNorm(Eigen::Vector3d(3.0, 4.0, 0.0), 3.0);
  EXPECT_NEAR(m.norm(), 3.0, 1e-12);
  EXPECT_NEAR(m.x() / m.y(), 0.75, 1e-12);
}

// The sigmoid toward the shoulder: ~1.19 N at the margin, 12.5 N half-way,
// ~23.8 N fully stretched; damping of the TCP velocity only inside the margin.
TEST(Avoidance, ElbowForceAlongTheSigmoidAndDampedInsideTheMargin) {
  const double L0 = 0.125;
  const Eigen::Vector3d link2(0, 0, 0), tcp(0.3, 0, 0), v(0.1, 0, 0);
  struct Case {
    double d;
    double force;
    bool near;
  } cases[] = {{L0 - 0.05, 1.19, false}, {L0 - 0.025, 12.5, true}, {L0, 23.8, true}, {0.01, 0.0, false}};
  for (const Case& c : cases) {
    const ElbowRepulsion e = ComputeElbowRepulsion(link2, Eigen::Vector3d(c.d, 0, 0), tcp, L0, v);
    EXPECT_EQ(e.near, c.near) << c.d;
    const double sigmoid = -e.force.x() - (c.near ? 22.5 * 0.1 : 0.0);
    EXPECT_NEAR(sigmoid, c.force, 0.02) << c.d;
    EXPECT_EQ(e.force.y(), 0.0);
  }
  // 0.125 - 0.075 is exactly 0.05: not near (strict comparison).
  const ElbowRepulsion edge = ComputeElbowRepulsion(link2, Eigen::Vector3d(0.125 - 0.05, 0, 0), tcp, L0, v);
  EXPECT_EQ(edge.margin, 0.05);
  EXPECT_FALSE(edge.near);
  // A TCP on the shoulder gives no direction, hence no force.
  EXPECT_TRUE(ComputeElbowRepulsion(link2, Eigen::Vector3d(0.1, 0, 0), link2, L0, Eigen::Vector3d::Zero())
                  .force.isZero(0.0));
}

TEST(Avoidance, WristTorquesPushAwayFromTheNearLimit) {
  const double u = 2.4, l = -2.4;
  EXPECT_NEAR(WristTorque(u - 5 * kDeg, u, l), -1.5, 1e-9);
  EXPECT_NEAR(WristTorque(u - 4 * kDeg, u, l), -1.94, 0.01);
  EXPECT_NEAR(WristTorque(l + 4 * kDeg, u, l), 1.94, 0.01);
  EXPECT_GT(WristTorque(0.0, u, l), 0.0);  // zero uses the lower-limit side
  EXPECT_LT(WristTorque(0.0, u, l), 1e-12);
  EXPECT_NEAR(WristSingularTorque(79 * kDeg), -1.5, 1e-9);
  EXPECT_NEAR(WristSingularTorque(80 * kDeg), -1.94, 0.01);
  EXPECT_TRUE(NearWristLimit(u - 9 * kDeg, u, l));
  EXPECT_FALSE(NearWristLimit(u - 11 * kDeg, u, l));
  EXPECT_TRUE(NearWristLimit(l + 9 * kDeg, u, l));
}

TEST(Avoidance, FreezeTestsByJointAndLimit) {
  // Arm in the x-z plane: shoulder up, elbow forward, TCP in front.
  FreezeGeometry g;
  g.p = Eigen::Vector3d(0.5, 0, 0.4);
  g.p2 = Eigen::Vector3d(0, 0, 0.3);
  g.p3 = Eigen::Vector3d(0, 0, 0.3);
  g.p4 = Eigen::Vector3d(0.3, 0, 0.5);
  g.p6 = Eigen::Vector3d(0.45, 0, 0.4);
  const Eigen::Vector3d inward = g.p2 - g.p6;  // from the wrist toward the shoulder
  const Eigen::Vector3d left(0, 1, 0), right(0, -1, 0), up(0, 0, 1), down(0, 0, -1);
  struct Case {
    size_t index;
    bool upper;
    Eigen::Vector3d F;
    bool freeze;
    const char* what;
  } cases[] = {
      {0, true, left, true, "A1 upper: moment about the shoulder axis positive"},
      {0, true, right, false, "A1 upper: the other way"},
      {0, false, right, true, "A1 lower: negative moment"},
      {0, true, Eigen::Vector3d::Zero(), false, "A1 upper: zero force"},
      {0, false, Eigen::Vector3d::Zero(), true, "A1 lower: zero force"},
      {1, true, down, true, "A2: component along p2 negative"},
      {1, false, up, false, "A2: along p2"},
      {2, true, left, true, "A3 upper: moment about the upper arm positive"},
      {2, false, left, false, "A3 lower: the same force"},
      {2, false, right, true, "A3 lower: negative moment"},
      {3, true, inward, true, "A4: toward the shoulder"},
      {3, false, -inward, false, "A4: outward"},
      {3, true, Eigen::Vector3d::Zero(), true, "A4: zero force"},
      {4, true, inward, false, "A5 never"},
      {6, false, inward, false, "A7 never"},
  };
  for (const Case& c : cases) EXPECT_EQ(JointLimitFreeze(c.index, c.upper, g, c.F), c.freeze) << c.what;
}

TEST(Avoidance, FoldedPostureIsExaminedOnlyWithA2NearZero) {
  EXPECT_EQ(ClassifyFoldedPosture(20 * kDeg, -80 * kDeg), FoldedPosture::kNone);
  EXPECT_EQ(ClassifyFoldedPosture(10 * kDeg, -75 * kDeg), FoldedPosture::kNegative);
  EXPECT_EQ(ClassifyFoldedPosture(-10 * kDeg, 75 * kDeg), FoldedPosture::kPositive);
  EXPECT_EQ(ClassifyFoldedPosture(0.0, 60 * kDeg), FoldedPosture::kNone);

  const Eigen::Vector3d y3(0.0, 1.0, 0.0);
  // Negative side: a force along -y3 (within 30 deg of it) unfolds and passes.
  EXPECT_FALSE(FoldedPostureFreeze(FoldedPosture::kNegative, Eigen::Vector3d(0, -2, 0), y3));
  EXPECT_TRUE(FoldedPostureFreeze(FoldedPosture::kNegative, Eigen::Vector3d(1, 0, 0), y3));
  // Positive side: a force along +y3 passes, anything else freezes.
  EXPECT_FALSE(FoldedPostureFreeze(FoldedPosture::kPositive, Eigen::Vector3d(0, 3, 0), y3));
  EXPECT_TRUE(FoldedPostureFreeze(FoldedPosture::kPositive, Eigen::Vector3d(0, -3, 0), y3));
  // No direction, no decision: a zero force never freezes.
  EXPECT_FALSE(FoldedPostureFreeze(FoldedPosture::kNegative, Eigen::Vector3d::Zero(), y3));
  EXPECT_FALSE(FoldedPostureFreeze(FoldedPosture::kPositive, Eigen::Vector3d::Zero(), y3));
  // A force straight into the posture, along a skewed axis: the cosine
  // rounds past +-1 for some axes, which must neither give NaN nor let the
  // force through.
  int checked = 0;
  for (int i = 1; i <= 200; ++i) {
    const Eigen::Vector3d axis = Eigen::Vector3d(std::sin(i * 1.3), std::cos(i * 0.7), std::sin(i * 2.9)).normalized();
    for (double k : {1.0, 3.0, 7.0, 123.456}) {
      EXPECT_TRUE(FoldedPostureFreeze(FoldedPosture::kNegative, k * axis, axis)) << i << " " << k;
      EXPECT_TRUE(FoldedPostureFreeze(FoldedPosture::kPositive, -k * axis, axis)) << i << " " << k;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 800);
}

TEST(Avoidance, FirstFastJointUsesStrictThresholds) {
  const std::vector<double> vmax(7, 2.0);
  double thr = 0.0;
  std::vector<double> v(7, 0.0);
  v[0] = 1.5;  // exactly 0.75 of the limit: not large
  v[3] = 1.1;  // exactly 0.55 of A4's limit: not large
  EXPECT_EQ(FirstFastJoint(v, vmax, 7, 0, thr), -1);
  v[3] = 1.11;
  v[5] = -1.9;
  EXPECT_EQ(FirstFastJoint(v, vmax, 7, 0, thr), 3);
  EXPECT_DOUBLE_EQ(thr, 1.1);
  v[3] = 0.0;
  EXPECT_EQ(FirstFastJoint(v, vmax, 7, 0, thr), 5);
  EXPECT_DOUBLE_EQ(thr, 1.5);
}

TEST(Avoidance, AxisLocksInTheirFrame) {
  const Eigen::Vector3d g(1.0, 2.0, 3.0), raw_world(0.5, 0.0, 0.0), raw_tcp(0.0, 0.0, 0.25);
  // TCP turned 90 deg about z: its x axis is the world's y.
  const Eigen::Matrix3d R = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const std::array<bool, 3> x_locked{true, false, false};
  EXPECT_TRUE(ApplyAxisLock(qov::CoordType::UNKNOWN, x_locked, R, g, raw_world, raw_tcp)
                  .isApprox(Eigen::Vector3d(1.5, 2.0, 3.0)));
  EXPECT_TRUE(ApplyAxisLock(qov::CoordType::WORLD, x_locked, R, g, raw_world, raw_tcp)
                  .isApprox(Eigen::Vector3d(0.0, 2.0, 3.0)));
  const Eigen::Vector3d tcp_locked = ApplyAxisLock(qov::CoordType::TCP, x_locked, R, g, raw_world, raw_tcp);
  EXPECT_NEAR(tcp_locked.x(), 1.0, 1e-12);  // the world x is the TCP's -y: kept
  EXPECT_NEAR(tcp_locked.y(), 0.0, 1e-12);  // the world y is the TCP's x: locked
  EXPECT_NEAR(tcp_locked.z(), 3.25, 1e-12);
  EXPECT_TRUE(ApplyAxisLock(qov::CoordType::WORLD, {true, true, true}, R, g, raw_world, raw_tcp).isZero(0.0));
}

}  // namespace
}  // namespace tavrel::qov_client
