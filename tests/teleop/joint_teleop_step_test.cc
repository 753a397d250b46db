// The joint-space pair's cycle, cycle by cycle from scripted state samples:
// coupling, holding, the soft limit, the velocity guard and inertia shaping.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "teleop/joint_teleop_step.h"

namespace tavrel::qov_client {
namespace {

// Joint count of the scripted arms, used for every vector below.
constexpr size_t kN = 7;
// Used only to turn degrees into radians for the soft-limit zone and positions.
constexpr double kPi = 3.14159265358979323846;

// Limits are per joint: positions within ±2.8 down to ±2.2 rad, velocity limit 2.0 rad/s on joints
// 0-3 and 3.0 on 4-6; the nominal stiffness matches the simulated robots'.
mox::RobotInfo Info(const std::string& sn) {
  mox::RobotInfo info;
  info.serial_number = sn;
  info.DoF_m = info.DoF = kN;
  info.K_q_nom = {6000, 6000, 4200, 4200, 1500, 1500, 1500};
  info.joint_pos_upper = {2.8, 2.7, 2.6, 2.5, 2.4, 2.3, 2.2};
  info.joint_pos_lower = {-2.8, -2.7, -2.6, -2.5, -2.4, -2.3, -2.2};
  info.joint_vel_max = {2.0, 2.0, 2.0, 2.0, 3.0, 3.0, 3.0};
  return info;
}

// A state sample with positions, velocities and external torques; velocities and torques default
// to zero.
mox::RobotStates Sample(std::vector<double> q, std::vector<double> dq = std::vector<double>(kN, 0.0),
                        std::vector<double> tau_ext = std::vector<double>(kN, 0.0)) {
  mox::RobotStates s;
  s.link_position = std::move(q);
  s.link_velocity = std::move(dq);
  s.torque_ext = std::move(tau_ext);
  return s;
}

// Leader and follower velocities have opposite signs, so a command shows which arm's velocities
// were copied.
const std::vector<double> kZero(kN, 0.0);
const std::vector<double> kLeaderQ = {0.1, -0.4, 0.2, 1.2, -0.3, 0.8, 0.5};
const std::vector<double> kFollowerQ = {0.15, -0.35, 0.1, 1.1, -0.2, 0.9, 0.4};
const std::vector<double> kLeaderDq = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07};
const std::vector<double> kFollowerDq = {-0.01, -0.02, -0.03, -0.04, -0.05, -0.06, -0.07};
// Held targets of ±1 on every joint differ from every measured position, so a command shows
// whether it came from the held targets or from a measurement.
const std::vector<double> kHeldLeader = {1, 1, 1, 1, 1, 1, 1};
const std::vector<double> kHeldFollower = {-1, -1, -1, -1, -1, -1, -1};

class JointStep : public ::testing::Test {
 protected:
  // Inertia shaping starts disabled on every joint, and the held targets are preset before any
  // cycle runs.
  JointStep() : step_(Info("Kappa1-L"), Info("Kappa1-F")) {
    settings_.inertia_shaping.assign(kN, {false, 1.0});
    step_.SetHeldTargets(kHeldLeader, kHeldFollower);
  }
  // The settings are passed on each cycle, so a test can change settings_ between two Runs.
  JointStepReport Run(bool activated, const mox::RobotStates& l, const mox::RobotStates& f) {
    return step_.Run(l, f, activated, settings_);
  }
  JointTeleopStep step_;
  JointTeleopSettings settings_;
};

TEST_F(JointStep, NotActivatedStreamsTheHeldTargetsAtRest) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Measured positions and velocities are ignored while not activated: every cycle streams the
    // preset held targets at rest.
    const JointStepReport r = Run(false, Sample(kLeaderQ, kLeaderDq), Sample(kFollowerQ, kFollowerDq));
    EXPECT_TRUE(r.streamable);
    EXPECT_FALSE(r.guard_tripped);
    EXPECT_EQ(step_.leader_command().position, kHeldLeader);
    EXPECT_EQ(step_.follower_command().position, kHeldFollower);
    EXPECT_EQ(step_.leader_command().velocity, kZero);
    EXPECT_EQ(step_.follower_command().velocity, kZero);
    EXPECT_EQ(step_.leader_command().acceleration, kZero);
  }
}

TEST_F(JointStep, ActivatedEachRobotIsCommandedToTheOthersMeasuredJoints) {
  // Coupling is crossed: each robot is commanded to the other's measured positions and velocities,
  // with zero acceleration while shaping is off.
  const JointStepReport r = Run(true, Sample(kLeaderQ, kLeaderDq), Sample(kFollowerQ, kFollowerDq));
  EXPECT_FALSE(r.guard_tripped);
  EXPECT_EQ(r.soft_limit_joints, 0u);
  EXPECT_EQ(step_.leader_command().position, kFollowerQ);
  EXPECT_EQ(step_.leader_command().velocity, kFollowerDq);
  EXPECT_EQ(step_.leader_command().acceleration, kZero);
  EXPECT_EQ(step_.follower_command().position, kLeaderQ);
  EXPECT_EQ(step_.follower_command().velocity, kLeaderDq);
  EXPECT_EQ(step_.follower_command().acceleration, kZero);
}

TEST_F(JointStep, DeactivationHoldsEachRobotWhereItWasMeasured) {
  Run(true, Sample(kLeaderQ), Sample(kFollowerQ));
  std::vector<double> moved_l = kLeaderQ, moved_f = kFollowerQ;
  moved_l[2] += 0.05;
  moved_f[2] -= 0.05;
  // The first uncoupled cycle holds each robot at the position measured in that cycle, not at the
  // preset held targets.
  Run(false, Sample(moved_l, kLeaderDq), Sample(moved_f, kFollowerDq));
  EXPECT_EQ(step_.leader_command().position, moved_l);
  EXPECT_EQ(step_.follower_command().position, moved_f);
  EXPECT_EQ(step_.leader_command().velocity, kZero);
  EXPECT_EQ(step_.follower_command().velocity, kZero);
  // Later cycles keep those targets while the robots drift.
  Run(false, Sample(kLeaderQ), Sample(kFollowerQ));
  EXPECT_EQ(step_.leader_command().position, moved_l);
  EXPECT_EQ(step_.follower_command().position, moved_f);
}

TEST_F(JointStep, SoftLimitKeepsTheLeaderJointInsideTheZoneAtItsLastTargetAtRest) {
  settings_.soft_limit_enabled = true;
  // A 10 degree zone, about 0.1745 rad.
  settings_.soft_limit_zone = 10.0 / 180.0 * kPi;
  Run(true, Sample(kLeaderQ), Sample(kFollowerQ));  // every joint inside: the last targets
  struct Case {
    const char* what;
    double leader_joint3;
    bool held;
  };
  // Joint 3's limits are ±2.5 rad: 5 degrees inside either limit is within the zone, 15 degrees is
  // not.
  const Case cases[] = {
      {"5 degrees below the upper limit", 2.5 - 5.0 / 180.0 * kPi, true},
      {"5 degrees above the lower limit", -2.5 + 5.0 / 180.0 * kPi, true},
      {"15 degrees below the upper limit", 2.5 - 15.0 / 180.0 * kPi, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> q_l = kLeaderQ, q_f = kFollowerQ;
    q_l[3] = c.leader_joint3;
    // The follower's joint 3 is set to 0.7, so following (0.7) and holding (1.1 from the previous
    // cycle) give different leader targets.
    q_f[3] = 0.7;
    q_f[0] += 0.01;
    const JointStepReport r = Run(true, Sample(q_l, kLeaderDq), Sample(q_f, kFollowerDq));
    // Bit 3 of the mask, 1u << 3 = 8, marks the held joint.
    EXPECT_EQ(r.soft_limit_joints, c.held ? 1u << 3 : 0u);
    EXPECT_DOUBLE_EQ(step_.leader_command().position[3], c.held ? kFollowerQ[3] : 0.7);
    EXPECT_DOUBLE_EQ(step_.leader_command().velocity[3], c.held ? 0.0 : kFollowerDq[3]);
    // The other joints follow the follower, and the follower follows the leader whole.
    EXPECT_DOUBLE_EQ(step_.leader_command().position[0], q_f[0]);
    EXPECT_DOUBLE_EQ(step_.leader_command().velocity[0], kFollowerDq[0]);
    EXPECT_EQ(step_.follower_command().position, q_l);
    EXPECT_EQ(step_.follower_command().velocity, kLeaderDq);
    // Back inside for the next case.
    Run(true, Sample(kLeaderQ), Sample(kFollowerQ));
  }
}

TEST_F(JointStep, VelocityGuardDeactivatesAndBothRobotsHoldTheirOwnPositions) {
  struct Case {
    const char* what;
    bool leader_side;
    size_t joint;
    double speed;  // joint limits: 2.0 (joints 0-3), 3.0 (4-6)
    bool trips;
  };
  // The threshold is 90 % of each joint's limit, compared by magnitude and strictly: 0.9 × 2.0 =
  // 1.8, so -1.81 trips but 1.8 does not; 0.9 × 3.0 = 2.7, so 2.71 on joint 5 trips and 2.5 on
  // joint 4 does not.
  const Case cases[] = {
      {"follower joint just over 90 %", false, 1, -1.81, true},
      {"leader wrist joint over 90 % of its own limit", true, 5, 2.71, true},
      {"exactly 90 % does not trip", false, 2, 1.8, false},
      {"a wrist at 2.5 rad/s is within its 3 rad/s limit", true, 4, 2.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restart clears the previous case's trip, and one coupled cycle precedes the fast sample.
    step_.Restart();
    Run(true, Sample(kLeaderQ), Sample(kFollowerQ));
    std::vector<double> dq(kN, 0.0);
    dq[c.joint] = c.speed;
    const mox::RobotStates l = Sample(kLeaderQ, c.leader_side ? dq : kZero);
    const mox::RobotStates f = Sample(kFollowerQ, c.leader_side ? kZero : dq);
    const JointStepReport r = Run(true, l, f);
    EXPECT_EQ(r.guard_tripped, c.trips);
    // Each side has its own mask of fast joints, with one bit per joint index.
    EXPECT_EQ(c.leader_side ? r.leader_fast_joints : r.follower_fast_joints, c.trips ? 1u << c.joint : 0u);
    if (c.trips) {
      // In the tripping cycle already: own positions, no velocity.
      EXPECT_EQ(step_.leader_command().position, kLeaderQ);
      EXPECT_EQ(step_.follower_command().position, kFollowerQ);
      EXPECT_EQ(step_.leader_command().velocity, kZero);
      EXPECT_EQ(step_.follower_command().velocity, kZero);
    } else {
      // Without a trip the pair stays crossed.
      EXPECT_EQ(step_.leader_command().position, kFollowerQ);
    }
  }
}

TEST_F(JointStep, InertiaShapingTurnsExternalTorqueIntoAcceleration) {
  // Shaped acceleration is torque over inertia on enabled joints: joint 0 gives 3.0 / 2.0 = 1.5
  // and -1.0 / 2.0 = -0.5, joint 4 gives -0.5 / 0.25 = -2.0 and 0.75 / 0.25 = 3.0; disabled joint
  // 5's negative inertia is never used, and these divisions are exact in binary.
  settings_.inertia_shaping[0] = {true, 2.0};
  settings_.inertia_shaping[4] = {true, 0.25};
  settings_.inertia_shaping[5] = {false, -1.0};
  const std::vector<double> tau_l = {3.0, 1.0, 1.0, 1.0, -0.5, 4.0, 1.0};
  const std::vector<double> tau_f = {-1.0, 1.0, 1.0, 1.0, 0.75, 4.0, 1.0};
  for (bool activated : {false, true}) {
    SCOPED_TRACE(activated ? "activated" : "not activated");
    Run(activated, Sample(kLeaderQ, kZero, tau_l), Sample(kFollowerQ, kZero, tau_f));
    const std::vector<double> want_l = {1.5, 0, 0, 0, -2.0, 0, 0};
    const std::vector<double> want_f = {-0.5, 0, 0, 0, 3.0, 0, 0};
    EXPECT_EQ(step_.leader_command().acceleration, want_l);
    EXPECT_EQ(step_.follower_command().acceleration, want_f);
  }
}

TEST_F(JointStep, SampleWithoutEveryJointIsNotStreamed) {
  mox::RobotStates short_sample = Sample(kLeaderQ);
  // A sample with only three torques, or an empty one, is not streamed; the commands stay at the
  // preset held targets.
  short_sample.torque_ext.resize(3);
  EXPECT_FALSE(Run(true, short_sample, Sample(kFollowerQ)).streamable);
  EXPECT_FALSE(Run(true, Sample(kLeaderQ), mox::RobotStates{}).streamable);
  EXPECT_EQ(step_.leader_command().position, kHeldLeader);
}

TEST(JointStepSetup, RefusesTablesAndTargetsShorterThanTheJointCount) {
  mox::RobotInfo short_info = Info("Kappa1-F");
  // The constructor refuses a velocity-limit table shorter than DoF, and SetHeldTargets refuses
  // targets shorter than the joint count.
  short_info.joint_vel_max.resize(6);
  EXPECT_THROW(JointTeleopStep(Info("Kappa1-L"), short_info), std::invalid_argument);
  JointTeleopStep step(Info("Kappa1-L"), Info("Kappa1-F"));
  EXPECT_THROW(step.SetHeldTargets(std::vector<double>(6, 0.0), kZero), std::invalid_argument);
}

}  // namespace
}  // namespace tavrel::qov_client
