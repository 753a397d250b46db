// Transparent LAN teleoperation end to end: the public class drives two arms
// of the simulator (a separate process, real DDS on loopback) with its 1 ms
// real-time tasks. One simulator and one teleoperation object serve the
// whole suite; every test starts from an initialised, started pair.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/transparent_lan.h>

#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "common/capture.h"
#include "common/expect.h"
#include "common/sim_process.h"
#include "common/threads.h"
#include "common/wait.h"
#include "teleop/sim_readback.h"
#include "teleop/transparent_lan_impl.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using qov::TeleopIssueCode;
using qov::TeleopIssueSide;
using qov::TransparentCartesianTeleopLAN;

// A bent arm, far from a stretched elbow, the joint limits and the folded posture.
const char* const kStartJoints = "0 -0.4 0 1.8 0 0.8 0";

std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

// Discovery and the first requests of a connection can outlast their limits
// on a loaded machine: such a construction is tried up to three times.
std::unique_ptr<TransparentCartesianTeleopLAN> MakeTeleop(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<TransparentCartesianTeleopLAN>(pairs, std::vector<std::string>{"127.0.0.1"});
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      const bool slow = what.find("] Failed to connect to [") != std::string::npos ||
                        what.find("] Failed to sync ") != std::string::npos;
      if (!slow || attempt >= 3) throw;
    }
  }
}

Eigen::Vector3d Position(const mox::Robot& robot) {
  const auto p = robot.states().tcp_pose;
  return Eigen::Vector3d(p[0], p[1], p[2]);
}

class TransparentLanSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    leader_sn_ = "Kappa1-L" + Pid();
    follower_sn_ = "Kappa1-F" + Pid();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{leader_sn_, follower_sn_});
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      sim_->Command(sn + " ready");
      sim_->Command(sn + " joints " + kStartJoints);
    }
    teleop_ = MakeTeleop({{leader_sn_, follower_sn_}});
    std::tie(leader_, follower_) = teleop_->instances(0);
  }
  static void TearDownTestSuite() {
    leader_.reset();
    follower_.reset();
    teleop_.reset();
    sim_.reset();
  }

  void SetUp() override {
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      Sim(sn, "operator_wrench 0 0 0 0 0 0");
      Sim(sn, "env off");
      Sim(sn, "joints " + std::string(kStartJoints));
    }
    teleop_->SetAxisLockCmd(0, qov::AxisLock{});
    teleop_->SetWrenchFeedbackScalingFactor(0, 1.0);
    teleop_->Init(true, qov::ZeroFTSensor::Disable);
    teleop_->Start();
    teleop_->Engage(0, false);
  }
  void TearDown() override {
    if (!teleop_->stopped(0)) teleop_->Engage(0, false);
    teleop_->Stop();
    WaitForTheStreamsToLand();
  }

  static std::vector<std::string> Sim(const std::string& sn, const std::string& command) {
    return sim_->Command(sn + " " + command);
  }
  static std::string SimValue(const std::string& sn, const std::string& command, const std::string& key) {
    for (const auto& line : Sim(sn, command)) {
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
  }
  static qov_client::TransparentLANClient& Client() { return *ImplAccess::Of(*teleop_)->clients_[0]; }

  // Waits until the last command each robot was sent has reached the
  // simulator. Run between a stop and the next Init: the counters restart at
  // 1 there, and a command of the old run that landed after a later
  // clear_records would look like one sent after a stop. Loopback delivers a
  // writer's datagrams in order, so once the last one is in, none is left on
  // the way. Should that one be lost, until nothing came for a second.
  static void WaitForTheStreamsToLand() {
    for (const auto& [sn, robot] : {std::make_pair(leader_sn_, leader_), std::make_pair(follower_sn_, follower_)}) {
      const uint64_t sent = CommandsSent(*robot);
      if (sent == 0) continue;
      size_t seen = 0;
      auto changed = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitFor(
          [&] {
            const std::vector<uint64_t> seqs = Sequences(*sim_, sn);
            if (std::find(seqs.begin(), seqs.end(), sent) != seqs.end()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (seqs.size() != seen) {
              seen = seqs.size();
              changed = now;
            }
            return now - changed > 1s;
          },
          20s))
          << sn << ": command " << sent << " never came";
    }
  }

  // Waits until both arms have stopped moving: the TCP still over three
  // looks 50 ms apart, as one gap in the states of a loaded machine also
  // looks still.
  static void Settle() {
    Eigen::Vector3d l = Position(*leader_), f = Position(*follower_);
    int still_looks = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::this_thread::sleep_for(50ms);
          const Eigen::Vector3d l2 = Position(*leader_), f2 = Position(*follower_);
          const bool still = (l2 - l).norm() < 1e-6 && (f2 - f).norm() < 1e-6;
          l = l2;
          f = f2;
          still_looks = still ? still_looks + 1 : 0;
          return still_looks >= 3;
        },
        10s));
  }

  static std::string leader_sn_, follower_sn_;
  static std::unique_ptr<SimProcess> sim_;
  static std::unique_ptr<TransparentCartesianTeleopLAN> teleop_;
  static std::shared_ptr<mox::Robot> leader_, follower_;
};

std::string TransparentLanSim::leader_sn_, TransparentLanSim::follower_sn_;
std::unique_ptr<SimProcess> TransparentLanSim::sim_;
std::unique_ptr<TransparentCartesianTeleopLAN> TransparentLanSim::teleop_;
std::shared_ptr<mox::Robot> TransparentLanSim::leader_, TransparentLanSim::follower_;

// Nothing reaches a robot before Init and Start; then every worked cycle
// sends exactly one command to each robot, numbered from 1 after the mode
// switch, and nothing follows Stop. Judged on what the library sent (the
// robots' own counters); what the simulator received only has to agree with
// it, since a starved simulator loses best-effort samples.
TEST_F(TransparentLanSim, OneCommandPerRobotPerCycleOnlyWhileStarted) {
  teleop_->Stop();
  // Commands of the set-up's run still on their way must not count below.
  WaitForTheStreamsToLand();
  Sim(leader_sn_, "clear_records");
  Sim(follower_sn_, "clear_records");
  teleop_->InitWithIdx(0, true, qov::ZeroFTSensor::Disable);
  std::this_thread::sleep_for(100ms);
  for (const auto& robot : {leader_, follower_}) EXPECT_EQ(CommandsSent(*robot), 0u);
  EXPECT_TRUE(Sequences(*sim_, leader_sn_).empty());
  EXPECT_TRUE(Sequences(*sim_, follower_sn_).empty());

  const uint32_t before = Client().cycle_count();
  teleop_->StartWithIdx(0);
  // The robots' counters keep step with the worked cycles, one ahead while
  // a cycle has sent and not yet counted itself. Looked at while running, as
  // Stop's mode switch numbers from 1 again.
  int looks = 0;
  std::string off_step;
  ASSERT_TRUE(WaitFor([&] {
    const uint32_t worked = Client().cycle_count() - before;
    const uint64_t to_leader = CommandsSent(*leader_), to_follower = CommandsSent(*follower_);
    if (Client().cycle_count() - before != worked) return false;  // a cycle ended meanwhile
    for (uint64_t sent : {to_leader, to_follower}) {
      if (off_step.empty() && sent != worked && sent != worked + 1u) {
        off_step = std::to_string(sent) + " commands in " + std::to_string(worked) + " cycles";
      }
    }
    return ++looks >= 20 && worked > 100;
  }));
  EXPECT_EQ(off_step, "");
  teleop_->StopWithIdx(0);
  const uint32_t cycles = Client().cycle_count() - before;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Client().cycle_count() - before, cycles) << "a cycle worked after Stop";
  WaitForTheStreamsToLand();  // the last commands in flight
  for (const auto& [sn, robot] : {std::make_pair(leader_sn_, leader_), std::make_pair(follower_sn_, follower_)}) {
    // A command after Stop would be numbered from 1 again.
    EXPECT_EQ(CommandsSent(*robot), 0u) << sn << ": a command after Stop";
    const std::vector<uint64_t> seqs = Sequences(*sim_, sn);
    ASSERT_FALSE(seqs.empty()) << sn;
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_GT(seqs[i], seqs[i - 1]) << sn;
    EXPECT_LE(seqs.back(), cycles) << sn << ": a number beyond the worked cycles";
  }
  EXPECT_TRUE(teleop_->stopped(0));
}

// 10 N from the operator: the leader is streamed about 0.3 x 10 / 22.5 m/s.
// Toward the base, so the arm bends further and no stretch repulsion adds
// to the damping.
TEST_F(TransparentLanSim, LeaderAdmittance) {
  Sim(leader_sn_, "clear_records");
  Sim(leader_sn_, "operator_wrench 0 10 0 0 0 0");
  std::this_thread::sleep_for(200ms);
  Sim(leader_sn_, "operator_wrench 0 0 0 0 0 0");
  // Every command the leader got: a first-order body rises to its limit
  // speed and never beyond it.
  double fastest = 0.0;
  size_t commands = 0;
  for (const auto& line : Sim(leader_sn_, "motions")) {
    const std::vector<double> v = Numbers(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(v.size(), 6u) << line;
    fastest = std::max(fastest, v[1]);
    EXPECT_NEAR(v[0], 0.0, 1e-3);
    ++commands;
  }
  EXPECT_GT(commands, 50u);
  EXPECT_NEAR(fastest, 0.133, 0.003);
  EXPECT_LE(fastest, 0.3 * 10.0 / 22.5 + 1e-4);
  // Not engaged: the follower holds its pose.
  const std::vector<double> fv = Numbers(SimValue(follower_sn_, "last_motion", "C_VELOCITY"));  // still held
  ASSERT_EQ(fv.size(), 6u);
  EXPECT_EQ(fv[0], 0.0);
}

// Engaged, the follower's displacement equals the leader's once both settle.
TEST_F(TransparentLanSim, EngagedFollowerReproducesTheLeadersDisplacement) {
  const Eigen::Vector3d l0 = Position(*leader_), f0 = Position(*follower_);
  teleop_->Engage(0, true);
  Sim(leader_sn_, "operator_wrench 6 -4 3 0 0 0");
  std::this_thread::sleep_for(400ms);
  Sim(leader_sn_, "operator_wrench 0 0 0 0 0 0");
  Settle();
  const Eigen::Vector3d dl = Position(*leader_) - l0, df = Position(*follower_) - f0;
  EXPECT_GT(dl.norm(), 0.02);
  EXPECT_LT((dl - df).norm(), 1e-4) << dl.transpose() << " / " << df.transpose();
  EXPECT_TRUE(teleop_->GetTeleopStatus(0).engaged);
}

// The follower presses on a wall; its contact force, times the feedback
// factor, stops the leader against the operator's push.
TEST_F(TransparentLanSim, ContactForceIsFedBackToTheLeader) {
  for (double factor : {1.0, 2.0}) {
    SCOPED_TRACE(factor);
    if (factor != 1.0) {
      TearDown();
      SetUp();
    }
    teleop_->SetWrenchFeedbackScalingFactor(0, factor);
    const double wall = Position(*follower_).x() + 0.01;
    Sim(follower_sn_, "env wall x " + std::to_string(wall) + " 2000");
    teleop_->Engage(0, true);
    Sim(leader_sn_, "operator_wrench 10 0 0 0 0 0");
    // The pair first has to start moving: before it does, it looks settled.
    ASSERT_TRUE(WaitFor([&] { return Position(*follower_).x() > wall; }));
    Settle();  // the leader stands although the operator still pushes
    const double contact = follower_->states().ext_wrench_in_world[0];
    EXPECT_LT(contact, 0.0);
    EXPECT_NEAR(factor * contact, -10.0, 1.0) << contact;
    EXPECT_GT(Position(*follower_).x(), wall);
  }
}

TEST_F(TransparentLanSim, WorldAxisLockKeepsTheLeaderOnItsAxis) {
  qov::AxisLock lock;
  lock.coord = qov::CoordType::WORLD;
  lock.lock_trans_axis = {true, false, false};
  teleop_->SetAxisLockCmd(0, lock);
  EXPECT_TRUE(teleop_->GetAxisLockState(0).lock_trans_axis[0]);
  const Eigen::Vector3d l0 = Position(*leader_);
  Sim(leader_sn_, "operator_wrench 6 6 0 0 0 0");
  std::this_thread::sleep_for(300ms);
  const Eigen::Vector3d d = Position(*leader_) - l0;
  EXPECT_LT(std::fabs(d.x()), 1e-4);
  EXPECT_GT(d.y(), 0.02);
}

// A robot that stops being operational (e-stop, fault, states that stopped
// coming) or leaves the mode stops the pair: no command after it, and the
// status says which robot and why.
TEST_F(TransparentLanSim, HealthFailureStopsThePair) {
  struct Case {
    const char* command;
    const char* undo;
    bool on_leader;
    TeleopIssueCode code;
  } cases[] = {
      {"estop 1", "estop 0", false, TeleopIssueCode::ROBOT_NOT_OPERATIONAL},
      {"set ctrl_mode 1", nullptr, true, TeleopIssueCode::CONTROL_MODE_MISMATCH},
      {"minor_fault 0", nullptr, false, TeleopIssueCode::ROBOT_NOT_OPERATIONAL},  // Init clears it
      {"pause_states", "resume_states", false, TeleopIssueCode::ROBOT_NOT_OPERATIONAL},  // stale states
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    teleop_->Engage(0, true);
    const std::string& sn = c.on_leader ? leader_sn_ : follower_sn_;
    const auto& robot = c.on_leader ? leader_ : follower_;
    Sim(sn, "clear_records");
    Sim(sn, c.command);
    ASSERT_TRUE(WaitFor([&] { return teleop_->stopped(0); }, 5s));
    const qov::TeleopStatus status = teleop_->GetTeleopStatus(0);
    EXPECT_FALSE(status.started);
    EXPECT_EQ(status.primary.code, c.code);
    EXPECT_EQ(status.primary.side, c.on_leader ? TeleopIssueSide::LEADER : TeleopIssueSide::FOLLOWER);
    // Nothing is sent after the stop, and what the controller got was sent
    // before it (a loaded machine may still deliver some of those late).
    const uint64_t sent = CommandsSent(*robot);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CommandsSent(*robot), sent);
    for (uint64_t seq : Sequences(*sim_, sn)) EXPECT_LE(seq, sent);
    if (c.undo) Sim(sn, c.undo);
    ASSERT_TRUE(WaitFor([&] { return robot->estop_released(); }, 5s));
    WaitForTheStreamsToLand();
    SetUp();  // Init enables again (and clears a fault) before the next case
  }
}

// Init on a started pair stops it first, with or without sensor zeroing:
// after Init returns no command goes out until Start, and then both robots
// are streamed again, still engaged.
TEST_F(TransparentLanSim, InitOnAStartedPairStopsItUntilStart) {
  for (qov::ZeroFTSensor zero : {qov::ZeroFTSensor::Disable, qov::ZeroFTSensor::Enable}) {
    SCOPED_TRACE(zero == qov::ZeroFTSensor::Enable ? "with sensor zeroing" : "without sensor zeroing");
    teleop_->Engage(0, true);
    ASSERT_TRUE(WaitFor([&] { return CommandsSent(*leader_) > 50 && CommandsSent(*follower_) > 50; }));
    teleop_->Init(true, zero);
    EXPECT_TRUE(teleop_->stopped(0));
    const qov::TeleopStatus status = teleop_->GetTeleopStatus(0);
    EXPECT_TRUE(status.initialized);
    EXPECT_FALSE(status.started);
    const uint64_t leader_sent = CommandsSent(*leader_), follower_sent = CommandsSent(*follower_);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(CommandsSent(*leader_), leader_sent);
    EXPECT_EQ(CommandsSent(*follower_), follower_sent);
    ExpectThrowText<std::logic_error>(
        [&] { teleop_->SetFollowerMaxContactWrench(0, {50, 50, 50, 10, 10, 10}); },
        "[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench] Teleoperation control loop is not "
        "started yet");
    teleop_->Start();
    EXPECT_TRUE(WaitFor([&] {
      return CommandsSent(*leader_) > leader_sent + 50 && CommandsSent(*follower_) > follower_sent + 50;
    }));
    EXPECT_TRUE(teleop_->GetTeleopStatus(0).engaged);
  }
}

// A maximum contact wrench that is refused says why, and nothing is logged
// for it; an accepted one is logged, then sent.
TEST_F(TransparentLanSim, MaxContactWrenchRefusalsSayWhyAndLogNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::array<double, 6> wrench;
    const char* error;
  } cases[] = {
      {{nan, nan, nan, nan, nan, nan}, " Input parameter [max_wrench] contains a non-finite value"},
      {{50, 50, 50, -inf, 10, 10}, " Input parameter [max_wrench] contains a non-finite value"},
      {{50, -1, 50, 10, 10, 10}, " Input parameter [max_wrench] contains negative value"},
      {{50, 50, 1e39, 10, 10, 10}, " Input parameter [max_wrench] contains value outside the valid range"},
  };
  const auto logged_wrench = [](const LogCapture& log) {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.find("max contact wrench") != std::string::npos;
    return n;
  };
  for (bool leader : {true, false}) {
    const std::string tag = std::string("[tavrel::qov::TransparentCartesianTeleopLAN::Set") +
                            (leader ? "Leader" : "Follower") + "MaxContactWrench]";
    const auto set = [&](const std::array<double, 6>& w) {
      leader ? teleop_->SetLeaderMaxContactWrench(0, w) : teleop_->SetFollowerMaxContactWrench(0, w);
    };
    for (const auto& c : cases) {
      LogCapture log;
      ExpectThrowText<std::invalid_argument>([&] { set(c.wrench); }, tag + c.error);
      EXPECT_EQ(logged_wrench(log), 0u) << log.text();
    }
    LogCapture log;
    set({50, 50, 50, 10, 10, 10});
    EXPECT_EQ(log.Count("info|" + tag + " Set " + (leader ? "leader" : "follower") +
                        " robot max contact wrench: [50,50,50,10,10,10]"),
              1u);
  }
}

// The sensor offset is gone after Init with zeroing: the leader stays put.
TEST_F(TransparentLanSim, SensorZeroingRemovesTheOffset) {
  teleop_->Stop();
  Sim(leader_sn_, "ft_bias 3 0 0 0 0 0");
  teleop_->Init(true, qov::ZeroFTSensor::Enable);
  EXPECT_NE(SimValue(leader_sn_, "model", "PRIMITIVE").find("ZeroFTSensor"), std::string::npos);
  teleop_->Start();
  const Eigen::Vector3d l0 = Position(*leader_);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT((Position(*leader_) - l0).norm(), 1e-4);
}

TEST_F(TransparentLanSim, HomeAllOnlyWhileStopped) {
  ExpectThrowText<std::logic_error>([&] { teleop_->HomeAll(); },
                                    "[tavrel::qov::TransparentCartesianTeleopLAN::HomeAll] Cannot home robots while "
                                    "teleoperation is running, please call Stop() first");
  teleop_->Stop();
  Sim(leader_sn_, "joints 0.2 -0.3 0.1 1.0 0.1 0.6 0.1");
  teleop_->HomeAll();
  const std::vector<double> q = leader_->states().link_position;
  const std::vector<double> home = {0, -0.4, 0, 1.2, 0, 0.8, 0};
  ASSERT_EQ(q.size(), home.size());
  for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], home[i], 1e-5) << i;
  EXPECT_EQ(leader_->mode(), mox::Mode::NRT_PRIMITIVE_EXECUTION);
}

TEST_F(TransparentLanSim, IndexAndStateErrors) {
  const std::string index_error =
      "[tavrel::qov::TransparentCartesianTeleopLAN] Input parameter [idx] is outside the valid range";
  ExpectThrowText<std::invalid_argument>([&] { teleop_->Engage(1, true); }, index_error);
  ExpectThrowText<std::invalid_argument>([&] { (void)teleop_->stopped(1); }, index_error);
  ExpectThrowText<std::invalid_argument>([&] { (void)teleop_->instances(2); }, index_error);
  teleop_->Stop();
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Engage(0, true); },
      "[tavrel::qov::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(); },
      "[tavrel::qov::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->SetLeaderNullSpacePosture(0, {0, 0, 0, 0, 0, 0, 0}); },
      "[tavrel::qov::TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture] Teleoperation control loop is not "
      "started yet");
  teleop_->Stop();  // a second Stop is harmless
  EXPECT_TRUE(teleop_->stopped(0));
}

TEST(TransparentLanConstruction, RefusedBeforeAnyConnection) {
  ExpectThrowText<std::invalid_argument>(
      [] {
        TransparentCartesianTeleopLAN t({{"Kappa1-A", "Kappa1-B"}, {"Kappa1-C", "Kappa1-D"}, {"Kappa1-E", "Kappa1-F"}},
                                        {});
      },
      "[tavrel::qov::TransparentCartesianTeleopLAN] size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2");
  ExpectThrowText<std::invalid_argument>(
      [] { TransparentCartesianTeleopLAN t({{"Kappa1-A", "Kappa1-B"}}, {"enp3s0"}); },
      "[tavrel::qov::TransparentCartesianTeleopLAN] Invalid IPv4 address in network_interface_whitelist.");
}

// Two pairs: one task each, "StepTeleop[0]" at the scheduler's top priority
// and "StepTeleop[1]" one below; both pairs stream.
TEST(TransparentLanTwoPairs, OneTaskPerPairWithItsNameAndPriority) {
  const std::vector<std::string> serials = {"Kappa1-PA" + Pid(), "Kappa1-PB" + Pid(), "Kappa1-PC" + Pid(),
                                            "Kappa1-PD" + Pid()};
  SimProcess sim(serials);
  for (const auto& sn : serials) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints " + kStartJoints);
  }
  auto teleop = MakeTeleop({{serials[0], serials[1]}, {serials[2], serials[3]}});
  const int top = sched_get_priority_max(SCHED_FIFO) - 1;
  const auto tasks = TaskPriorities();
  ASSERT_EQ(tasks.count("StepTeleop[0]"), 1u);
  ASSERT_EQ(tasks.count("StepTeleop[1]"), 1u);
  EXPECT_EQ(tasks.find("StepTeleop[0]")->second, top);
  EXPECT_EQ(tasks.find("StepTeleop[1]")->second, top - 1);

  teleop->Init(true, qov::ZeroFTSensor::Disable);
  teleop->Start();
  for (const auto& sn : serials) {
    EXPECT_TRUE(WaitFor([&] { return Sequences(sim, sn).size() > 50; }, 10s)) << sn;
  }
  EXPECT_FALSE(teleop->stopped(0));
  EXPECT_FALSE(teleop->stopped(1));
  teleop.reset();  // stops both pairs, then the tasks
  for (const auto& sn : serials) EXPECT_EQ(sim.Command(sn + " status").at(0).rfind("MODE 1 ", 0), 0u) << sn;
}

// What a robot received, in order: each operation's number with its
// integers, and a primitive's name ("7(8) 21:ZeroFTSensor 7(1)").
std::string Described(const std::vector<SimOperation>& ops) {
  std::string out;
  for (const SimOperation& op : ops) {
    out += (out.empty() ? "" : " ") + std::to_string(op.id);
    std::string ints;
    for (int v : op.ints) ints += (ints.empty() ? "" : ",") + std::to_string(v);
    if (!ints.empty()) out += "(" + ints + ")";
    if (!op.long_text.empty()) out += ":" + op.long_text.substr(0, op.long_text.find_first_of(" (\t"));
  }
  return out;
}

// A Stop from another thread ends an Init under way before its next robot
// request, whichever wait Init is in: Init throws the stopped error instead
// of waiting the phase out, the robots received nothing of Init after the
// stop (no enable, zeroing or real-time mode), both hold IDLE, and the next
// Init prepares the pair as usual. Each case holds Init in its phase for far
// longer than the test needs.
TEST(TransparentLanInitStop, StopFromAnotherThreadEndsInitBeforeItsNextRequest) {
  const std::string leader_sn = "Kappa1-IL" + Pid(), follower_sn = "Kappa1-IF" + Pid();
  SimProcess sim({leader_sn, follower_sn});
  for (const auto& sn : {leader_sn, follower_sn}) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints " + kStartJoints);
  }
  auto teleop = MakeTeleop({{leader_sn, follower_sn}});
  const auto [leader, follower] = teleop->instances(0);
  const std::vector<std::string> slow_enable = {"estop 1", "estop 0", "enable_time 60000"};
  const std::vector<std::string> endless_zeroing = {"primitive ZeroFTSensor 0 never"};
  const struct Case {
    const char* phase;
    std::vector<std::string> leader_hold, follower_hold;  // simulator commands that hold Init in the phase
    bool (*held)(const mox::Robot& leader, const mox::Robot& follower);  // the library sees the robots so
    bool with_idx;  // InitWithIdx and StopWithIdx in place of Init and Stop
    // Init is in the phase once the robots received these; Init and Stop
    // together sent nothing else. Stop skips a robot in fault and one whose
    // enable is under way, and a robot already IDLE needs no request.
    const char* leader_ops;
    const char* follower_ops;
  } cases[] = {
      {"clearing the follower's fault", {}, {"minor_fault -1"},
       [](const mox::Robot&, const mox::Robot& f) { return f.fault(); }, false, "", "2"},
      {"waiting for the brakes", slow_enable, slow_enable,
       [](const mox::Robot& l, const mox::Robot& f) {
         return !l.operational() && !f.operational() && l.estop_released() && f.estop_released();
       },
       false, "1", "1"},
      {"zeroing the sensors", endless_zeroing, endless_zeroing,
       [](const mox::Robot& l, const mox::Robot& f) { return l.operational() && f.operational(); }, true,
       "7(8) 21:ZeroFTSensor", "7(8) 21:ZeroFTSensor"},
  };
  const auto init = [&](bool with_idx) {
    with_idx ? teleop->InitWithIdx(0, true, qov::ZeroFTSensor::Enable)
             : teleop->Init(true, qov::ZeroFTSensor::Enable);
  };
  const auto mode = [&](const std::string& sn) { return sim.Command(sn + " status").at(0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const struct {
      const std::string& sn;
      const std::vector<std::string>& hold;
      const mox::Robot& robot;
    } holds[] = {{leader_sn, c.leader_hold, *leader}, {follower_sn, c.follower_hold, *follower}};
    for (const auto& h : holds) {
      for (const std::string& command : h.hold) {
        sim.Command(h.sn + " " + command);
        // Seen pressed before it is released: a state from before the press,
        // still on its way, would otherwise show the release, and the press
        // come after it as Init looks.
        if (command == "estop 1") {
          ASSERT_TRUE(WaitFor([&] { return !h.robot.estop_released(); }, kWaitLimit * kSlowBuild)) << h.sn;
        }
      }
      sim.Command(h.sn + " clear_records");
    }
    ASSERT_TRUE(WaitFor([&] { return c.held(*leader, *follower); }, kWaitLimit * kSlowBuild));
    LogCapture log(spdlog::level::info);
    std::future<void> running = std::async(std::launch::async, [&] { init(c.with_idx); });
    ASSERT_TRUE(WaitFor(
        [&] {
          return Described(Operations(sim, leader_sn)) == c.leader_ops &&
                 Described(Operations(sim, follower_sn)) == c.follower_ops;
        },
        kWaitLimit * kSlowBuild))
        << Described(Operations(sim, leader_sn)) << " / " << Described(Operations(sim, follower_sn)) << "\n"
        << log.text();
    const std::string stop_idle = c.with_idx ? " 7(1)" : "";
    c.with_idx ? teleop->StopWithIdx(0) : teleop->Stop();
    // The phase would last a minute or more: Init ends with Stop.
    ASSERT_EQ(running.wait_for(kWaitLimit * kSlowBuild), std::future_status::ready);
    ExpectThrowText<std::runtime_error>(
        [&] { running.get(); },
        "[tavrel::qov::TransparentCartesianTeleopLAN::Init] Stopped before initialization completed");
    EXPECT_TRUE(teleop->stopped(0));
    EXPECT_FALSE(teleop->GetTeleopStatus(0).initialized);
    // Said once, although Init quiets the log while it zeroes.
    EXPECT_EQ(log.Count(std::string("info|[tavrel::qov::TransparentCartesianTeleopLAN::Stop] Teleoperation control "
                                    "loop has stopped") +
                        (c.with_idx ? ", robot pair index: 0" : "")),
              1u)
        << log.text();
    // Stopping again, as a teardown does, is harmless even while the robots
    // are still on their way to operational.
    EXPECT_NO_THROW(teleop->Stop());
    EXPECT_EQ(Described(Operations(sim, leader_sn)), c.leader_ops + stop_idle);
    EXPECT_EQ(Described(Operations(sim, follower_sn)), c.follower_ops + stop_idle);
    for (const auto& sn : {leader_sn, follower_sn}) EXPECT_EQ(mode(sn).rfind("MODE 1 ", 0), 0u) << mode(sn);

    // Released, the robots go through the next Init, and the pair streams.
    for (const auto& sn : {leader_sn, follower_sn}) {
      for (const char* command : {"ready", "enable_time 50", "primitive ZeroFTSensor 200 ok"}) {
        sim.Command(sn + " " + command);
      }
    }
    init(c.with_idx);
    for (const auto& sn : {leader_sn, follower_sn}) EXPECT_EQ(mode(sn).rfind("MODE 9 ", 0), 0u) << mode(sn);
    teleop->Start();
    EXPECT_TRUE(WaitFor(
        [&] { return Sequences(sim, leader_sn).size() > 20 && Sequences(sim, follower_sn).size() > 20; },
        kWaitLimit * kSlowBuild));
    teleop->Stop();
    for (const auto& sn : {leader_sn, follower_sn}) EXPECT_EQ(mode(sn).rfind("MODE 1 ", 0), 0u) << mode(sn);
  }
}

// One stop says the loop stopped once: the class's Stop says it, and the
// teardown after it has nothing left to stop; without a Stop the teardown
// says it.
TEST(TransparentLanTeardown, OneStopSaysTheLoopStoppedOnce) {
  const std::vector<std::string> serials = {"Kappa1-SA" + Pid(), "Kappa1-SB" + Pid()};
  SimProcess sim(serials);
  for (const auto& sn : serials) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints " + kStartJoints);
  }
  const std::string line = "info|[tavrel::qov::TransparentCartesianTeleopLAN::Stop] Teleoperation control loop has "
                           "stopped";
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "Stop, then destruction" : "destruction alone");
    auto teleop = MakeTeleop({{serials[0], serials[1]}});
    teleop->Init(true, qov::ZeroFTSensor::Disable);
    teleop->Start();
    LogCapture log(spdlog::level::info);
    if (stop_first) teleop->Stop();
    teleop.reset();
    EXPECT_EQ(log.Count(line), 1u) << log.text();
    EXPECT_EQ(log.Count("info|>>>>> Tavrel QOV exited <<<<<"), 1u);
    for (const auto& sn : serials) EXPECT_EQ(sim.Command(sn + " status").at(0).rfind("MODE 1 ", 0), 0u) << sn;
  }
}

}  // namespace
}  // namespace tavrel::test
