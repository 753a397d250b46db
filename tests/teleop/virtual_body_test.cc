// The virtual body's integration and the target blend, against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "teleop/virtual_body.h"

namespace tavrel::qov_client {
namespace {

constexpr double kMass = 0.1;
constexpr double kCycle = 0.001;

VirtualBodyState BodyAtRest() {
  VirtualBodyState b;
  b.inv_inertia = EllipsoidInverseInertia(kMass, Eigen::Vector3d(0.18, 0.18, 0.18));
  ResetBody(b, Eigen::Vector3d(0.5, 0.0, 0.5), Eigen::Quaterniond::Identity());
  return b;
}

TEST(VirtualBody, InverseInertiaOfTheDefaultEllipsoid) {
  const Eigen::Matrix3d inv = EllipsoidInverseInertia(kMass, Eigen::Vector3d(0.18, 0.18, 0.18));
  const double expected = 1.0 / (0.020000000000000004 * (0.18 * 0.18 + 0.18 * 0.18));
  EXPECT_DOUBLE_EQ(inv(0, 0), expected);
  EXPECT_NEAR(inv(1, 1), 771.6, 0.1);
  EXPECT_EQ(inv(0, 1), 0.0);
}

// A constant force on a damped mass: v(t) = F/b (1 - exp(-b t / m)); RK4
// with 100 substeps follows it closely and the velocity tends to F / b.
TEST(VirtualBody, TranslationFollowsTheDampedMassSolution) {
  VirtualBodyState b = BodyAtRest();
  const Eigen::Vector3d F(10.0, 0.0, 0.0);
  IntegrateTranslation(b, F, kMass, 22.5);
  EXPECT_NEAR(b.linear_vel.x(), 10.0 / 22.5 * (1.0 - std::exp(-22.5 * kCycle / kMass)), 1e-9);
  EXPECT_NEAR(b.linear_vel.x(), 0.0896, 1e-4);
  for (int i = 0; i < 200; ++i) IntegrateTranslation(b, F, kMass, 22.5);
  EXPECT_NEAR(b.linear_vel.x(), 10.0 / 22.5, 1e-9);
  EXPECT_EQ(b.linear_vel.y(), 0.0);
  // 25 N against the largest damping outside a fast joint: about 0.37 m/s.
  for (int i = 0; i < 200; ++i) IntegrateTranslation(b, Eigen::Vector3d(0, 25.0, 0), kMass, 67.5);
  EXPECT_NEAR(b.linear_vel.y(), 25.0 / 67.5, 1e-9);
}

// Inside the deadband the body is not pushed but keeps moving against its
// damping: its velocity decays instead of standing as a stale reference.
TEST(VirtualBody, ForceInsideTheDeadbandLetsTheVelocityDecay) {
  VirtualBodyState b = BodyAtRest();
  for (int i = 0; i < 100; ++i) IntegrateTranslation(b, Eigen::Vector3d(10.0, 0, 0), kMass, 22.5);
  const double v0 = b.linear_vel.x();
  const double x0 = b.position.x();
  IntegrateTranslation(b, Eigen::Vector3d(0.5, 0, 0), kMass, 22.5);  // exactly the deadband
  EXPECT_NEAR(b.linear_vel.x(), v0 * std::exp(-22.5 * kCycle / kMass), 1e-9);
  EXPECT_GT(b.position.x(), x0);
  for (int i = 0; i < 100; ++i) IntegrateTranslation(b, Eigen::Vector3d(0.3, 0.2, 0), kMass, 22.5);
  EXPECT_LT(std::fabs(b.linear_vel.x()), 1e-9);

  VirtualBodyState rest = BodyAtRest();
  IntegrateTranslation(rest, Eigen::Vector3d(0.5, 0, 0), kMass, 22.5);
  EXPECT_EQ(rest.position, Eigen::Vector3d(0.5, 0.0, 0.5));
  EXPECT_TRUE(rest.linear_vel.isZero(0.0));
}

TEST(VirtualBody, MomentInsideTheDeadbandLeavesABodyAtRestUnchanged) {
  VirtualBodyState b = BodyAtRest();
  IntegrateRotation(b, Eigen::Vector3d(0.0, 0.0, 0.1), Eigen::Quaterniond::Identity(), 0.75);
  EXPECT_EQ(b.quat, Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_TRUE(b.angular_vel.isZero(0.0));
  IntegrateRotation(b, Eigen::Vector3d(0.0, 0.0, 0.2), Eigen::Quaterniond::Identity(), 0.75);
  EXPECT_GT(b.angular_vel.z(), 0.0);
  EXPECT_GT(b.quat[3], 0.0);  // turned about +z
}

// The quaternion integrates without normalising inside a cycle; once per
// cycle it is brought back to unit length, so it never drifts.
TEST(VirtualBody, QuaternionStaysUnitOverManyCycles) {
  VirtualBodyState b = BodyAtRest();
  const Eigen::Quaterniond tcp(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized()));
  for (int i = 0; i < 5000; ++i) IntegrateRotation(b, Eigen::Vector3d(0.5, -0.4, 1.0), tcp, 0.75);
  EXPECT_NEAR(b.quat.norm(), 1.0, 1e-12);
  EXPECT_GT(b.angular_vel.norm(), 0.1);
}

TEST(VirtualBody, TargetLiesSeventyPercentTowardTheMeasuredPose) {
  VirtualBodyState b = BodyAtRest();
  b.position = Eigen::Vector3d(1.0, 0.0, 0.0);
  b.linear_vel = Eigen::Vector3d(0.2, 0.0, 0.0);
  b.angular_vel = Eigen::Vector3d(0.0, 0.0, 0.4);
  const Eigen::Quaterniond body_q(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()));
  b.quat << body_q.w(), body_q.x(), body_q.y(), body_q.z();
  TcpState tcp;
  tcp.position = Eigen::Vector3d(0.0, 1.0, 0.0);
  tcp.tcp_quat = Eigen::Quaterniond::Identity();
  TargetState t;
  // A zero force and moment: the velocities decay over the cycle.
  ComputeTargetPose(b, t, tcp, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), kMass, 22.5, 0.75, 0.3);
  EXPECT_NEAR(t.pose[0], 0.3 * b.position.x(), 1e-12);
  EXPECT_NEAR(t.pose[1], 0.7, 1e-12);
  EXPECT_NEAR(t.velocity[0], 0.3 * b.linear_vel.x(), 1e-15);
  EXPECT_NEAR(t.velocity[5], 0.3 * b.angular_vel.z(), 1e-15);
  const Eigen::Quaterniond body_now(b.quat[0], b.quat[1], b.quat[2], b.quat[3]);
  const double body_angle = 2.0 * std::atan2(body_now.z(), body_now.w());
  EXPECT_NEAR(2.0 * std::atan2(t.pose[6], t.pose[3]), 0.3 * body_angle, 1e-9);
  EXPECT_NEAR(t.quat.norm(), 1.0, 1e-12);
}

TEST(VirtualBody, BlendOutsideItsRangeIsRefusedWithItsValue) {
  EXPECT_NO_THROW(CheckBlend(0.3));
  EXPECT_NO_THROW(CheckBlend(1.0));
  for (double c : {0.0, 1.5, -0.1}) {
    try {
      CheckBlend(c);
      ADD_FAILURE() << c;
    } catch (const std::runtime_error& e) {
      char expected[64];
      std::snprintf(expected, sizeof(expected), "Invalid scale %f", c);
      EXPECT_STREQ(e.what(), expected);
    }
  }
}

}  // namespace
}  // namespace tavrel::qov_client
