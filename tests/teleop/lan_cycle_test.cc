// The transparent LAN pair's cycle, driven cycle by cycle through scripted
// arms: what each robot is sent, what the bodies do with the driving wrench,
// when a side freezes, and how a failing cycle stops the pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "common/capture.h"
#include "common/expect.h"
#include "teleop/fake_arm.h"
#include "teleop/transparent_lan_client.h"

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;
using testing::FakeArm;

class LanCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto leader = std::make_unique<FakeArm>();
    auto follower = std::make_unique<FakeArm>();
    leader_ = leader.get();
    follower_ = follower.get();
    client_ = std::make_unique<TransparentLANClient>(std::move(leader), std::move(follower), "Kappa1-L", "Kappa1-F");
    client_->SetClock([this] { return now_ns_; });
  }

  void Run(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      client_->Step();
      now_ns_ += 1000000;
    }
  }

  void Started(bool engaged = false) {
    client_->InitCycle(true);
    client_->Start();
    client_->Engage(engaged);
  }

  bool HasIssue(TeleopIssueCode code, TeleopIssueSide side) const {
    for (const auto& i : client_->GetTeleopStatus().issues) {
      if (i.code == code && i.side == side) return true;
    }
    return false;
  }

  FakeArm* leader_ = nullptr;
  FakeArm* follower_ = nullptr;
  std::unique_ptr<TransparentLANClient> client_;
  int64_t now_ns_ = 1000000000;
};

TEST_F(LanCycle, NothingHappensBeforeInitAndStart) {
  Run(5);
  client_->InitCycle(true);
  Run(5);
  EXPECT_TRUE(leader_->commands.empty());
  EXPECT_TRUE(follower_->commands.empty());
  EXPECT_EQ(client_->cycle_count(), 0u);
  client_->Start();
  Run(3);
  EXPECT_EQ(leader_->commands.size(), 3u);
  EXPECT_EQ(follower_->commands.size(), 3u);
  EXPECT_EQ(client_->cycle_count(), 3u);
}

TEST_F(LanCycle, LifecycleGuardsKeepTheirTexts) {
  try {
    client_->Start();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::qov::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been "
                           "triggered yet");
  }
  try {
    client_->Engage(false);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::qov::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  }
}

// 10 N of the operator along x, not engaged: the leader's body tends to
// 10 / 22.5 m/s and the leader is streamed 30 % of it; the follower gets
// the pose it had at Init, every cycle, with zero velocity.
TEST_F(LanCycle, LeaderAdmittanceWhileNotEngaged) {
  leader_->states.ext_wrench_in_world_raw = {10.0, 0, 0, 0, 0, 0};
  follower_->states.ext_wrench_in_world = {-50.0, 0, 0, 0, 0, 0};  // ignored while not engaged
  Started(false);
  Run(300);
  const auto& last = leader_->commands.back();
  EXPECT_NEAR(last.velocity[0], 0.3 * 10.0 / 22.5, 1e-6);
  EXPECT_NEAR(last.velocity[0], 0.133, 0.001);
  EXPECT_EQ(last.velocity[1], 0.0);
  EXPECT_EQ(last.wrench, (std::array<double, 6>{}));
  ASSERT_EQ(follower_->commands.size(), 300u);
  for (const auto& c : follower_->commands) {
    EXPECT_EQ(c.pose, follower_->states.tcp_pose);
    EXPECT_EQ(c.velocity, (std::array<double, 6>{}));
  }
  EXPECT_DOUBLE_EQ(client_->cycle().linear_damping(), 22.5);
}

// Engaged, both bodies feel the same wrench: the same displacement.
TEST_F(LanCycle, EngagedBodiesMoveAlike) {
  follower_->states.tcp_pose = {0.2, 0.3, 0.4, 1.0, 0.0, 0.0, 0.0};
  Started(true);
  leader_->states.ext_wrench_in_world_raw = {4.0, -3.0, 2.0, 0, 0, 0};
  Run(200);
  leader_->states.ext_wrench_in_world_raw = {};
  Run(100);
  const Eigen::Vector3d leader_move = client_->cycle().local_vb().position - Eigen::Vector3d(0.5, 0.0, 0.5);
  const Eigen::Vector3d follower_move = client_->cycle().remote_vb().position - Eigen::Vector3d(0.2, 0.3, 0.4);
  EXPECT_GT(leader_move.norm(), 0.01);
  EXPECT_NEAR((leader_move - follower_move).norm(), 0.0, 1e-12);
  // Released: both bodies have come to rest (the deadband lets them coast out).
  EXPECT_LT(client_->cycle().local_vb().linear_vel.norm(), 1e-9);
  EXPECT_LT(std::fabs(follower_->commands.back().velocity[0]), 1e-9);
}

// Feedback: the follower's contact force, times the factor, cancels the
// operator's push; with factor 2 half the contact force does it.
TEST_F(LanCycle, ContactForceIsFedBackWithItsFactor) {
  struct Case {
    double factor;
    double contact;
    double expected_velocity;  // streamed leader velocity along x after settling
  } cases[] = {{1.0, -10.0, 0.0}, {2.0, -5.0, 0.0}, {1.0, -5.0, 0.3 * 5.0 / 67.5}, {0.0, -10.0, 0.3 * 10.0 / 22.5}};
  for (const Case& c : cases) {
    SetUp();
    Started(true);
    client_->SetWrenchFeedbackScalingFactor(c.factor);
    leader_->states.ext_wrench_in_world_raw = {10.0, 0, 0, 0, 0, 0};
    follower_->states.ext_wrench_in_world = {c.contact, 0, 0, 0, 0, 0};
    Run(300);
    EXPECT_NEAR(leader_->commands.back().velocity[0], c.expected_velocity, 1e-6) << c.factor << " " << c.contact;
  }
}

TEST_F(LanCycle, DampingFollowsTheDrivingForceAndJumpsForAFastJoint) {
  struct Case {
    double contact;
    double damping;
  } cases[] = {{-1.0, 32.5}, {-4.5, 67.5}, {-5.0, 67.5}, {0.0, 22.5}};
  for (const Case& c : cases) {
    SetUp();
    Started(true);
    follower_->states.ext_wrench_in_world = {c.contact, 0, 0, 0, 0, 0};
    Run(1);
    EXPECT_DOUBLE_EQ(client_->cycle().linear_damping(), c.damping) << c.contact;
  }
  follower_->states.link_velocity[6] = 1.6;  // above 0.75 of 2 rad/s
  Run(1);
  EXPECT_DOUBLE_EQ(client_->cycle().linear_damping(), 90.0);
  EXPECT_TRUE(HasIssue(TeleopIssueCode::HIGH_JOINT_VELOCITY, TeleopIssueSide::FOLLOWER));
  // The angular damping has a ceiling.
  follower_->states.ext_wrench_in_world = {0, 0, 0, 20.0, 0, 0};
  Run(1);
  EXPECT_DOUBLE_EQ(client_->cycle().angular_damping(), 40.75);
}

// The commanded repulsive force acts only while engaged and the summed
// repulsion is small. Given in the TCP frame, it is turned into the base
// frame once, with the TCP of the last cycle, and stays there however the
// operator's wrist turns afterwards.
TEST_F(LanCycle, RepulsiveCommandInTheTcpFrameIsFixedInTheBaseFrameWhenSet) {
  const auto turn_tcp = [&](double angle) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    leader_->states.tcp_pose = {0.5, 0.0, 0.5, q.w(), q.x(), q.y(), q.z()};
  };
  Started(false);
  turn_tcp(M_PI / 2);
  Run(1);  // the cycle sees the TCP turned: its x axis is the world's y
  client_->SetRepulsiveForce({5.0, 0.0, 0.0}, false);
  Run(50);
  EXPECT_NEAR(client_->cycle().local_vb().linear_vel.norm(), 0.0, 1e-12);  // not engaged: no effect
  client_->Engage(true);
  turn_tcp(0.0);  // the wrist turns back: the force stays along the world's y
  Run(300);
  Eigen::Vector3d v = client_->cycle().local_vb().linear_vel;
  EXPECT_NEAR(v.x(), 0.0, 1e-9);
  EXPECT_NEAR(v.y(), 5.0 / 67.5, 1e-6);  // 10 x 5 N > 45: top damping
  turn_tcp(-M_PI / 2);
  Run(300);
  v = client_->cycle().local_vb().linear_vel;
  EXPECT_NEAR(v.x(), 0.0, 1e-9);
  EXPECT_NEAR(v.y(), 5.0 / 67.5, 1e-6);

  // In the World frame it is taken as given.
  client_->SetRepulsiveForce({0.0, 0.0, -5.0}, true);
  Run(300);
  v = client_->cycle().local_vb().linear_vel;
  EXPECT_NEAR(v.y(), 0.0, 1e-9);
  EXPECT_NEAR(v.z(), -5.0 / 67.5, 1e-6);
  EXPECT_THROW(client_->SetRepulsiveForce({NAN, 0, 0}, true), std::invalid_argument);
  EXPECT_THROW(client_->SetRepulsiveForce({0, INFINITY, 0}, true), std::invalid_argument);
}

// Before Init has read the leader's pose there is no TCP frame to turn a
// force from: refused, while a World-frame force is taken. Init's own
// reading serves until the first cycle.
TEST_F(LanCycle, TcpFrameRepulsiveForceNeedsTheOrientationReadAtInit) {
  test::ExpectThrowText<std::logic_error>(
      [&] { client_->SetRepulsiveForce({1.0, 0.0, 0.0}, false); },
      "[tavrel::qov::TransparentCartesianTeleopLAN::SetRepulsiveForce] The leader's TCP orientation is not known "
      "before Init; give the force in the World frame or call Init first");
  client_->SetRepulsiveForce({1.0, 0.0, 0.0}, true);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  leader_->states.tcp_pose = {0.5, 0.0, 0.5, q.w(), q.x(), q.y(), q.z()};
  client_->InitCycle(true);
  client_->SetRepulsiveForce({5.0, 0.0, 0.0}, false);  // the TCP's x: the world's y
  leader_->states.tcp_pose = {0.5, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0};
  client_->Start();
  client_->Engage(true);
  Run(300);
  const Eigen::Vector3d v = client_->cycle().local_vb().linear_vel;
  EXPECT_NEAR(v.x(), 0.0, 1e-9);
  EXPECT_NEAR(v.y(), 5.0 / 67.5, 1e-6);
}

TEST_F(LanCycle, WorldAxisLockRemovesThatComponent) {
  qov::AxisLock lock;
  lock.coord = qov::CoordType::WORLD;
  lock.lock_trans_axis = {true, false, false};
  client_->SetLocalAxisLockCmd(lock);
  EXPECT_EQ(client_->GetLocalAxisLockState().coord, qov::CoordType::WORLD);
  Started(false);
  leader_->states.ext_wrench_in_world_raw = {10.0, 10.0, 0, 0, 0, 0};
  Run(100);
  EXPECT_EQ(client_->cycle().locked_ext_wrench()[0], 0.0);
  EXPECT_DOUBLE_EQ(client_->cycle().locked_ext_wrench()[1], 10.0);
  EXPECT_NEAR(leader_->commands.back().pose[0], 0.5, 1e-12);
  EXPECT_GT(leader_->commands.back().pose[1], 0.001);
  // The default command locks nothing, whatever its flags.
  lock.coord = qov::CoordType::UNKNOWN;
  client_->SetLocalAxisLockCmd(lock);
  Run(1);
  EXPECT_DOUBLE_EQ(client_->cycle().locked_ext_wrench()[0], 10.0);
}

// A4 near its upper limit with the operator pushing the wrist toward the
// shoulder freezes the leader at its last unlocked pose; pushing outward it
// is only reported.
TEST_F(LanCycle, JointNearItsLimitFreezesOnlyAgainstTheLimit) {
  Started(false);
  leader_->states.ext_wrench_in_world_raw = {10.0, 0, 0, 0, 0, 0};
  Run(100);
  const std::array<double, 7> unlocked = client_->cycle().local_last_unlocked_pose();
  leader_->states.link_position[3] = 2.5 - 0.1;  // A4 within 10.3 deg of its upper limit
  leader_->states.ext_wrench_in_world_raw = {-10.0, 0, 0, 0, 0, 0};  // toward the shoulder
  Run(1);
  EXPECT_FALSE(client_->cycle().local_not_locked());
  EXPECT_TRUE(client_->cycle().locked_ext_wrench().isZero(0.0));
  EXPECT_EQ(client_->cycle().local_vb().position, Eigen::Vector3d(unlocked[0], unlocked[1], unlocked[2]));
  auto status = client_->GetTeleopStatus();
  ASSERT_FALSE(status.issues.empty());
  EXPECT_EQ(status.issues[0].code, TeleopIssueCode::JOINT_LIMIT);
  EXPECT_EQ(status.issues[0].joint_index, 4);
  EXPECT_TRUE(status.motion_restricted);

  leader_->states.ext_wrench_in_world_raw = {10.0, 0, 0, 0, 0, 0};  // outward
  Run(1);
  EXPECT_TRUE(client_->cycle().local_not_locked());
  EXPECT_TRUE(HasIssue(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::LEADER));
}

// A follower near a limit holds both robots.
TEST_F(LanCycle, FollowerNearALimitFreezesBothSides) {
  Started(true);
  follower_->states.link_position[1] = 2.7 - 0.05;  // A2 near its upper limit
  leader_->states.ext_wrench_in_world_raw = {0, 0, -10.0, 0, 0, 0};  // F . p2 < 0
  Run(1);
  EXPECT_FALSE(client_->cycle().remote_not_locked());
  EXPECT_FALSE(client_->cycle().local_not_locked());
  EXPECT_TRUE(HasIssue(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::FOLLOWER));
}

TEST_F(LanCycle, HealthFailureStopsThePairBeforeAnyCommand) {
  struct Case {
    bool leader_ok, follower_ok;
    mox::Mode leader_mode, follower_mode;
    TeleopIssueCode code;
    TeleopIssueSide side;
    const char* text;
  } cases[] = {
      {false, false, mox::Mode::RT_CARTESIAN_MOTION_FORCE, mox::Mode::RT_CARTESIAN_MOTION_FORCE,
       TeleopIssueCode::ROBOT_NOT_OPERATIONAL, TeleopIssueSide::LEADER, "One or more robots is not operational."},
      {true, false, mox::Mode::RT_CARTESIAN_MOTION_FORCE, mox::Mode::RT_CARTESIAN_MOTION_FORCE,
       TeleopIssueCode::ROBOT_NOT_OPERATIONAL, TeleopIssueSide::FOLLOWER, "One or more robots is not operational."},
      {true, true, mox::Mode::RT_CARTESIAN_MOTION_FORCE, mox::Mode::IDLE, TeleopIssueCode::CONTROL_MODE_MISMATCH,
       TeleopIssueSide::FOLLOWER, "Control mode mismatch."},
  };
  for (const Case& c : cases) {
    SetUp();
    test::LogCapture log;
    Started(true);
    Run(2);
    leader_->is_operational = c.leader_ok;
    follower_->is_operational = c.follower_ok;
    leader_->current_mode = c.leader_mode;
    follower_->current_mode = c.follower_mode;
    Run(3);
    EXPECT_EQ(leader_->commands.size(), 2u) << c.text;
    EXPECT_EQ(follower_->commands.size(), 2u) << c.text;
    EXPECT_FALSE(client_->initialized());
    EXPECT_FALSE(client_->started());
    const qov::TeleopStatus status = client_->GetTeleopStatus();
    EXPECT_TRUE(status.stopped);
    EXPECT_EQ(status.primary.code, c.code);
    EXPECT_EQ(status.primary.side, c.side);
    EXPECT_EQ(status.issues.size(), 1u);  // the sticky issue; the masked health flags add none
    EXPECT_TRUE(log.Contains(std::string("warning|[tavrel::qov::TransparentCartesianTeleopLAN] ") + c.text));
    EXPECT_TRUE(log.Contains(
        "warning|[tavrel::qov::TransparentCartesianTeleopLAN] Please reinitialize and start again."));
  }
}

// Every exception of a cycle stays in it: the pair stops, the status tells
// why, and the report is written once, not once per cycle.
TEST_F(LanCycle, FailingStreamStopsThePairAndIsLoggedOnce) {
  test::LogCapture log;
  Started(true);
  follower_->on_stream = [] { throw std::runtime_error("[tavrel::mox::Robot::StreamCartesianMotionForce] boom"); };
  Run(1);
  EXPECT_TRUE(leader_->commands.empty());  // the follower failed first: no leader command either
  EXPECT_FALSE(client_->started());
  EXPECT_TRUE(HasIssue(TeleopIssueCode::ROBOT_NOT_OPERATIONAL, TeleopIssueSide::FOLLOWER));
  for (int i = 0; i < 20; ++i) {  // restarted again and again within one second
    client_->InitCycle(true);
    client_->Start();
    Run(1);
  }
  EXPECT_EQ(log.Count("warning|[tavrel::qov::TransparentCartesianTeleopLAN] boom"), 1u);
  EXPECT_EQ(log.Count("warning|[tavrel::qov::TransparentCartesianTeleopLAN] Poor connection with robot control box."),
            1u);
  now_ns_ += 2000000000;
  client_->InitCycle(true);
  client_->Start();
  Run(1);
  EXPECT_EQ(log.Count("warning|[tavrel::qov::TransparentCartesianTeleopLAN] boom"), 2u);
}

TEST_F(LanCycle, MissingSampleHoldsThePairWithoutCommands) {
  Started(true);
  follower_->states.link_position.clear();
  Run(5);
  EXPECT_TRUE(leader_->commands.empty());
  EXPECT_TRUE(client_->started());
  EXPECT_EQ(client_->cycle_count(), 0u);
  follower_->states.link_position.assign(7, 0.3);
  Run(1);
  EXPECT_EQ(leader_->commands.size(), 1u);
}

TEST_F(LanCycle, NonFiniteWrenchStopsThePair) {
  Started(true);
  leader_->states.ext_wrench_in_world_raw[2] = NAN;
  Run(1);
  EXPECT_TRUE(leader_->commands.empty());
  EXPECT_FALSE(client_->started());
}

// The overrun window: eight slow cycles within ten warn from the eighth on.
TEST_F(LanCycle, OverrunWarningsAfterEightSlowCyclesInAWindow) {
  for (int slow : {7, 8}) {
    SetUp();
    test::LogCapture log;
    Started(false);
    Run(1);  // cycle 0 closes the first window
    int n = 0;
    leader_->on_stream = [&] {
      if (n++ < slow) now_ns_ += 1500000;
    };
    Run(10);
    size_t warnings = 0;
    for (const auto& line : log.Lines()) warnings += line.find("time cost:") != std::string::npos;
    EXPECT_EQ(warnings, slow == 7 ? 0u : 3u) << slow;  // from the 8th slow cycle to the end of the window
  }
}

TEST_F(LanCycle, SettersRefuseNonFiniteAndOutOfRangeValues) {
  client_->SetWrenchFeedbackScalingFactor(0.0);
  client_->SetWrenchFeedbackScalingFactor(3.0);
  for (double bad : {3.1, -0.1, double(NAN), double(INFINITY)}) {
    try {
      client_->SetWrenchFeedbackScalingFactor(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "[tavrel::qov::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] Input scale outside "
                   "the valid range (0 ~ 3.000000)");
    }
  }
  EXPECT_THROW(client_->SetFollowerCartStiff(0.5), std::logic_error);  // before Init
}

// InitCycle on a running pair waits for the cycle in flight and leaves the
// pair initialised but stopped: it streams again only after Start.
TEST_F(LanCycle, InitWaitsForTheCycleInFlightAndStopsThePair) {
  Started(false);
  std::atomic<bool> in_stream{false}, release{false};
  leader_->on_stream = [&] {
    in_stream = true;
    while (!release) std::this_thread::yield();
  };
  std::thread task([&] { client_->Step(); });
  while (!in_stream) std::this_thread::yield();
  std::atomic<bool> init_done{false};
  std::thread app([&] {
    client_->InitCycle(true);
    init_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(init_done.load());  // still waiting for the cycle
  release = true;
  task.join();
  app.join();
  EXPECT_TRUE(init_done.load());
  EXPECT_TRUE(client_->initialized());
  EXPECT_FALSE(client_->started());
  leader_->on_stream = nullptr;
  const size_t sent = leader_->commands.size();
  Run(5);
  EXPECT_EQ(leader_->commands.size(), sent);
  client_->Start();
  Run(5);
  EXPECT_EQ(leader_->commands.size(), sent + 5);
}

}  // namespace
}  // namespace tavrel::qov_client

namespace tavrel::qov_client {
namespace {

// The application's thread calls every setter and query while the task
// thread runs cycles: nothing the cycle reads is a plain field written by
// the other thread (the ThreadSanitizer build checks it).
TEST(LanCycleThreads, SettersWhileTheCycleRuns) {
  auto leader = std::make_unique<testing::FakeArm>();
  auto follower = std::make_unique<testing::FakeArm>();
  testing::FakeArm* l = leader.get();
  TransparentLANClient client(std::move(leader), std::move(follower), "Kappa1-L", "Kappa1-F");
  l->states.ext_wrench_in_world_raw = {2.0, 0, 0, 0, 0, 0};
  client.InitCycle(true);
  client.Start();
  client.Engage(true);
  std::atomic<bool> done{false};
  std::thread task([&] {
    for (int i = 0; i < 3000; ++i) client.Step();
    done = true;
  });
  int rounds = 0;
  while (!done) {
    qov::AxisLock lock;
    lock.coord = rounds % 2 ? qov::CoordType::WORLD : qov::CoordType::TCP;
    lock.lock_trans_axis[rounds % 3] = true;
    client.SetLocalAxisLockCmd(lock);
    (void)client.GetLocalAxisLockState();
    client.SetRepulsiveForce({0.1 * (rounds % 5), 0.0, 0.2}, rounds % 2 == 0);
    client.SetWrenchFeedbackScalingFactor(0.5 + (rounds % 3) * 0.5);
    client.Engage(rounds % 4 != 0);
    (void)client.GetTeleopStatus();
    ++rounds;
  }
  task.join();
  EXPECT_GT(rounds, 0);
  EXPECT_TRUE(client.started());
  EXPECT_EQ(client.cycle_count(), 3000u);
}

}  // namespace
}  // namespace tavrel::qov_client
