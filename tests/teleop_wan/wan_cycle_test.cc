// The numerics of one WAN side over a scripted arm: the repulsive wrench and
// its reports, the joint-limit and folded-posture locks, and the virtual body
// with its target. Where the LAN side reads alike but differs (the A6 axis,
// the limit a wrist report names, the sign of the folded-posture threshold)
// the cases below pin this side's form.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "teleop/fake_arm.h"
#include "teleop_wan/wan_cycle.h"

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;
using testing::FakeArm;

constexpr double kDeg = M_PI / 180.0;

class WanCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cycle_ = std::make_unique<WanCycle>(arm_, recorder_, /*leader=*/true, "Kappa1-L");
    cycle_->InitVBModelParams();
    // link6 turned 90 degrees about x: its z axis is the world's -y, its y axis the world's z.
    arm_.frames.rotation[5] = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  }
  // States and frames of the arm as they are now, then the repulsive wrench.
  Wrench6 Repulsive(bool limit_wrist = true) {
    recorder_.BeginKinematicCycle();
    EXPECT_TRUE(cycle_->UpdateLocalStates());
    cycle_->UpdateLocalFK();
    cycle_->BeginCycle();
    return cycle_->ComputeLocalRepulsiveForce(limit_wrist, false);
  }
  // The avoidance with a driving force `f`.
  void Avoid(const Eigen::Vector3d& f) {
    recorder_.BeginKinematicCycle();
    EXPECT_TRUE(cycle_->UpdateLocalStates());
    cycle_->UpdateLocalFK();
    cycle_->BeginCycle();
    cycle_->SetLockedWrench(f, Eigen::Vector3d::Zero());
    cycle_->LocalJntLimitAvoidance(false);
  }
  std::vector<qov::TeleopIssue> Issues(TeleopIssueCode code) {
    std::vector<qov::TeleopIssue> out;
    for (const auto& i :
         recorder_.Build(false, false, false, true, false, false, false, TeleopIssueSide::LEADER).issues) {
      if (i.code == code && i.side == TeleopIssueSide::LEADER) out.push_back(i);
    }
    return out;
  }
  double& q(int joint) { return arm_.states.link_position[static_cast<size_t>(joint - 1)]; }
  double Upper(int joint) const { return arm_.info().joint_pos_upper[static_cast<size_t>(joint - 1)]; }
  double Lower(int joint) const { return arm_.info().joint_pos_lower[static_cast<size_t>(joint - 1)]; }

  FakeArm arm_;
  TeleopStatusRecorder recorder_;
  std::unique_ptr<WanCycle> cycle_;
};

TEST_F(WanCycleTest, ElbowNearlyStretchedPullsBackWithDamping) {
  EXPECT_NEAR(cycle_->max_elbow_span(), 0.8, 1e-12);
  arm_.frames.position[5] = Eigen::Vector3d(0.76, 0.0, 0.3);  // 0.04 m short of the stretch
  arm_.states.tcp_pose = {0.9, 0.0, 0.3, 1, 0, 0, 0};
  arm_.states.tcp_velocity = {0.1, 0, 0, 0, 0, 0};
  const Wrench6 r = Repulsive();
  // Sigmoid at d = 0.76 (centre 0.775, width 0.05), toward the shoulder, minus 22.5 N*s/m of the velocity.
  const double s = 25.0 / (1.0 + std::exp(-6.0 * (0.76 - 0.775) / 0.05));
  EXPECT_NEAR(r[0], -s - 2.25, 1e-9);
  const auto elbow = Issues(TeleopIssueCode::SINGULARITY);
  ASSERT_EQ(elbow.size(), 1u);
  EXPECT_EQ(elbow[0].joint_index, 4);
  EXPECT_NEAR(elbow[0].value, 0.04, 1e-12);
  EXPECT_EQ(elbow[0].threshold, 0.05);
}

TEST_F(WanCycleTest, WristMomentsAndTheLimitTheyAreReportedAgainst) {
  struct Case {
    const char* what;
    int joint;
    double position;
    bool limit_wrist;
    Eigen::Vector3d moment;  // expected repulsive moment
    TeleopIssueCode code;
    double threshold;
  };
  // A torque of about 1.94 N*m at 4 degrees from the limit.
  const double t4 = 3.0 / (1.0 + std::exp(-6.0 * (1.0 / 10.0)));
  const Case cases[] = {
      {"A5 below its upper limit", 5, Upper(5) - 4 * kDeg, true, {0, 0, -t4}, TeleopIssueCode::JOINT_LIMIT, Upper(5)},
      {"A5 above its lower limit", 5, Lower(5) + 4 * kDeg, true, {0, 0, t4}, TeleopIssueCode::JOINT_LIMIT, Lower(5)},
      {"A7 above its lower limit", 7, Lower(7) + 4 * kDeg, true, {0, 0, t4}, TeleopIssueCode::JOINT_LIMIT, Lower(7)},
      // About the z axis of link6, here the world's -y.
      {"A6 at 80 deg, wrist limited", 6, 80 * kDeg, true, {0, t4, 0}, TeleopIssueCode::SINGULARITY, 84 * kDeg},
      {"A6 above its lower limit", 6, Lower(6) + 4 * kDeg, true, {0, -t4, 0}, TeleopIssueCode::JOINT_LIMIT,
       Lower(6)},
      {"A6 below its upper limit, not limited", 6, Upper(6) - 4 * kDeg, false, {0, t4, 0},
       TeleopIssueCode::JOINT_LIMIT, Upper(6)},
  };
  for (const Case& c : cases) {
    arm_.states.link_position = {0.0, -0.4, 0.0, 1.2, 0.0, 0.0, 0.0};
    q(c.joint) = c.position;
    const Wrench6 r = Repulsive(c.limit_wrist);
    EXPECT_NEAR((r.tail<3>() - c.moment).norm(), 0.0, 1e-9) << c.what << ": " << r.tail<3>().transpose();
    const auto issues = Issues(c.code);
    ASSERT_EQ(issues.size(), 1u) << c.what;
    EXPECT_EQ(issues[0].joint_index, c.joint) << c.what;
    EXPECT_DOUBLE_EQ(issues[0].threshold, c.threshold) << c.what;
    if (c.code == TeleopIssueCode::SINGULARITY) {
      EXPECT_TRUE(Issues(TeleopIssueCode::JOINT_LIMIT).empty()) << c.what;
    }
    recorder_.Reset();
  }
}

TEST_F(WanCycleTest, JointLimitsLockOnlyAgainstTheLimit) {
  // TCP ahead of the shoulder: a force along -y gives p2 . (t x f) < 0.
  arm_.states.tcp_pose = {0.5, 0.0, 0.5, 1, 0, 0, 0};
  arm_.frames.position[1] = Eigen::Vector3d(0.0, 0.0, 0.3);
  struct Case {
    const char* what;
    int joint;
    bool upper;
    Eigen::Vector3d force;
    bool locks;
  };
  const Case cases[] = {
      {"A1 upper, moment negative", 1, true, {0, -5, 0}, false},
      {"A1 lower, moment negative", 1, false, {0, -5, 0}, true},
      {"A1 upper, no force", 1, true, {0, 0, 0}, false},
      {"A4 upper, no force", 4, true, {0, 0, 0}, true},
      {"A2 upper, force along p2", 2, true, {0, 0, 5}, false},
      {"A2 lower, force against p2", 2, false, {0, 0, -5}, true},
      {"A5 upper, no test", 5, true, {0, 0, -5}, false},
  };
  for (const Case& c : cases) {
    arm_.states.link_position = {0.0, -0.4, 0.0, 1.2, 0.0, 0.8, 0.0};
    const double margin = 5 * kDeg;
    q(c.joint) = c.upper ? Upper(c.joint) - margin : Lower(c.joint) + margin;
    cycle_->KeepHoldPose();
    Avoid(c.force);
    const auto issues = Issues(TeleopIssueCode::JOINT_LIMIT);
    ASSERT_EQ(issues.size(), 1u) << c.what;
    EXPECT_EQ(issues[0].joint_index, c.joint) << c.what;
    EXPECT_EQ(issues[0].threshold, c.upper ? Upper(c.joint) : Lower(c.joint)) << c.what;
    EXPECT_EQ(!cycle_->motion_free(), c.locks) << c.what;
    if (c.locks) {
      EXPECT_EQ(cycle_->locked_force(), Eigen::Vector3d::Zero()) << c.what;
      EXPECT_EQ(cycle_->body().linear_vel, Eigen::Vector3d::Zero()) << c.what;
    }
    recorder_.Reset();
  }
}

TEST_F(WanCycleTest, NarrowJointIsReportedAtBothLimitsLowerLast) {
  arm_.info_.joint_pos_upper[3] = 1.2 + 5 * kDeg;
  arm_.info_.joint_pos_lower[3] = 1.2 - 5 * kDeg;
  Avoid(Eigen::Vector3d(1, 0, 0));
  const auto issues = Issues(TeleopIssueCode::JOINT_LIMIT);
  ASSERT_EQ(issues.size(), 1u);  // one issue per joint, with the last threshold raised
  EXPECT_EQ(issues[0].joint_index, 4);
  EXPECT_DOUBLE_EQ(issues[0].threshold, 1.2 - 5 * kDeg);
}

TEST_F(WanCycleTest, FoldedPostureLocksAgainstTheUnfoldingDirection) {
  struct Case {
    const char* what;
    double a3;
    Eigen::Vector3d force;
    bool locks;
    double threshold;
  };
  // link3 untouched: its y axis is the world's y.
  const Case cases[] = {
      {"A3 at 75, force along y", 75 * kDeg, {0, 4, 0}, false, 70 * kDeg},
      {"A3 at 75, force against y", 75 * kDeg, {0, -4, 0}, true, 70 * kDeg},
      {"A3 at -75, force against y", -75 * kDeg, {0, -4, 0}, false, -70 * kDeg},
      {"A3 at -75, force along y", -75 * kDeg, {0, 4, 0}, true, -70 * kDeg},
      {"A3 at 75, no force", 75 * kDeg, {0, 0, 0}, false, 70 * kDeg},
  };
  for (const Case& c : cases) {
    arm_.states.link_position = {0.0, 10 * kDeg, c.a3, 1.2, 0.0, 0.8, 0.0};
    Avoid(c.force);
    const auto issues = Issues(TeleopIssueCode::SINGULARITY);
    ASSERT_EQ(issues.size(), 1u) << c.what;
    EXPECT_EQ(issues[0].joint_index, 3) << c.what;
    EXPECT_DOUBLE_EQ(issues[0].threshold, c.threshold) << c.what;
    EXPECT_EQ(!cycle_->motion_free(), c.locks) << c.what;
    EXPECT_EQ(issues[0].motion_locked, c.locks) << c.what;
    recorder_.Reset();
  }
}

TEST_F(WanCycleTest, BodyCoastsInsideTheDeadbandAndTheTargetBlendsSeventyThirty) {
  cycle_->InitVBModelStates();
  const Eigen::Vector3d tcp(0.5, 0.0, 0.5);
  // 10 N for one cycle at rest: (F / c)(1 - exp(-c 0.001 / m)).
  cycle_->SetLockedWrench(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d::Zero());
  cycle_->ComputeLocalTargetPose();
  const double v1 = 10.0 / 22.5 * (1.0 - std::exp(-22.5 * 0.001 / 0.1));
  EXPECT_NEAR(cycle_->body().linear_vel.x(), v1, 1e-9);
  EXPECT_NEAR(cycle_->target().velocity[0], 0.3 * v1, 1e-9);
  EXPECT_NEAR(cycle_->target().pose[0], 0.7 * tcp.x() + 0.3 * cycle_->body().position.x(), 1e-12);

  // Exactly 0.5 N pushes nothing: the body slows down under its damping.
  cycle_->SetLockedWrench(Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d::Zero());
  cycle_->ComputeLocalTargetPose();
  EXPECT_LT(cycle_->body().linear_vel.x(), v1);
  EXPECT_GT(cycle_->body().linear_vel.x(), 0.0);

  // A moment turns the body; its quaternion stays a unit one.
  for (int i = 0; i < 200; ++i) {
    cycle_->SetLockedWrench(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 0.8));
    cycle_->ComputeLocalTargetPose();
  }
  EXPECT_NEAR(cycle_->body().quat.norm(), 1.0, 1e-12);
  EXPECT_GT(std::fabs(cycle_->body().quat[3]), 0.01);
  const Eigen::Quaterniond target = cycle_->target().quat;
  EXPECT_NEAR(target.norm(), 1.0, 1e-12);
}

TEST_F(WanCycleTest, LockPutsTheBodyBackOnTheHoldPose) {
  cycle_->InitVBModelStates();
  cycle_->SetLockedWrench(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 0, 1));
  for (int i = 0; i < 20; ++i) cycle_->ComputeLocalTargetPose();
  cycle_->SetLockedWrench(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 0, 1));
  cycle_->LockLocal();
  cycle_->ComputeLocalTargetPose();
  EXPECT_EQ(cycle_->body().position, Eigen::Vector3d(0.5, 0.0, 0.5));
  EXPECT_EQ(cycle_->target().velocity, (std::array<double, 6>{}));
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(cycle_->target().pose[i], cycle_->hold_pose()[i], 1e-12) << i;
}

}  // namespace
}  // namespace tavrel::qov_client
