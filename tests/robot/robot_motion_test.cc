// Motion commands as the simulated controller receives them: held-message
// semantics, sequence numbers, guards and argument checks.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "robot/robot_client_fixture.h"

namespace tavrel {
namespace test {
namespace {

using mox::Mode;

const std::vector<double> kQ = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
const std::vector<double> kZero(7, 0.0);
const std::array<double, 7> kPose = {0.4, 0.1, 0.3, 1, 0, 0, 0};

class RobotMotion : public SimRobotTest {
 protected:
  // Waits until the simulator has taken in one more command, and checks its
  // sequence number (the same number may come again after a mode switch).
  void WaitSeq(uint64_t seq) {
    std::string v;
    WaitUntil([&] {
      v = SimValue("last_motion", "SEQ");
      return std::stoull(v.substr(v.find("COUNT ") + 6)) > received_;
    });
    received_ = std::stoull(v.substr(v.find("COUNT ") + 6));
    EXPECT_EQ(v.substr(0, v.find(' ')), std::to_string(seq));
  }

  uint64_t received_ = 0;  // commands the simulator had taken in at the last WaitSeq
};

TEST_F(RobotMotion, StreamedJointPositionsCountFromOneAfterEachSwitch) {
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  robot_->StreamJointPosition(kQ, kZero, kZero);
  WaitSeq(1);
  EXPECT_EQ(SimValue("last_motion", "J_TORQUE"), "0,0,0,0,0,0,0");
  EXPECT_EQ(SimValue("last_motion", "J_MAX_VEL"), "");
  // The joints follow the stream.
  WaitUntil([&] { return std::fabs(robot_->states().link_position[6] - 0.7) < 1e-6; });

  // A refused command does not use up a number.
  EXPECT_THROW(robot_->StreamJointPosition(kQ, kZero, {0.0}), std::invalid_argument);
  robot_->StreamJointPosition(kQ, kZero, kZero);
  WaitSeq(2);

  robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
  robot_->StreamJointPosition(kZero, kQ, kZero);
  WaitSeq(1);
  EXPECT_EQ(SimValue("last_motion", "J_VELOCITY"),
            "0.100000001,0.200000003,0.300000012,0.400000006,0.5,0.600000024,0.699999988");
}

TEST_F(RobotMotion, JointPartStaysBesideCartesianCommands) {
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  robot_->StreamJointPosition(kQ, kZero, kZero);
  WaitSeq(1);
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);  // the switch clears the held message
  robot_->StreamCartesianMotionForce(kPose, {1, 2, 3, 0, 0, 0}, {}, {0, 0, 0, 0, 0, 0.5});
  WaitSeq(1);
  EXPECT_EQ(SimValue("last_motion", "J_POSITION"), "");
  EXPECT_EQ(SimValue("last_motion", "C_WRENCH"), "1,2,3,0,0,0");
  EXPECT_EQ(SimValue("last_motion", "C_ACCELERATION"), "0,0,0,0,0,0.5");
  WaitUntil([&] { return std::fabs(robot_->states().tcp_pose[0] - 0.4) < 1e-6; });

  robot_->SwitchMode(Mode::NRT_SUPER_PRIMITIVE);
  mox::NrtCartesianCmd wp;
  wp.pose = kPose;
  wp.max_linear_vel = wp.max_angular_vel = wp.max_linear_acc = wp.max_angular_acc = 1.0;
  mox::NrtCartesianCmd wp2 = wp;
  wp2.pose[0] = 0.45;
  robot_->SendMultiCartesianMotionForce({wp, wp2}, {kQ, kZero});
  WaitSeq(1);
  EXPECT_EQ(SimValue("last_motion", "MULTI"), "2 2");
  EXPECT_EQ(SimValue("last_motion", "C_POSE"), "0,0,0,0,0,0,0");
  // A single command after the multi one empties both lists.
  robot_->SendCartesianMotionForce(kPose, {}, {}, 0.5, 1, 2, 5);
  WaitSeq(2);
  EXPECT_EQ(SimValue("last_motion", "MULTI"), "0 0");
  EXPECT_EQ(SimValue("last_motion", "C_LIMITS"), "0.5,1,2,5");
  EXPECT_EQ(SimValue("last_motion", "C_ACCELERATION"), "0,0,0,0,0,0");
}

TEST_F(RobotMotion, TorqueAndSentJointCommands) {
  robot_->SwitchMode(Mode::RT_JOINT_TORQUE);
  robot_->StreamJointTorque(kQ, false, true, 100.0);
  WaitSeq(1);
  EXPECT_EQ(SimValue("last_motion", "J_FLAGS"), "100 1 0");
  EXPECT_EQ(SimValue("last_motion", "J_POSITION"), "");

  robot_->SwitchMode(Mode::NRT_JOINT_POSITION);
  robot_->SendJointPosition(kQ, kZero, std::vector<double>(7, 1.0), std::vector<double>(7, 2.0));
  WaitSeq(1);
  EXPECT_EQ(SimValue("last_motion", "J_ACCELERATION"), "");
  EXPECT_EQ(SimValue("last_motion", "J_TORQUE"), "");
  EXPECT_EQ(SimValue("last_motion", "J_MAX_ACC"), "2,2,2,2,2,2,2");
  // The simulator travels there at 1 rad/s.
  WaitUntil([&] { return std::fabs(robot_->states().link_position[6] - 0.7) < 1e-6; });
}

TEST_F(RobotMotion, GuardsComeBeforeArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Operational but IDLE: every command refuses with the mode text.
  ExpectThrowText<std::logic_error>(
      [&] { robot_->StreamCartesianMotionForce(kPose); },
      "[tavrel::mox::Robot::StreamCartesianMotionForce] Robot is not in an applicable control mode");
  ExpectThrowText<std::logic_error>(
      [&] { robot_->StreamJointTorque({}); },
      "[tavrel::mox::Robot::StreamJointTorque] Robot is not in an applicable control mode");

  robot_->SwitchMode(Mode::NRT_CARTESIAN_MOTION_FORCE);
  ExpectThrowText<std::logic_error>(
      [&] { robot_->StreamCartesianMotionForce(kPose); },
      "[tavrel::mox::Robot::StreamCartesianMotionForce] Robot is not in an applicable control mode");
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SendCartesianMotionForce(kPose, {}, {}, 0.5, 1, 0, 5); },
      "[tavrel::mox::Robot::SendCartesianMotionForce] Input parameters [max_linear_vel, "
      "max_angular_vel, max_linear_acc, max_angular_acc] must be greater than 0");
  std::array<double, 7> bad_pose = kPose;
  bad_pose[4] = nan;
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SendCartesianMotionForce(bad_pose); },
      "[tavrel::mox::Robot::SendCartesianMotionForce] Input parameter [pose] contains non-finite "
      "value");
  ExpectThrowText<std::logic_error>(
      [&] { robot_->SendMultiCartesianMotionForce({}, {}); },
      "[tavrel::mox::Robot::SendMultiCartesianMotionForce] Robot is not in an applicable control "
      "mode");

  // A robot in fault refuses with the status text, whatever its mode.
  Sim("minor_fault -1");
  WaitUntil([&] { return robot_->fault(); });
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->SendCartesianMotionForce(kPose); },
      "[tavrel::mox::Robot::SendCartesianMotionForce] Robot is not operational: Minor fault "
      "occurred");

  // Nothing refused ever reached the controller.
  EXPECT_EQ(SimValue("last_motion", "SEQ"), "0 COUNT 0");
}

TEST_F(RobotMotion, StreamingNonFiniteValuesIsRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  std::array<double, 6> wrench{};
  wrench[2] = -inf;
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->StreamCartesianMotionForce(kPose, wrench); },
      "[tavrel::mox::Robot::StreamCartesianMotionForce] Input parameter [wrench] contains "
      "non-finite value");
  robot_->SwitchMode(Mode::RT_JOINT_TORQUE);
  std::vector<double> torques = kQ;
  torques[3] = inf;
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->StreamJointTorque(torques); },
      "[tavrel::mox::Robot::StreamJointTorque] Input parameter [torques] contains non-finite value");
  EXPECT_EQ(SimValue("last_motion", "SEQ"), "0 COUNT 0");
}

TEST_F(RobotMotion, TimelinessWarningOnlyWhenVerboseAndAtMostOnceASecond) {
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  // A second, verbose client of the same robot.
  auto verbose = ConnectRobot(serial_, false, true);
  WaitUntil([&] { return verbose->operational(); });
  robot_->SetTimelinessFailureLimit(0.0);
  verbose->SetTimelinessFailureLimit(0.0);
  Sim("timeliness_burst 1 60000");  // failures keep arriving for a minute
  WaitUntil([&] {
    return robot_->reached_timeliness_failure_limit() && verbose->reached_timeliness_failure_limit();
  });
  LogCapture log;
  for (int i = 0; i < 50; ++i) {
    robot_->StreamCartesianMotionForce(kPose);
    verbose->StreamCartesianMotionForce(kPose);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t warnings = 0;
  for (const auto& line : log.Lines()) {
    warnings += line.find("Timeliness failure: the number of commands") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(log.Contains(
      "warning|[tavrel::mox::Robot::StreamCartesianMotionForce] Timeliness failure: the number of "
      "commands that failed to arrive the robot in real time has reached the specified limit. "
      "Performance degradation and unexpected behavior may occur, please use with caution!"));
}

TEST_F(RobotMotion, CommandsFromTwoThreadsKeepWholeMessagesAndOneSequence) {
  // A control task streams while the application streams too (or stops the
  // robot): neither may tear the other's message or lose a sequence number.
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  constexpr int kPerThread = 400;
  // The controller keeps only the newest command, so a simulator descheduled
  // on a loaded machine misses many of a burst: both threads go on streaming
  // until it has taken at least kPerThread whole commands.
  std::atomic<bool> enough{false};
  std::atomic<uint64_t> streamed{0};
  auto stream = [&](double value) {
    const std::vector<double> q(7, value);
    for (int i = 0; i < kPerThread || !enough; ++i) {
      robot_->StreamJointPosition(q, kZero, kZero);
      ++streamed;
      if (i % 8 == 0) std::this_thread::yield();
      if (i >= kPerThread && i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread task(stream, 0.25);
  std::thread application(stream, 0.5);
  const bool arrived = WaitFor([&] { return Sim("motions").size() >= static_cast<size_t>(kPerThread); },
                              kWaitLimit, std::chrono::milliseconds(50));
  enough = true;
  task.join();
  application.join();
  ASSERT_TRUE(arrived) << "best effort may drop some, not all";

  // Best effort may drop samples, never reorder them: what arrived is
  // strictly increasing, each a whole command of one of the two threads.
  struct Motion {
    uint64_t seq = 0;
    size_t positions = 0;
    float first = 0;
  };
  auto motions = [&] {
    std::vector<Motion> out;
    for (const auto& line : Sim("motions")) {
      std::istringstream in(line);
      std::string tag;
      int64_t t = 0;
      size_t multi = 0;
      Motion m;
      in >> tag >> m.seq >> t >> m.positions >> multi >> m.first;
      out.push_back(m);
    }
    return out;
  };
  // No number was lost: a later command carries exactly the count sent so
  // far. It is sent again until one arrives, since best effort may drop it;
  // each carries its own rank in its first joint, as one may arrive late.
  uint64_t again = 0;
  WaitUntil([&] {
    std::vector<double> q = kQ;
    q[0] = 0.001 * static_cast<double>(++again);
    robot_->StreamJointPosition(q, kZero, kZero);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto m = motions();
    return !m.empty() && m.back().seq > streamed;
  });
  const auto received = motions();
  const Motion& later = received.back();
  EXPECT_EQ(later.seq, streamed + static_cast<uint64_t>(std::lround(later.first / 0.001)));
  EXPECT_GE(received.size(), static_cast<size_t>(kPerThread));
  uint64_t last = 0;
  size_t of_task = 0, of_application = 0;
  for (const Motion& m : received) {
    EXPECT_GT(m.seq, last);
    last = m.seq;
    EXPECT_EQ(m.positions, 7u);
    if (m.seq <= streamed) {
      EXPECT_TRUE(m.first == 0.25f || m.first == 0.5f) << m.first;
      of_task += m.first == 0.25f;
      of_application += m.first == 0.5f;
    }
  }
  // Commands of both threads arrived.
  EXPECT_GT(of_task, 0u);
  EXPECT_GT(of_application, 0u);
}

}  // namespace
}  // namespace test
}  // namespace tavrel
