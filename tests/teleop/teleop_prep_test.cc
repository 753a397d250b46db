// Preparation of the joint and device teleoperation classes against the
// simulator, without starting their loops: the waits for the E-stop and for
// Auto mode with their warnings and limits, pose synchronisation with the
// "MoveJ" primitive, and the calls refused before their time. Where the robots
// are is read from the simulator itself: a robot's states can arrive later
// than the reply that says it reached its target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/device_teleop_lan.h>
#include <tavrel/qov/joint_teleop_lan.h>
#include <tavrel/qov/transparent_lan.h>

#include "common/capture.h"
#include "common/expect.h"
#include "common/sim_process.h"
#include "common/wait.h"
#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "teleop/device_teleop_lan_impl.h"
#include "teleop/joint_teleop_lan_impl.h"
#include "teleop/sim_readback.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using qov::DeviceTeleopLan;
using qov::JointTeleopLAN;

// Only the loopback interface is allowed, which is enough to reach the local simulator.
const std::vector<std::string> kWhitelist = {"127.0.0.1"};
// Start joints as text for the simulator's joints command, used for both robots.
const char* const kStartText = "0 -0.4 0 1.2 0 0.8 0";

// Serial numbers end in this process's id, so each test process asks the simulator for its own
// robots.
std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

// Largest absolute per-joint difference. For example, {0, 1} against {0.1, 1} gives 0.1. Vectors
// of different sizes give 1e9, so any gap check fails.
double MaxGap(const std::vector<double>& a, const std::vector<double>& b) {
  double gap = a.size() == b.size() ? 0.0 : 1e9;
  for (size_t j = 0; j < a.size() && j < b.size(); ++j) gap = std::max(gap, std::fabs(a[j] - b[j]));
  return gap;
}

class JointTeleopPrep : public ::testing::Test {
 protected:
  // One simulator and one teleop object serve every test in the suite. Both robots are made ready
  // and placed at the start joints before the teleop connects.
  static void SetUpTestSuite() {
    leader_sn_ = "Kappa1-PL" + Pid();
    follower_sn_ = "Kappa1-PF" + Pid();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{leader_sn_, follower_sn_});
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      sim_->Command(sn + " ready");
      sim_->Command(sn + " joints " + kStartText);
    }
    teleop_ = WithConnectRetries([] {
      return std::make_unique<JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{leader_sn_, follower_sn_}},
                                              kWhitelist);
    });
    // Handles to the leader and follower of pair 0, used to read the robots' own states.
    std::tie(leader_, follower_) = teleop_->instances(0);
    // A 100 ms wait period makes the repeated Init warnings come quickly.
    ImplAccess::Of(*teleop_)->waits.period = 100ms;
  }
  // The robot handles and the teleop are released before the simulator they talk to.
  static void TearDownTestSuite() {
    leader_.reset();
    follower_.reset();
    teleop_.reset();
    sim_.reset();
  }
  // Clears the E-stop, Manual mode and state lag that tests set, and restores the waits. The
  // period has to be set again because the fresh EnableWaits replaces it.
  void TearDown() override {
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      sim_->Command(sn + " estop 0");
      sim_->Command(sn + " manual 0");
      sim_->Command(sn + " stream_lag 0");
    }
    ImplAccess::Of(*teleop_)->waits = qov_client::EnableWaits{};
    ImplAccess::Of(*teleop_)->waits.period = 100ms;
  }
  static std::vector<double> Q(const mox::Robot& robot) { return robot.states().link_position; }
  // Where the simulated robot is now.
  static std::vector<double> SimQ(const std::string& sn) { return Numbers(SimValue(*sim_, sn, "joints", "JOINTS")); }
  static bool InManualMode(const mox::Robot& robot) {
    return robot.operational_status() == mox::OperationalStatus::IN_MANUAL_MODE;
  }

  static std::string leader_sn_, follower_sn_;
  static std::unique_ptr<SimProcess> sim_;
  static std::unique_ptr<JointTeleopLAN> teleop_;
  static std::shared_ptr<mox::Robot> leader_, follower_;
};

std::string JointTeleopPrep::leader_sn_, JointTeleopPrep::follower_sn_;
std::unique_ptr<SimProcess> JointTeleopPrep::sim_;
std::unique_ptr<JointTeleopLAN> JointTeleopPrep::teleop_;
std::shared_ptr<mox::Robot> JointTeleopPrep::leader_, JointTeleopPrep::follower_;

TEST_F(JointTeleopPrep, NothingBeforeInit) {
  // Before Init, Start and SyncPose give the not-initialized error, while SetJointImpedance gives
  // its not-started error.
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(); },
      "[tavrel::qov::JointTeleopLAN::Start] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->SyncPose(0, {}); },
      "[tavrel::qov::JointTeleopLAN::SyncPose] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->SetJointImpedance(0, std::vector<double>(7, 0.5), {}); },
      "[tavrel::qov::JointTeleopLAN::SetJointImpedance] Teleoperation control loop is not started yet");
}

// The leader's E-stop is pressed and the follower is in Manual mode when
// Init reaches them: a warning each period until a person acts, then Init goes on.
TEST_F(JointTeleopPrep, InitWaitsForTheEstopAndForAutoModeWithAWarningEachPeriod) {
  sim_->Command(leader_sn_ + " estop 1");
  sim_->Command(follower_sn_ + " manual 1");
  // Init runs only after both robots report the conditions, so its first checks see them.
  ASSERT_TRUE(WaitFor([&] { return !leader_->estop_released() && InManualMode(*follower_); }));
  LogCapture log;
  const std::string estop_warning =
      "warning|[tavrel::qov::JointTeleopLAN::Init] E-stop is not released for robot [" + leader_sn_ + "]";
  const std::string manual_warning = "warning|[tavrel::qov::JointTeleopLAN::Init] Robot [" + follower_sn_ +
                                     "] is in Manual mode, need to switch to Auto (Remote) mode via Tavrel Pravix.";
  // Stands in for the operator. It clears each condition only after three warnings, so Init must
  // repeat its warning every period and block until then.
  std::thread person([&] {
    WaitFor([&] { return log.Count(estop_warning) >= 3; });
    sim_->Command(leader_sn_ + " estop 0");
    WaitFor([&] { return log.Count(manual_warning) >= 3; });
    sim_->Command(follower_sn_ + " manual 0");
  });
  teleop_->Init();
  person.join();
  EXPECT_GE(log.Count(estop_warning), 3u);
  EXPECT_GE(log.Count(manual_warning), 3u);
  EXPECT_TRUE(log.Contains("info|[tavrel::qov::JointTeleopLAN::Init] Initialization sequence complete"));
  EXPECT_TRUE(leader_->operational());
  EXPECT_TRUE(follower_->operational());
}

TEST_F(JointTeleopPrep, WaitsForAPersonEndAtTheirLimit) {
  // With 300 ms limits the waits give up and report "0.3 s". The second Init then runs into the
  // follower's Manual mode.
  ImplAccess::Of(*teleop_)->waits.estop_release = 300ms;
  ImplAccess::Of(*teleop_)->waits.manual_exit = 300ms;
  sim_->Command(leader_sn_ + " estop 1");
  ASSERT_TRUE(WaitFor([&] { return !leader_->estop_released(); }));
  ExpectThrowText<std::runtime_error>([&] { teleop_->Init(); },
                                      "[tavrel::qov::JointTeleopLAN::Init] Robot [" + leader_sn_ +
                                          "]: E-stop was not released within 0.3 s");
  sim_->Command(leader_sn_ + " estop 0");
  sim_->Command(follower_sn_ + " manual 1");
  ASSERT_TRUE(WaitFor([&] { return leader_->estop_released() && InManualMode(*follower_); }));
  ExpectThrowText<std::runtime_error>([&] { teleop_->Init(); },
                                      "[tavrel::qov::JointTeleopLAN::Init] Robot [" + follower_sn_ +
                                          "] is still in Manual mode after 0.3 s");
}

// Empty positions: only the follower moves, to the leader's joints, told in degrees.
TEST_F(JointTeleopPrep, SyncPoseBringsTheFollowerToTheLeader) {
  // Init is called in every test that needs it, because the suite shares one teleop.
  teleop_->Init();
  sim_->Command(leader_sn_ + " joints 0.2 -0.3 0.1 1 0.1 0.6 0.2");
  // The check waits for the leader's state to show the new joint, so SyncPose reads the moved
  // leader. Clearing records first limits the counts below to the SyncPose call.
  ASSERT_TRUE(WaitFor([&] { return std::fabs(Q(*leader_)[0] - 0.2) < 1e-6; }));
  sim_->Command(leader_sn_ + " clear_records");
  sim_->Command(follower_sn_ + " clear_records");
  teleop_->SyncPose(0, {});
  EXPECT_LT(MaxGap(SimQ(follower_sn_), SimQ(leader_sn_)), 1e-4);
  EXPECT_EQ(CountOperations(*sim_, leader_sn_, 21), 0u);
  const std::vector<SimOperation> ops = Operations(*sim_, follower_sn_);
  ASSERT_FALSE(ops.empty());
  // The MoveJ target is in degrees: 0.2, -0.3, 0.1 and 1 rad become 11.4592, -17.1887, 5.72958 and
  // 57.2958. rfind with start 0 makes this a prefix check.
  EXPECT_EQ(ops.front().long_text.rfind("MoveJ(target = 11.4592 -17.1887 5.72958 57.2958 ", 0), 0u)
      << ops.front().long_text;
}

TEST_F(JointTeleopPrep, SyncPoseWithPositionsMovesBothRobotsThere) {
  teleop_->Init();
  const std::vector<double> q = {-0.1, -0.5, 0.2, 1.3, -0.2, 0.7, 0.1};
  teleop_->SyncPose(0, q);
  EXPECT_LT(MaxGap(SimQ(leader_sn_), q), 1e-4);
  EXPECT_LT(MaxGap(SimQ(follower_sn_), q), 1e-4);
}

// States that arrive late (a reader behind on a loaded computer) still show
// the robots where they were before the move when SyncPose returns: the pair
// must hold them where they were sent, or Start pulls them back.
TEST_F(JointTeleopPrep, SyncPoseWhileTheStatesLagHoldsTheRobotsWhereTheyWereSent) {
  teleop_->Init();
  const std::vector<double> q = {0.1, -0.6, 0.1, 1.1, 0.2, 0.5, -0.1};
  // Both robots' state streams are delayed, so SyncPose returns while the states still show the
  // old pose.
  for (const auto& sn : {leader_sn_, follower_sn_}) sim_->Command(sn + " stream_lag 3000");
  teleop_->SyncPose(0, q);
  EXPECT_LT(MaxGap(SimQ(leader_sn_), q), 1e-4);
  EXPECT_LT(MaxGap(SimQ(follower_sn_), q), 1e-4);
  // The step's commands must hold q, not the lagging states.
  const qov_client::JointTeleopStep& step = *ImplAccess::Of(*teleop_)->robot_pairs[0]->step;
  EXPECT_LT(MaxGap(step.leader_command().position, q), 1e-4);
  EXPECT_LT(MaxGap(step.follower_command().position, q), 1e-4);
}

TEST_F(JointTeleopPrep, SyncPoseOfTheWrongSizeMovesNothing) {
  teleop_->Init();
  sim_->Command(leader_sn_ + " clear_records");
  LogCapture log;
  // A two-value vector does not match the robots' joint count. It is refused before any motion or
  // "Syncing pose" log, and the pair stays unsynced, so Start still refuses.
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SyncPose(0, {0.1, 0.2}); },
      "[tavrel::qov::JointTeleopLAN::SyncPose] Size of input vector [sync_positions] does not match robot DoF");
  EXPECT_EQ(CountOperations(*sim_, leader_sn_, 21), 0u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("Syncing pose"), std::string::npos) << line;
  ExpectThrowText<std::logic_error>([&] { teleop_->Start(); },
                                    "[tavrel::qov::JointTeleopLAN::Start] Pose of robot pair [0] has not been "
                                    "synced yet");
}

// A primitive that never reports its target: the wait ends at its limit and names the robot.
TEST_F(JointTeleopPrep, SyncPoseWaitEndsAtItsLimit) {
  teleop_->Init();
  // A 0.5 s motion limit, and a MoveJ that never reports its target, make the wait run out.
  ImplAccess::Of(*teleop_)->waits.motion_sec = 0.5;
  sim_->Command(follower_sn_ + " primitive MoveJ 300 never");
  ExpectThrowText<std::runtime_error>([&] { teleop_->SyncPose(0, {}); },
                                      "[tavrel::qov::JointTeleopLAN::SyncPose] Follower robot " + follower_sn_ +
                                          ": Primitive did not report [reachedTarget] within 0.5 s");
  // Restores a MoveJ that reports, so later tests in the shared simulator can sync.
  sim_->Command(follower_sn_ + " primitive MoveJ 300 ok");
}

// Two pairs whose second one mixes a 7-joint and an 8-joint robot.
TEST(JointTeleopConstruction, RobotsOfAPairMustHaveTheSameJointCount) {
  const std::vector<std::string> sn = {"Kappa1-CA" + Pid(), "Kappa1-CB" + Pid(), "Kappa1-CC" + Pid(),
                                       "Kappa1-CD" + Pid()};
  SimProcess sim(sn);
  for (const auto& s : sn) sim.Command(s + " ready");
  // This robot_info sets the fourth robot's joint count apart from its pair partner's.
  sim.Command(sn[3] + " robot_info 1 7 8 -1");
  LogCapture log;
  ExpectThrowText<std::logic_error>(
      [&] { WithConnectRetries([&] { return std::make_unique<JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{sn[0], sn[1]}, {sn[2], sn[3]}}, kWhitelist); }); },
      "[tavrel::qov::JointTeleopLAN] Robots in a pair must have the same DoF");
  // The log shows that the second pair was being connected when the mismatch was refused.
  EXPECT_TRUE(log.Contains("info|[tavrel::qov::JointTeleopLAN] Connecting to robot pair [" + sn[2] + "]-[" + sn[3] +
                           "]"));
}

TEST(JointTeleopConstruction, WithoutPairs) {
  // With no pairs, Init succeeds, nothing is faulted and ClearFault returns an empty result. Any
  // index is still out of range for DoF.
  JointTeleopLAN teleop({}, {});
  teleop.Init();
  EXPECT_FALSE(teleop.any_fault());
  EXPECT_TRUE(teleop.ClearFault(1).empty());
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop.DoF(0); }, "[tavrel::qov::JointTeleopLAN::DoF] Input parameter [idx] is outside the valid range");
}

// Each LAN class refuses a bad interface address or serial number under its
// own tag, before any robot is reached (no simulator runs here).
TEST(LanTeleopConstruction, BadAddressesAndSerialNumbersAreRefusedWithTheClassTag) {
  using Make = std::function<void(const std::string& sn, const std::vector<std::string>& whitelist)>;
  // The bad serial number is the first robot each class connects.
  const std::vector<std::pair<std::string, Make>> classes = {
      {"[tavrel::qov::DeviceTeleopLan]",
       [](const std::string& sn, const std::vector<std::string>& w) { DeviceTeleopLan t({sn, "Kappa1-Y1"}, w); }},
      {"[tavrel::qov::JointTeleopLAN]",
       [](const std::string& sn, const std::vector<std::string>& w) { JointTeleopLAN t({{sn, "Kappa1-Y1"}}, w); }},
      {"[tavrel::qov::TransparentCartesianTeleopLAN]",
       [](const std::string& sn, const std::vector<std::string>& w) {
         qov::TransparentCartesianTeleopLAN t({{sn, "Kappa1-Y1"}}, w);
       }},
  };
  struct Case {
    std::string sn;
    std::vector<std::string> whitelist;
    bool invalid_argument;  // else a logic error
    std::string text;       // after the tag
  };
  // The rejected whitelist entries are a name, a trailing space and a leading-zero octet. The
  // rejected serial numbers are empty, lack a dash, or hold a shell character. An unknown model
  // passes the format check but is refused as a logic error.
  const std::vector<Case> cases = {
      {"Kappa1-X1", {"127.0.0.1", "enp3s0"}, true, " Invalid IPv4 address in network_interface_whitelist."},
      {"Kappa1-X1", {"127.0.0.1 "}, true, " Invalid IPv4 address in network_interface_whitelist."},
      {"Kappa1-X1", {"127.0.0.01"}, true, " Invalid IPv4 address in network_interface_whitelist."},
      {"", {}, true, " Format of the provided robot serial number [] is invalid"},
      {"Kappa1", {}, true, " Format of the provided robot serial number [Kappa1] is invalid"},
      {"Kappa1-X1;ls", {}, true, " Format of the provided robot serial number [Kappa1-X1;ls] is invalid"},
      {"Zeta9-X1", {}, false, " Robot model [Zeta9] is not supported"},
  };
  // Every class is checked against every case, and SCOPED_TRACE names the pair in any failure.
  for (const auto& [tag, make] : classes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tag + " [" + c.sn + "]" + (c.whitelist.empty() ? "" : " " + c.whitelist.back()));
      try {
        make(c.sn, c.whitelist);
        ADD_FAILURE() << "constructed";
      } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), tag + c.text);
        EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, c.invalid_argument);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, text: " << e.what();
      }
    }
  }
}

TEST(DeviceTeleopPrep, ZeroingSkippedOnRequestAndSettingsRefusedBeforeStart) {
  const std::string sn = "Kappa1-DP" + Pid();
  SimProcess sim({sn});
  sim.Command(sn + " ready");
  auto teleop = WithConnectRetries([&] { return std::make_unique<DeviceTeleopLan>(std::vector<std::string>{sn}, kWhitelist); });
  ExpectThrowText<std::logic_error>(
      [&] { teleop->Start({std::make_shared<qov::MotionControlCmds>()}); },
      "[tavrel::qov::DeviceTeleopLan::Start] Initialization sequence has not been triggered yet");
  // The not-started error comes first, even with an index out of range.
  ExpectThrowText<std::logic_error>(
      [&] { teleop->SetNullSpacePostures(5, {}); },
      "[tavrel::qov::DeviceTeleopLan::SetNullSpacePostures] Teleoperation control loop is not started yet");
  sim.Command(sn + " clear_records");
  LogCapture log;
  // With zeroing disabled, Init logs a warning and sends the robot none of the operations counted
  // below.
  teleop->Init(qov::ZeroFTSensor::Disable);
  EXPECT_TRUE(log.Contains(
      "warning|[tavrel::qov::DeviceTeleopLan::Init] Skipping force/torque sensor zeroing as per user request"));
  EXPECT_EQ(CountOperations(sim, sn, 21), 0u);
  // The robot is operational after Init even though zeroing was skipped.
  EXPECT_TRUE(teleop->instance(0)->operational());
}

}  // namespace
}  // namespace tavrel::test
