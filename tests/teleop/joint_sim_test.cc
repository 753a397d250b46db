// Joint-space teleoperation end to end: the public class drives arms of the
// simulator (a separate process, real DDS on loopback) whose joints move
// under the controller's joint impedance law. The main suite shares one
// simulator and one started teleoperation object; its tests run in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/joint_teleop_lan.h>

#include "common/capture.h"
#include "common/expect.h"
#include "common/sim_process.h"
#include "common/wait.h"
#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "teleop/joint_teleop_lan_impl.h"
#include "teleop/sim_readback.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using qov::JointTeleopLAN;

// Used only to turn radian margins into degrees, the unit SetSoftLimit takes its zone in (its
// error names the parameter zone_degrees).
constexpr double kPi = 3.14159265358979323846;
// kStart and kStartText must hold the same seven angles: the text is sent to the simulator to
// place both arms, and the vector is passed to SyncPose and compared against streamed targets.
const std::vector<double> kStart = {0.0, -0.4, 0.0, 1.2, 0.0, 0.8, 0.0};
const char* const kStartText = "0 -0.4 0 1.2 0 0.8 0";
// The simulator runs on loopback, so that is the only address the teleoperation object is allowed
// to reach.
const std::vector<std::string> kWhitelist = {"127.0.0.1"};

// The process id goes into the serial numbers, so two test processes running at once name
// different simulated robots.
std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

// Constructing the object connects to the named robots, so it goes through WithConnectRetries;
// each pair is (leader serial, follower serial) in that order, as instances() hands them back.
std::unique_ptr<JointTeleopLAN> MakeJointTeleop(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return WithConnectRetries([&] { return std::make_unique<JointTeleopLAN>(pairs, kWhitelist); });
}

// Builds a simulator command with one external torque on joint `joint` and zero on the other six,
// e.g. Torque(3, 3.0) gives "ext_torque 0 0 0 3.000000 0 0 0"; Torque(0, 0.0) therefore clears
// every joint.
std::string Torque(size_t joint, double value) {
  std::string text = "ext_torque";
  for (size_t j = 0; j < 7; ++j) text += j == joint ? " " + std::to_string(value) : " 0";
  return text;
}

// "K" (stiffness) or "Z" (damping ratios) of the joint impedance the simulated robot was given.
std::vector<double> Impedance(SimProcess& sim, const std::string& serial, const std::string& part) {
  // Scans the space-separated items of the simulator's impedance record for the first one that
  // starts with "K=" or "Z=" and parses what follows the '='; an absent item yields an empty
  // vector.
  std::istringstream in(SimValue(sim, serial, "joint_impedance", "IMPEDANCE"));
  for (std::string item; in >> item;) {
    if (item.rfind(part + "=", 0) == 0) return Numbers(item.substr(part.size() + 1));
  }
  return {};
}

// Largest absolute per-joint difference over the shorter of the two vectors; an empty vector on
// either side gives 0.
double MaxGap(const std::vector<double>& a, const std::vector<double>& b) {
  double gap = 0.0;
  for (size_t j = 0; j < a.size() && j < b.size(); ++j) gap = std::max(gap, std::fabs(a[j] - b[j]));
  return gap;
}

// All members are static: one simulator, one JointTeleopLAN and its two robot handles live for the
// whole suite, so each test starts from the state the previous one left.
class JointTeleopSim : public ::testing::Test {
 protected:
  // Both arms are made ready and put at the start posture before the teleoperation object
  // connects, then the suite begins with the loop running and the pair uncoupled.
  static void SetUpTestSuite() {
    leader_sn_ = "Kappa1-JL" + Pid();
    follower_sn_ = "Kappa1-JF" + Pid();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{leader_sn_, follower_sn_});
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      sim_->Command(sn + " ready");
      sim_->Command(sn + " joints " + kStartText);
    }
    teleop_ = MakeJointTeleop({{leader_sn_, follower_sn_}});
    std::tie(leader_, follower_) = teleop_->instances(0);
    Restart();
  }
  // The robot handles and the teleoperation object go first; the simulator process is destroyed
  // last, after everything that talks to it.
  static void TearDownTestSuite() {
    leader_.reset();
    follower_.reset();
    teleop_.reset();
    sim_.reset();
  }
  // Every external torque a test applied is cleared on both arms, since the next test runs on the
  // same simulator.
  void TearDown() override {
    for (const auto& sn : {leader_sn_, follower_sn_}) sim_->Command(sn + " " + Torque(0, 0.0));
  }

  // Prepared, synced to kStart and started, with the pair not activated.
  static void Restart() {
    teleop_->Init();
    teleop_->SyncPose(0, kStart);
    teleop_->Activate(0, false);
    teleop_->Start();
  }
  static std::vector<double> Q(const mox::Robot& robot) { return robot.states().link_position; }
  // Reaches the private implementation to read pair 0's internal state (its activated flag and
  // current settings).
  static qov::JointTeleopLAN::Impl::Pair& Pair() { return *ImplAccess::Of(*teleop_)->robot_pairs[0]; }
  // The pair counts as converged when no joint of the two arms differs by 1e-3 rad or more.
  static bool Converged() { return MaxGap(Q(*leader_), Q(*follower_)) < 1e-3; }

  static std::string leader_sn_, follower_sn_;
  static std::unique_ptr<SimProcess> sim_;
  static std::unique_ptr<JointTeleopLAN> teleop_;
  static std::shared_ptr<mox::Robot> leader_, follower_;
};

std::string JointTeleopSim::leader_sn_, JointTeleopSim::follower_sn_;
std::unique_ptr<SimProcess> JointTeleopSim::sim_;
std::unique_ptr<JointTeleopLAN> JointTeleopSim::teleop_;
std::shared_ptr<mox::Robot> JointTeleopSim::leader_, JointTeleopSim::follower_;

TEST_F(JointTeleopSim, NotActivatedEachRobotHoldsTheSyncedPosture) {
  for (const auto& sn : {leader_sn_, follower_sn_}) {
    SCOPED_TRACE(sn);
    // Each robot's first command may still be on its way.
    ASSERT_TRUE(WaitFor([&] { return !LastMotion(*sim_, sn, "J_VELOCITY").empty(); }));
    // The streamed target is the synced posture within 1e-5 rad, with zero velocity and
    // acceleration: a held robot.
    EXPECT_LT(MaxGap(LastMotion(*sim_, sn, "J_POSITION"), kStart), 1e-5);
    EXPECT_EQ(LastMotion(*sim_, sn, "J_VELOCITY"), std::vector<double>(7, 0.0));
    EXPECT_EQ(LastMotion(*sim_, sn, "J_ACCELERATION"), std::vector<double>(7, 0.0));
  }
  // Streamed with the default stiffness: 2 % of the leader's nominal one, damping 0.7.
  for (const auto& sn : {leader_sn_, follower_sn_}) {
    // Default ratio 0.02 of the nominal stiffness: 0.02 × 6000 = 120, 0.02 × 4200 = 84, 0.02 ×
    // 1500 = 30.
    EXPECT_EQ(Impedance(*sim_, sn, "K"), (std::vector<double>{120, 120, 84, 84, 30, 30, 30})) << sn;
    EXPECT_LT(MaxGap(Impedance(*sim_, sn, "Z"), std::vector<double>(7, 0.7)), 1e-6) << sn;
  }
  // While the loop runs these calls are refused; SyncPose with an empty posture still gets the
  // running error, so the running check comes before any argument check.
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->HomeAll(); },
      "[tavrel::qov::JointTeleopLAN::HomeAll] Cannot home robots while teleoperation is running, please call Stop() "
      "first");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->SyncPose(0, {}); },
      "[tavrel::qov::JointTeleopLAN::SyncPose] Teleoperation control loop is running, please call Stop() first");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Init(); },
      "[tavrel::qov::JointTeleopLAN::Init] Teleoperation control loop is running, please call Stop() first");
}

// A hand on the leader: the coupled follower goes along; released, the pair
// comes to one posture.
TEST_F(JointTeleopSim, TorqueOnTheLeaderDrivesTheFollowerAndThePairConverges) {
  teleop_->Activate(0, true);
  // The follower's reading serves as the baseline for both arms, as the previous test left them at
  // the same posture.
  const double before = Q(*follower_)[3];
  sim_->Command(leader_sn_ + " " + Torque(3, 3.0));
  ASSERT_TRUE(WaitFor([&] { return Q(*follower_)[3] > before + 0.03; }, 10s));
  // The leader, which carries the torque, moves the same way as the follower.
  EXPECT_GT(Q(*leader_)[3], before + 0.03);
  sim_->Command(leader_sn_ + " " + Torque(3, 0.0));
  EXPECT_TRUE(WaitFor([&] { return Converged(); }, 10s)) << MaxGap(Q(*leader_), Q(*follower_));
  // The pair stays activated: nothing during the push tripped a guard.
  EXPECT_TRUE(Pair().activated.load());
}

// An obstacle pushing the follower: the leader is pulled the same way, so
// the operator feels it.
TEST_F(JointTeleopSim, TorqueOnTheFollowerMovesTheLeaderTheSameWay) {
  teleop_->Activate(0, true);
  // A negative torque on the follower's joint 1 must pull the leader's joint 1 below this baseline
  // too.
  const double before = Q(*leader_)[1];
  sim_->Command(follower_sn_ + " " + Torque(1, -3.0));
  ASSERT_TRUE(WaitFor([&] { return Q(*leader_)[1] < before - 0.03; }, 10s));
  EXPECT_LT(Q(*follower_)[1], before - 0.03);
  sim_->Command(follower_sn_ + " " + Torque(1, 0.0));
  EXPECT_TRUE(WaitFor([&] { return Converged(); }, 10s)) << MaxGap(Q(*leader_), Q(*follower_));
}

// A zone that covers the leader's joint 4 (A4) only: that joint keeps its
// target at rest while the others go on following the follower.
TEST_F(JointTeleopSim, SoftLimitHoldsTheLeaderJointInsideTheZone) {
  teleop_->Activate(0, true);
  const std::vector<double> q = Q(*leader_);
  const mox::RobotInfo& info = leader_->info();
  std::vector<double> distance(7);
  for (size_t j = 0; j < 7; ++j) {
    // Margin of each leader joint to its nearer limit, in degrees.
    distance[j] = std::min(q[j] - info.joint_pos_lower[j], info.joint_pos_upper[j] - q[j]) * 180.0 / kPi;
  }
  double next = 1e9;
  for (size_t j = 0; j < 7; ++j) {
    // Smallest margin among the other six joints.
    if (j != 3) next = std::min(next, distance[j]);
  }
  // A gap of more than 4 degrees means the midpoint zone clears both A4's margin and the next one
  // by more than 2 degrees.
  ASSERT_LT(distance[3] + 4.0, next);  // the start posture has A4 nearest a limit
  // For instance, with margins of 10 degrees for A4 and 20 for the next joint, the zone is 15
  // degrees: A4 is inside it and no other joint is.
  teleop_->SetSoftLimit(0, (distance[3] + next) / 2.0);
  // A zero velocity on A4's streamed target shows the hold has reached the simulator.
  ASSERT_TRUE(WaitFor([&] { return LastMotion(*sim_, leader_sn_, "J_VELOCITY")[3] == 0.0; }));
  const double held = LastMotion(*sim_, leader_sn_, "J_POSITION")[3];

  // Pushes the follower on joints 0 and 3 at once: joint 0 shows that the leader still follows,
  // while joint 3 tries to drag the held A4.
  sim_->Command(follower_sn_ + " ext_torque 2 0 0 2 0 0 0");
  ASSERT_TRUE(WaitFor([&] { return LastMotion(*sim_, leader_sn_, "J_POSITION")[0] > q[0] + 0.02; }, 10s));
  const std::vector<double> leader_cmd = LastMotion(*sim_, leader_sn_, "J_POSITION");
  // Exact equality: the held A4 target is not recomputed while the other joints move.
  EXPECT_EQ(leader_cmd[3], held);
  EXPECT_EQ(LastMotion(*sim_, leader_sn_, "J_VELOCITY")[3], 0.0);
  // The follower's A4 is pushed away while the leader's target stays.
  EXPECT_TRUE(WaitFor([&] { return Q(*follower_)[3] > held + 0.005; }, 10s));
  EXPECT_EQ(LastMotion(*sim_, leader_sn_, "J_POSITION")[3], held);
  const qov::TeleopStatus status = ImplAccess::Of(*teleop_)->Status(0);
  ASSERT_FALSE(status.issues.empty());
  EXPECT_EQ(status.primary.code, qov::TeleopIssueCode::JOINT_LIMIT);
  // The status counts joints from 1, so index 3 is reported as joint 4.
  EXPECT_EQ(status.primary.joint_index, 4);

  // A zone of 0 turns the soft limit off, and Torque(0, 0.0) clears both pushes on the follower.
  teleop_->SetSoftLimit(0, 0.0);
  sim_->Command(follower_sn_ + " " + Torque(0, 0.0));
  EXPECT_TRUE(WaitFor([&] { return Converged(); }, 10s)) << MaxGap(Q(*leader_), Q(*follower_));
}

// Runs uncoupled: the shaped acceleration is streamed even when the pair is not activated.
TEST_F(JointTeleopSim, InertiaShapingAccelerationIsExternalTorqueOverShapedInertia) {
  teleop_->Activate(0, false);
  std::vector<std::pair<bool, double>> shaping(7, {false, 1.0});
  shaping[2] = {true, 2.0};
  teleop_->SetInertiaShaping(0, shaping);
  // Shaped joint 2 with inertia 2.0: leader 1.0 / 2.0 = 0.5 and follower -3.0 / 2.0 = -1.5; the
  // unshaped joints get 0.
  sim_->Command(leader_sn_ + " " + Torque(2, 1.0));
  sim_->Command(follower_sn_ + " " + Torque(2, -3.0));
  EXPECT_TRUE(WaitFor([&] {
    return LastMotion(*sim_, leader_sn_, "J_ACCELERATION") == std::vector<double>{0, 0, 0.5, 0, 0, 0, 0} &&
           LastMotion(*sim_, follower_sn_, "J_ACCELERATION") == std::vector<double>{0, 0, -1.5, 0, 0, 0, 0};
  }));
  // With shaping off on every joint the streamed acceleration returns to all zeros even though the
  // torques are still applied.
  teleop_->SetInertiaShaping(0, std::vector<std::pair<bool, double>>(7, {false, 1.0}));
  EXPECT_TRUE(WaitFor(
      [&] { return LastMotion(*sim_, leader_sn_, "J_ACCELERATION") == std::vector<double>(7, 0.0); }));
}

TEST_F(JointTeleopSim, JointImpedanceFromTheNominalStiffness) {
  // A ratio of 1.0 streams the nominal stiffness unscaled, the same on both arms.
  teleop_->SetJointImpedance(0, std::vector<double>(7, 1.0), std::vector<double>(7, 0.5));
  for (const auto& sn : {leader_sn_, follower_sn_}) {
    EXPECT_EQ(Impedance(*sim_, sn, "K"), (std::vector<double>{6000, 6000, 4200, 4200, 1500, 1500, 1500})) << sn;
    EXPECT_EQ(Impedance(*sim_, sn, "Z"), std::vector<double>(7, 0.5)) << sn;
  }
  // The robots judge the damping ratios; their error comes with this call's tag.
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetJointImpedance(0, std::vector<double>(7, 0.02), std::vector<double>(7, 0.9)); },
      "[tavrel::qov::JointTeleopLAN::SetJointImpedance] Input parameter [Z_q] contains value outside the valid "
      "range");
  // Restores the defaults that the first test checked (ratio 0.02, damping 0.7), since later tests
  // rely on the default impedance.
  teleop_->SetJointImpedance(0, std::vector<double>(7, 0.02), std::vector<double>(7, 0.7));
}

TEST_F(JointTeleopSim, SettingsAndIndicesAreChecked) {
  using Pairs = std::vector<std::pair<bool, double>>;
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  const std::string soft = "[tavrel::qov::JointTeleopLAN::SetSoftLimit] Input parameter [zone_degrees] contains "
                           "value outside the valid range";
  const std::string shaping = "[tavrel::qov::JointTeleopLAN::SetInertiaShaping] Input parameter "
                              "[shaped_joint_inertia] contains value outside the valid range";
  const std::string ratio = "[tavrel::qov::JointTeleopLAN::SetJointImpedance] Input parameter [K_q_ratio] contains "
                            "value outside the valid range";
  // An enabled entry with zero inertia is rejected.
  Pairs zero_inertia(7, {false, 1.0});
  zero_inertia[1] = {true, 0.0};
  // A NaN inertia is rejected even on a disabled entry.
  Pairs nan_disabled(7, {false, 1.0});
  nan_disabled[6] = {false, nan};
  std::vector<double> ratios(7, 0.5);
  std::vector<double> nan_ratio = ratios;
  nan_ratio[3] = nan;
  // Each case must throw invalid_argument with exactly its message; the SetJointImpedance cases
  // pass an empty Z and fail on K_q_ratio.
  const std::vector<Case> invalid = {
      {"negative zone", [&] { teleop_->SetSoftLimit(0, -1.0); }, soft},
      {"NaN zone", [&] { teleop_->SetSoftLimit(0, nan); }, soft},
      {"infinite zone", [&] { teleop_->SetSoftLimit(0, inf); }, soft},
      {"shaping size", [&] { teleop_->SetInertiaShaping(0, Pairs(6, {false, 1.0})); },
       "[tavrel::qov::JointTeleopLAN::SetInertiaShaping] Size of input vector [shaped_joint_inertia] does not match "
       "robot DoF"},
      {"enabled zero inertia", [&] { teleop_->SetInertiaShaping(0, zero_inertia); }, shaping},
      {"NaN inertia, even disabled", [&] { teleop_->SetInertiaShaping(0, nan_disabled); }, shaping},
      {"ratio above 1", [&] { teleop_->SetJointImpedance(0, std::vector<double>(7, 1.01), {}); }, ratio},
      {"NaN ratio", [&] { teleop_->SetJointImpedance(0, nan_ratio, {}); }, ratio},
      {"ratio size", [&] { teleop_->SetJointImpedance(0, std::vector<double>(6, 0.5), {}); },
       "[tavrel::qov::JointTeleopLAN::SetJointImpedance] Size of input vector [K_q_ratio] does not match robot DoF"},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    ExpectThrowText<std::invalid_argument>(c.call, c.text);
  }
  // A disabled entry's inertia is not used: any finite value passes.
  Pairs disabled_negative(7, {false, 1.0});
  disabled_negative[0] = {false, -1.0};
  EXPECT_NO_THROW(teleop_->SetInertiaShaping(0, disabled_negative));
  // A zone this small counts as disabled, which the pair's settings then show.
  EXPECT_NO_THROW(teleop_->SetSoftLimit(0, 1e-17));  // disabled
  EXPECT_FALSE(Pair().settings.soft_limit_enabled);

  // The object holds a single pair, so index 1 is out of range for every indexed call, and each
  // message names its own method.
  const std::vector<std::pair<std::string, std::function<void()>>> indexed = {
      {"Activate", [&] { teleop_->Activate(1, true); }},
      {"SetSoftLimit", [&] { teleop_->SetSoftLimit(1, 1.0); }},
      {"SetInertiaShaping", [&] { teleop_->SetInertiaShaping(1, Pairs(7, {false, 1.0})); }},
      {"SetJointImpedance", [&] { teleop_->SetJointImpedance(1, ratios, {}); }},
      {"SyncPose", [&] { teleop_->SyncPose(1, {}); }},
      {"DoF", [&] { teleop_->DoF(1); }},
      {"fault", [&] { teleop_->fault(1); }},
      {"digital_inputs", [&] { teleop_->digital_inputs(1); }},
      {"instances", [&] { teleop_->instances(1); }},
  };
  for (const auto& [name, call] : indexed) {
    ExpectThrowText<std::invalid_argument>(
        call, "[tavrel::qov::JointTeleopLAN::" + name + "] Input parameter [idx] is outside the valid range");
  }
  EXPECT_EQ(teleop_->DoF(0), 7u);
  EXPECT_EQ(teleop_->fault(0), std::make_pair(false, false));
  EXPECT_FALSE(teleop_->any_fault());
  // Clearing the leader's records first makes the count below cover only what ClearFault sent.
  sim_->Command(leader_sn_ + " clear_records");
  // ClearFault returns one (bool, bool) entry per pair, here the single pair.
  EXPECT_EQ(teleop_->ClearFault(3), (std::vector<std::pair<bool, bool>>{{true, true}}));
  EXPECT_EQ(CountOperations(*sim_, leader_sn_, 2), 0u);
}

// The application changes every setting while the pair's task runs; the
// task keeps coupling the pair (the ThreadSanitizer build checks the hand-over).
TEST_F(JointTeleopSim, SettersWhileThePairRuns) {
  teleop_->Activate(0, true);
  std::vector<std::pair<bool, double>> shaping(7, {false, 1.0});
  const auto until = std::chrono::steady_clock::now() + 300ms;
  // For about 300 ms the setters race the pair's task: the zone alternates between 1 and 0
  // degrees, and the entry at i % 7 is enabled on every third round.
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    teleop_->SetSoftLimit(0, i % 2 == 0 ? 1.0 : 0.0);
    shaping[static_cast<size_t>(i % 7)].first = i % 3 == 0;
    teleop_->SetInertiaShaping(0, shaping);
    teleop_->Activate(0, true);
  }
  // Settings are put back to off before checking that the loop kept running and the pair still
  // converges.
  teleop_->SetSoftLimit(0, 0.0);
  teleop_->SetInertiaShaping(0, std::vector<std::pair<bool, double>>(7, {false, 1.0}));
  EXPECT_TRUE(ImplAccess::Of(*teleop_)->started.load());
  EXPECT_TRUE(WaitFor([&] { return Converged(); }, 10s)) << MaxGap(Q(*leader_), Q(*follower_));
}

// A follower joint driven past 90 % of its velocity limit: the pair is
// deactivated in that cycle and each robot holds where it was.
TEST_F(JointTeleopSim, VelocityGuardDeactivatesAndEachRobotHoldsItsOwnPosition) {
  // Starts from a converged pair, so only the push below can trip the guard.
  ASSERT_TRUE(WaitFor([&] { return Converged(); }, 10s));
  teleop_->Activate(0, true);
  LogCapture log;
  // A torque of 20 on the follower's joint 5 (A6) drives it fast enough to trip the velocity
  // guard.
  sim_->Command(follower_sn_ + " " + Torque(5, 20.0));
  ASSERT_TRUE(WaitFor([&] { return !Pair().activated.load(); }, 10s));
  sim_->Command(follower_sn_ + " " + Torque(5, 0.0));
  // The holds reach the simulator over DDS: on a loaded machine, or in a
  // sanitizer build, later than any fixed pause.
  const std::vector<double> still(7, 0.0);
  EXPECT_TRUE(WaitFor([&] {
    return LastMotion(*sim_, leader_sn_, "J_VELOCITY") == still && LastMotion(*sim_, follower_sn_, "J_VELOCITY") == still;
  }, 10s)) << "a robot was last told to move";

  // Each robot holds where it was when the guard tripped, not where the
  // other one was: the pushed follower's A6 apart from the leader's.
  const std::vector<double> leader_cmd = LastMotion(*sim_, leader_sn_, "J_POSITION");
  const std::vector<double> follower_cmd = LastMotion(*sim_, follower_sn_, "J_POSITION");
  // The two held A6 targets differ by more than 5 mrad, so neither arm was sent the other's
  // position.
  EXPECT_GT(std::fabs(follower_cmd[5] - leader_cmd[5]), 0.005);
  EXPECT_EQ(LastMotion(*sim_, leader_sn_, "J_VELOCITY"), still);
  EXPECT_EQ(LastMotion(*sim_, follower_sn_, "J_VELOCITY"), still);
  // Each arm settles within 1e-3 rad of its own held target.
  EXPECT_TRUE(WaitFor([&] {
    return MaxGap(leader_cmd, Q(*leader_)) < 1e-3 && MaxGap(follower_cmd, Q(*follower_)) < 1e-3;
  }, 10s)) << MaxGap(leader_cmd, Q(*leader_)) << " " << MaxGap(follower_cmd, Q(*follower_));
  // The targets have not changed since the trip, and the pair stays deactivated: re-activation is
  // left to the application.
  EXPECT_EQ(LastMotion(*sim_, leader_sn_, "J_POSITION"), leader_cmd);
  EXPECT_EQ(LastMotion(*sim_, follower_sn_, "J_POSITION"), follower_cmd);
  EXPECT_FALSE(Pair().activated.load());

  EXPECT_GE(log.Count("warning|[tavrel::qov::JointTeleopLAN] One or more joints exceeded 90% of joint velocity "
                      "limit, a re-activation is required to resume the teleoperation"),
            1u);
  const qov::TeleopStatus status = ImplAccess::Of(*teleop_)->Status(0);
  bool found = false;
  for (const auto& issue : status.issues) {
    // Looks for a high-velocity issue that forced the disengage, not just any issue.
    found = found || (issue.code == qov::TeleopIssueCode::HIGH_JOINT_VELOCITY && issue.forced_disengage);
  }
  EXPECT_TRUE(found);
}

// A failure inside the loop stays in its task: the loop stops, says why, and
// the process goes on; Init, SyncPose and Start bring it back.
TEST_F(JointTeleopSim, EstopAtRunTimeStopsTheLoopInsideItsTask) {
  LogCapture log;
  // An emergency stop on the follower makes the loop fail inside its task.
  sim_->Command(follower_sn_ + " estop 1");
  ASSERT_TRUE(WaitFor([&] { return !ImplAccess::Of(*teleop_)->started.load(); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return LoggedNotOperational(log, "[tavrel::qov::JointTeleopLAN]"); }));
  // The failure clears the initialized flag as well, so a restart must begin with Init, as the
  // SyncPose error below confirms.
  EXPECT_FALSE(ImplAccess::Of(*teleop_)->initialized.load());
  // Nothing more is streamed (commands sent before may still arrive late).
  const uint64_t sent = CommandsSent(*leader_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CommandsSent(*leader_), sent);
  const size_t received = Sequences(*sim_, leader_sn_).size();
  ExpectThrowText<std::logic_error>([&] { teleop_->SyncPose(0, {}); },
                                    "[tavrel::qov::JointTeleopLAN::SyncPose] Initialization sequence has not been "
                                    "triggered yet");
  // Releasing the estop and running the full Init, SyncPose, Start sequence must bring back a
  // running loop that streams new sequences to the leader.
  sim_->Command(follower_sn_ + " estop 0");
  Restart();
  EXPECT_TRUE(WaitFor(
      [&] { return ImplAccess::Of(*teleop_)->started.load() && Sequences(*sim_, leader_sn_).size() > received; }));
}

TEST_F(JointTeleopSim, StopTwiceThenHome) {
  // A second Stop is accepted, while Start after Stop needs Init again.
  teleop_->Stop();
  EXPECT_NO_THROW(teleop_->Stop());
  ExpectThrowText<std::logic_error>([&] { teleop_->Start(); },
                                    "[tavrel::qov::JointTeleopLAN::Start] Initialization sequence has not been "
                                    "triggered yet");
  // HomeAll is allowed only once the loop is stopped; the home posture checked here equals kStart.
  teleop_->HomeAll();
  const std::vector<double> home = {0.0, -0.4, 0.0, 1.2, 0.0, 0.8, 0.0};
  EXPECT_LT(MaxGap(Q(*leader_), home), 1e-5);
  EXPECT_LT(MaxGap(Q(*follower_), home), 1e-5);
}

}  // namespace
}  // namespace tavrel::test
