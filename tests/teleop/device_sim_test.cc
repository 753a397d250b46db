// Device teleoperation end to end: the public class streams application
// records to two arms of the simulator (a separate process, real DDS on
// loopback) from its 1 ms real-time tasks. The main suite shares one
// simulator and one started object; its tests run in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/device_teleop_lan.h>

#include "common/capture.h"
#include "common/expect.h"
#include "common/sim_process.h"
#include "common/wait.h"
#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "teleop/device_teleop_lan_impl.h"
#include "teleop/sim_readback.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using qov::DeviceTeleopLan;
using qov::MotionControlCmds;
using Records = std::vector<std::shared_ptr<MotionControlCmds>>;

const std::vector<std::string> kWhitelist = {"127.0.0.1"};

std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

std::unique_ptr<DeviceTeleopLan> MakeDeviceTeleop(const std::vector<std::string>& serials) {
  return WithConnectRetries([&] { return std::make_unique<DeviceTeleopLan>(serials, kWhitelist); });
}

// The streamed values (read back as text) are `values` narrowed to float, as the wire carries them.
template <size_t N>
bool SameAsFloats(const std::vector<double>& streamed, const std::array<double, N>& values) {
  if (streamed.size() != N) return false;
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<float>(streamed[i]) != static_cast<float>(values[i])) return false;
  }
  return true;
}

class DeviceTeleopSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sn_ = {"Kappa1-DA" + Pid(), "Kappa1-DB" + Pid()};
    sim_ = std::make_unique<SimProcess>(sn_);
    for (const auto& sn : sn_) {
      sim_->Command(sn + " ready");
      sim_->Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
    }
    teleop_ = MakeDeviceTeleop(sn_);
    records_ = {std::make_shared<MotionControlCmds>(), std::make_shared<MotionControlCmds>()};
    teleop_->Init(qov::ZeroFTSensor::Enable);
    const std::array<double, 7> here = teleop_->instance(0)->states().tcp_pose;
    records_[0]->write(here, {}, {});  // record 1 stays as made
    teleop_->Start(records_);
  }
  static void TearDownTestSuite() {
    teleop_.reset();
    records_.clear();
    sim_.reset();
  }

  static std::vector<double> Streamed(size_t robot, const std::string& part) {
    return LastMotion(*sim_, sn_[robot], part);
  }
  static qov::DeviceTeleopLan::Impl& Impl() { return *ImplAccess::Of(*teleop_); }

  static std::vector<std::string> sn_;
  static std::unique_ptr<SimProcess> sim_;
  static std::unique_ptr<DeviceTeleopLan> teleop_;
  static Records records_;
};

std::vector<std::string> DeviceTeleopSim::sn_;
std::unique_ptr<SimProcess> DeviceTeleopSim::sim_;
std::unique_ptr<DeviceTeleopLan> DeviceTeleopSim::teleop_;
Records DeviceTeleopSim::records_;

// A record made and never written would command the origin with a zero
// quaternion: it starts as the robot's own pose at rest.
TEST_F(DeviceTeleopSim, NeverWrittenRecordStartsAtTheRobotsPose) {
  const std::array<double, 7> here = teleop_->instance(1)->states().tcp_pose;
  const MotionControlCmds::Values v = records_[1]->read();
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(v.pose[i], here[i], 1e-6) << i;
  EXPECT_EQ(v.velocity, MotionControlCmds::Twist{});
  EXPECT_TRUE(WaitFor([&] { return SameAsFloats(Streamed(1, "C_POSE"), v.pose); }));
}

TEST_F(DeviceTeleopSim, WrittenRecordIsStreamedInTheNextCommands) {
  MotionControlCmds::Pose pose = records_[0]->read().pose;
  pose[0] += 0.01;
  pose[2] -= 0.123456789;
  const MotionControlCmds::Twist velocity = {0.01, -0.02, 0.03, 0.1, -0.2, 0.3};
  const MotionControlCmds::Twist acceleration = {0.5, 0.25, -0.125, 1.0, 2.0, -3.0};
  records_[0]->write(pose, velocity, acceleration);
  ASSERT_TRUE(WaitFor([&] { return SameAsFloats(Streamed(0, "C_POSE"), pose); }));
  EXPECT_TRUE(SameAsFloats(Streamed(0, "C_VELOCITY"), velocity));
  EXPECT_TRUE(SameAsFloats(Streamed(0, "C_ACCELERATION"), acceleration));
  EXPECT_EQ(Streamed(0, "C_WRENCH"), std::vector<double>(6, 0.0));
  records_[0]->write(pose, {}, {});
}

// Each step sends its robot exactly one command, numbered one by one from
// the mode switch. The steps run here instead of in the tasks, so the number
// of cycles is known; what the simulator received (best effort: a starved
// one loses samples) only has to be in order and among what was sent. The
// commands of this run carry a pose of their own, so one of the tasks' run
// still on its way is told apart.
TEST_F(DeviceTeleopSim, EachRobotGetsOneCommandPerCycleNumberedOneByOne) {
  Impl().PrepareStart(records_);  // the tasks end; the mode switch numbers from 1 again
  std::vector<qov::MotionControlCmds::Values> kept;
  std::vector<float> marks;
  for (size_t i = 0; i < sn_.size(); ++i) {
    kept.push_back(records_[i]->read());
    MotionControlCmds::Pose marked = kept.back().pose;
    marked[0] += 0.0005;
    records_[i]->write(marked, {}, {});
    marks.push_back(static_cast<float>(marked[0]));
  }
  // Sequence numbers of the commands this run sent to robot i, as received.
  auto received = [&](size_t i) {
    std::vector<uint64_t> seqs;
    for (const auto& line : sim_->Command(sn_[i] + " motions")) {
      SimMotion m;
      if (ParseMotion(line, m) && m.first_value == marks[i]) seqs.push_back(m.seq);
    }
    return seqs;
  };
  uint64_t steps = 0;
  auto step_all = [&] {
    for (unsigned int i = 0; i < sn_.size(); ++i) Impl().StepTeleop(i);
    ++steps;
    std::this_thread::sleep_for(1ms);
  };
  for (int k = 0; k < 200; ++k) step_all();
  // Best effort may lose the last one: one more step until a last one lands.
  for (size_t i = 0; i < sn_.size(); ++i) {
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::vector<uint64_t> seqs = received(i);
          if (!seqs.empty() && seqs.back() == steps) return true;
          step_all();
          return false;
        },
        kWaitLimit, 20ms))
        << sn_[i];
  }
  EXPECT_TRUE(Impl().initialized_.load()) << "a step failed";
  for (size_t i = 0; i < sn_.size(); ++i) {
    SCOPED_TRACE(sn_[i]);
    EXPECT_EQ(CommandsSent(*teleop_->instance(static_cast<unsigned int>(i))), steps);
    const std::vector<uint64_t> seqs = received(i);
    ASSERT_FALSE(seqs.empty());
    for (size_t k = 1; k < seqs.size(); ++k) ASSERT_GT(seqs[k], seqs[k - 1]);
    EXPECT_LE(seqs.back(), steps);
  }
  for (size_t i = 0; i < sn_.size(); ++i) records_[i]->write(kept[i].pose, kept[i].velocity, kept[i].acceleration);
  teleop_->Start(records_);
}

TEST_F(DeviceTeleopSim, RecordThatIsNotAUnitQuaternionIsHeldAtTheLastValidTarget) {
  LogCapture log;
  const MotionControlCmds::Values good = records_[0]->read();
  ASSERT_TRUE(WaitFor([&] { return SameAsFloats(Streamed(0, "C_POSE"), good.pose); }));
  MotionControlCmds::Pose bad = good.pose;
  bad[3] = 0.5;
  bad[4] = bad[5] = bad[6] = 0.0;
  records_[0]->write(bad, {0.1, 0, 0, 0, 0, 0}, {});
  ASSERT_TRUE(WaitFor([&] { return Impl().refused_records(0) > 50; }));
  EXPECT_TRUE(SameAsFloats(Streamed(0, "C_POSE"), good.pose));
  EXPECT_EQ(Streamed(0, "C_VELOCITY"), std::vector<double>(6, 0.0));
  EXPECT_TRUE(Impl().started_.load());
  const size_t warnings = log.Count(
      "warning|[tavrel::qov::DeviceTeleopLan] Command record [0] holds a non-finite value or a quaternion that is "
      "not of unit length, holding the last valid target");
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 2u);  // rate-limited, not once per cycle
  records_[0]->write(good.pose, {}, {});
}

TEST_F(DeviceTeleopSim, RefusedStartChangesNothing) {
  LogCapture log;
  for (const auto& sn : sn_) sim_->Command(sn + " clear_records");
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->Start({records_[0], nullptr}); },
      "[tavrel::qov::DeviceTeleopLan::Start] Input parameter [cmds] holds an empty record");
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start({records_[0]}); },
      "[tavrel::qov::DeviceTeleopLan::Start] Number of MotionControlCmds does not match number of connected robots");
  EXPECT_EQ(CountOperations(*sim_, sn_[0], 7), 0u);  // no mode switch
  const size_t seen = Sequences(*sim_, sn_[0]).size();
  EXPECT_TRUE(WaitFor([&] { return Sequences(*sim_, sn_[0]).size() > seen + 20; }));  // still streaming
  EXPECT_TRUE(Impl().started_.load());
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Init(qov::ZeroFTSensor::Disable); },
      "[tavrel::qov::DeviceTeleopLan::Init] Teleoperation control loop is running, please call Stop() first");
}

// A second Start stops the running tasks before the robots change mode, so
// no task sees the switch and fails. The list it gets is gone once Start
// returns: the tasks stream from their own copy of it.
TEST_F(DeviceTeleopSim, StartWhileRunningRestartsCleanly) {
  LogCapture log;
  teleop_->Start(Records(records_));
  EXPECT_TRUE(Impl().started_.load());
  const size_t seen = Sequences(*sim_, sn_[1]).size();
  EXPECT_TRUE(WaitFor([&] { return Sequences(*sim_, sn_[1]).size() > seen + 20; }));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("mismatch"), std::string::npos) << line;
}

TEST_F(DeviceTeleopSim, SettingsReachTheRobots) {
  for (const auto& sn : sn_) sim_->Command(sn + " clear_records");
  LogCapture log;
  teleop_->SetRobotMaxContactWrench(0, {10, 20, 30, 1, 2, 3});
  EXPECT_TRUE(log.Contains(
      "info|[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench] Set remote robot max contact wrench: "
      "[10,20,30,1,2,3]"));
  teleop_->SetNullSpacePostures(1, {0, -0.4, 0, 1.2, 0, 0.8, 0});
  EXPECT_EQ(CountOperations(*sim_, sn_[0], 72), 1u);
  EXPECT_EQ(CountOperations(*sim_, sn_[1], 73), 1u);
  // The robot's refusal comes with this call's tag.
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetRobotMaxContactWrench(1, {-1, 0, 0, 0, 0, 0}); },
      "[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench] Input parameter [max_wrench] contains negative "
      "value");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetRobotMaxContactWrench(1, {nan, nan, nan, nan, nan, nan}); },
      "[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench] Input parameter [max_wrench] contains a non-finite "
      "value");
  EXPECT_EQ(log.Count("info|[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench] Set remote robot max contact "
                      "wrench: [10,20,30,1,2,3]"),
            1u);  // the refused calls logged nothing
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop_->SetNullSpacePostures(2, {}); },
      "[tavrel::qov::DeviceTeleopLan::SetNullSpacePostures] Input parameter [idx] is outside the valid range");
  for (const std::string op : {"fault", "digital_inputs", "instance"}) {
    const std::string text =
        "[tavrel::qov::DeviceTeleopLan::" + op + "] Input parameter [idx] is outside the valid range";
    if (op == "fault") ExpectThrowText<std::invalid_argument>([&] { teleop_->fault(2); }, text);
    if (op == "digital_inputs") ExpectThrowText<std::invalid_argument>([&] { teleop_->digital_inputs(2); }, text);
    if (op == "instance") ExpectThrowText<std::invalid_argument>([&] { teleop_->instance(2); }, text);
  }
  EXPECT_EQ(teleop_->ClearFault(3), (std::vector<bool>{true, true}));
  EXPECT_EQ(CountOperations(*sim_, sn_[0], 2) + CountOperations(*sim_, sn_[1], 2), 0u);
}

// A failure inside the loop stays in its task: the loop stops, says why,
// and the process goes on; Init and Start bring it back.
TEST_F(DeviceTeleopSim, EstopAtRunTimeStopsTheLoopInsideItsTask) {
  LogCapture log;
  sim_->Command(sn_[1] + " estop 1");
  ASSERT_TRUE(WaitFor([&] { return !Impl().started_.load() && !Impl().initialized_.load(); }));
  EXPECT_TRUE(WaitFor([&] { return LoggedNotOperational(log, "[tavrel::qov::DeviceTeleopLan]"); }));
  bool raised = false;
  for (const auto& issue : Impl().Status(1).issues) raised = raised || issue.code == qov::TeleopIssueCode::ROBOT_NOT_OPERATIONAL;
  EXPECT_TRUE(raised);
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->SetRobotMaxContactWrench(0, {}); },
      "[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench] Teleoperation control loop is not started yet");
  sim_->Command(sn_[1] + " estop 0");
  teleop_->Init(qov::ZeroFTSensor::Disable);
  // The failed loop's tasks ended with Init: nothing is streamed before Start.
  const size_t before_start = Sequences(*sim_, sn_[0]).size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Sequences(*sim_, sn_[0]).size(), before_start);
  teleop_->Start(records_);
  const size_t seen = Sequences(*sim_, sn_[1]).size();
  EXPECT_TRUE(WaitFor([&] { return Sequences(*sim_, sn_[1]).size() > seen + 20; }));
}

TEST_F(DeviceTeleopSim, StopTwiceThenStartNeedsInit) {
  teleop_->Stop();
  EXPECT_NO_THROW(teleop_->Stop());
  EXPECT_EQ(teleop_->instance(0)->mode(), mox::Mode::IDLE);
  ExpectThrowText<std::logic_error>(
      [&] { teleop_->Start(records_); },
      "[tavrel::qov::DeviceTeleopLan::Start] Initialization sequence has not been triggered yet");
}

// No robots at all: nothing to prepare, nothing to stream, every index out of range.
TEST(DeviceTeleopEmpty, WorksWithoutRobots) {
  DeviceTeleopLan teleop({}, {});
  teleop.Init(qov::ZeroFTSensor::Enable);
  teleop.Start({});
  EXPECT_FALSE(teleop.any_fault());
  EXPECT_TRUE(teleop.ClearFault(1).empty());
  ExpectThrowText<std::invalid_argument>(
      [&] { teleop.fault(0); }, "[tavrel::qov::DeviceTeleopLan::fault] Input parameter [idx] is outside the valid range");
  teleop.Stop();
}

}  // namespace
}  // namespace tavrel::test
