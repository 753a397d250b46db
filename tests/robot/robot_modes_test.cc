// Control modes through IDLE with the standstill wait, enabling, faults,
// brakes and automatic recovery, against the simulated controller.
#include <array>
#include <cmath>
#include <functional>
#include <thread>

#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "robot/robot_impl.h"

namespace tavrel {
namespace test {
namespace {

using mox::Mode;
using mox::OperationalStatus;

class RobotModes : public SimRobotTest {};

TEST_F(RobotModes, SwitchPassesThroughIdle) {
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  EXPECT_EQ(OpIds(), std::vector<int>({7}));  // from IDLE: no IDLE request
  Sim("clear_records");
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].ints, "1");
  EXPECT_EQ(requests[1].ints, "9");

  // IDLE to IDLE sends nothing but still starts the sequence again.
  robot_->SwitchMode(Mode::IDLE);
  Sim("clear_records");
  robot_->SwitchMode(Mode::IDLE);
  EXPECT_TRUE(OpIds().empty());
}

TEST_F(RobotModes, SwitchReturnsOnceTheStatesShowTheModeSoTheNextCallIsAccepted) {
  // The controller shows a switch in its states 30 ms after it replied: every
  // setting or command right after SwitchMode would find the old mode.
  Sim("set mode_report_delay 30");
  const std::array<double, 7> pose = {0.4, 0, 0.3, 1, 0, 0, 0};
  const std::vector<double> K_q(7, 100.0), Z_q(7, 0.7);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
    EXPECT_EQ(robot_->mode(), Mode::RT_CARTESIAN_MOTION_FORCE);
    EXPECT_NO_THROW(robot_->SetForceControlFrame(mox::CoordType::TCP));
    EXPECT_NO_THROW(robot_->SetCartesianImpedance({1000, 1000, 1000, 100, 100, 100}));
    EXPECT_NO_THROW(robot_->StreamCartesianMotionForce(pose));
    robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
    EXPECT_NO_THROW(robot_->SetJointImpedance(K_q, Z_q));
    robot_->SwitchMode(Mode::IDLE);
    EXPECT_EQ(robot_->mode(), Mode::IDLE);
  }
}

// A client whose reader is behind (a loaded computer) still shows the mode
// from before the IDLE step when the switch is to that same mode: the switch
// must not take that old sample for the new mode, or the next command finds
// IDLE once the reader catches up.
TEST_F(RobotModes, SwitchToTheSameModeWaitsPastTheIdleStepWhenTheStatesLag) {
  robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  Sim("stream_lag 300");
  // The reply to the IDLE request comes 200 ms late: the IDLE step lasts that
  // long, long enough to be seen below.
  Sim("fault late_reply 1 200");
  robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  // For longer than the lag, the states never show another mode.
  bool other_mode = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < end) {
    other_mode = other_mode || robot_->mode() != Mode::NRT_PRIMITIVE_EXECUTION;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(other_mode);
  Sim("stream_lag 0");

  // States that never show the IDLE step: the switch names it.
  Sim("set mode_report_delay 600000");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION); },
      "[tavrel::mox::Robot::SwitchMode] Failed to switch control mode to [IDLE]: the robot's states did not show "
      "it within 2000 ms");
  Sim("set mode_report_delay 0");
}

TEST_F(RobotModes, SwitchFailsNamingTheModeWhenTheStatesNeverShowIt) {
  const std::vector<double> zero(7, 0.0);
  auto first_seqs = [&](size_t n) {
    std::vector<std::string> motions;
    WaitUntil([&] { return (motions = Sim("motions")).size() >= n; });
    std::vector<std::string> seqs;
    for (const auto& m : motions) seqs.push_back(m.substr(0, m.find(' ', 7)));  // "MOTION <seq>"
    return seqs;
  };
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  robot_->StreamJointPosition(zero, zero, zero);

  Sim("set mode_report_delay 600000");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE); },
      "[tavrel::mox::Robot::SwitchMode] Failed to switch control mode to [RT_JOINT_IMPEDANCE]: the robot's "
      "states did not show it within 2000 ms");
  Sim("set mode_report_delay 0");
  WaitUntil([&] { return robot_->mode() == Mode::RT_JOINT_IMPEDANCE; });
  // The failed switch left the sequence as it was; a successful one starts it again.
  robot_->StreamJointPosition(zero, zero, zero);
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  robot_->StreamJointPosition(zero, zero, zero);
  EXPECT_EQ(first_seqs(3), std::vector<std::string>({"MOTION 1", "MOTION 2", "MOTION 1"}));
}

TEST_F(RobotModes, StandstillWaitEndsWhenTheJointsStopOrAfter700ms) {
  LogCapture log;
  const std::string prefix = "debug|[tavrel::mox::Robot] Time taken to decelerate and stop the robot: ";
  auto waited_ms = [&]() -> int {
    for (const auto& line : log.Lines()) {
      if (line.rfind(prefix, 0) == 0) return std::stoi(line.substr(prefix.size()));
    }
    return -1;
  };

  robot_->SwitchMode(Mode::NRT_JOINT_POSITION);
  Sim("decay 150");
  Sim("moving 0.5");
  WaitUntil([&] { return !robot_->stopped(); });
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  const int decayed = waited_ms();
  EXPECT_GT(decayed, 0);
  EXPECT_LT(decayed, 700);
  EXPECT_EQ(decayed % 10, 0);

  // A robot that never stops: the switch goes on after 700 ms.
  Sim("decay never");
  Sim("moving 0.5");
  WaitUntil([&] { return !robot_->stopped(); });
  Sim("clear_records");
  LogCapture log2;
  robot_->SwitchMode(Mode::NRT_JOINT_POSITION);
  EXPECT_TRUE(log2.Contains(prefix + "700 ms"));
  EXPECT_EQ(Requests().back().ints, "6");
}

TEST_F(RobotModes, SwitchGuardsAndFailures) {
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SwitchMode(Mode::UNKNOWN); },
      "[tavrel::mox::Robot::SwitchMode] Invalid control mode input");
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SwitchMode(static_cast<Mode>(12)); },
      "[tavrel::mox::Robot::SwitchMode] Invalid control mode input");

  Sim("set ctrl_mode 30");
  WaitUntil([&] { return robot_->mode() == Mode::UNKNOWN; });
  ExpectThrowText<std::logic_error>([&] { robot_->SwitchMode(Mode::IDLE); },
                                    "[tavrel::mox::Robot::SwitchMode] Robot is in an unknown control mode");
  Sim("set ctrl_mode 1");
  WaitUntil([&] { return robot_->mode() == Mode::IDLE; });

  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->SwitchMode(Mode::RT_JOINT_TORQUE); },
      "[tavrel::mox::Robot::SwitchMode] Failed to switch control mode to [RT_JOINT_TORQUE]");
  robot_->SwitchMode(Mode::RT_JOINT_TORQUE);
  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->SwitchMode(Mode::IDLE); },
      "[tavrel::mox::Robot::SwitchMode] Failed to switch control mode to IDLE");

  // Not operational: the switch and Stop refuse with the status text.
  Sim("estop 1");
  WaitUntil([&] { return !robot_->operational(); });
  ExpectThrowText<std::logic_error>(
      [&] { robot_->Stop(); },
      "[tavrel::mox::Robot::SwitchMode] Robot is not operational: E-Stop not released");

  // In a fault, Stop does nothing at all.
  Sim("estop 0");
  Sim("ready");
  Sim("minor_fault -1");
  WaitUntil([&] { return robot_->fault(); });
  Sim("clear_records");
  EXPECT_NO_THROW(robot_->Stop());
  EXPECT_TRUE(OpIds().empty());
}

TEST_F(RobotModes, VelmoraRefusesJointModes) {
  // A second robot on the same simulator process, of the model without joint modes.
  robot_.reset();
  sim_.reset();
  StartSim(Serial("Velmora"));
  Sim("robot_info 0 3 3 -1");
  robot_ = ConnectRobot(serial_);
  EXPECT_EQ(robot_->info().K_q_nom, mox::kNominalJointStiffnessVelmora);
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SwitchMode(Mode::NRT_JOINT_POSITION); },
      "[tavrel::mox::Robot::SwitchMode] Control mode [NRT_JOINT_POSITION] is not yet supported on "
      "Velmora");
  ExpectThrowText<std::logic_error>(
      [&] { robot_->Brake(true); },
      "[tavrel::mox::Robot::Brake] This function is only available to medical robots");
}

TEST_F(RobotModes, EnableFlowAndEmergencyStop) {
  // The brakes stay releasing until the test ends the release: a fixed
  // release time is shorter than the pauses of a loaded machine, whose looks
  // could fall before and after it.
  Sim("enable_time hold");
  Sim("estop 1");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::ESTOP_NOT_RELEASED; });
  ExpectThrowText<std::logic_error>([&] { robot_->Enable(); },
                                    "[tavrel::mox::Robot::Enable] E-stop is not released");
  Sim("estop 0");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::NOT_ENABLED; });
  robot_->Enable();  // returns once delivered, before the robot is ready

  // Every status the client shows from here on, each change once, in order.
  const auto name = [](OperationalStatus status) { return mox::OperationalStatusStr[static_cast<size_t>(status)]; };
  std::vector<std::string> seen = {name(OperationalStatus::NOT_ENABLED)};
  const auto seen_until = [&](OperationalStatus target) {
    return [&, target] {
      const OperationalStatus now = robot_->operational_status();
      if (name(now) != seen.back()) seen.push_back(name(now));
      return now == target;
    };
  };
  WaitUntil(seen_until(OperationalStatus::RELEASING_BRAKES));
  Sim("release_brakes");  // refused unless the controller is still releasing them
  WaitUntil(seen_until(OperationalStatus::READY));
  EXPECT_EQ(seen, (std::vector<std::string>{"Not enabled", "Releasing brakes", "Ready"}));

  // A controller that refuses the request.
  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>([&] { robot_->Enable(); },
                                      "[tavrel::mox::Robot::Enable] Failed to deliver the request");
}

TEST_F(RobotModes, AnAnswerWithAnotherOperationIdFailsTheCallAndIsNotSentAgain) {
  // The controller received and ran the request: a second copy would run it twice.
  const std::vector<std::pair<std::function<void()>, std::string>> calls = {
      {[&] { robot_->Enable(); }, "[tavrel::mox::Robot::Enable] Failed to deliver the request"},
      {[&] { robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION); },
       "[tavrel::mox::Robot::SwitchMode] Failed to switch control mode to [NRT_PRIMITIVE_EXECUTION]"},
  };
  for (const auto& [call, text] : calls) {
    Sim("clear_records");
    Sim("fault wrong_id 1");
    LogCapture log;
    ExpectThrowText<std::runtime_error>(call, text);
    EXPECT_EQ(OpIds().size(), 1u) << text;
    EXPECT_TRUE(log.Contains("debug|Remote procedure failed")) << text;
  }
}

TEST_F(RobotModes, BootingRobot) {
  // Booting until the test has seen it, however late a loaded machine looks;
  // then a boot that ends at once.
  Sim("boot 600000");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::BOOTING; });
  Sim("boot 1");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::NOT_ENABLED; });
}

TEST_F(RobotModes, ClearFault) {
  EXPECT_FALSE(robot_->ClearFault(0));  // sends, does not wait
  EXPECT_EQ(OpIds(), std::vector<int>({2}));

  Sim("minor_fault 300");
  WaitUntil([&] { return robot_->fault(); });
  EXPECT_EQ(robot_->operational_status(), OperationalStatus::MINOR_FAULT);
  EXPECT_TRUE(robot_->ClearFault(5));
  EXPECT_FALSE(robot_->fault());

  Sim("minor_fault -1");  // never clears
  WaitUntil([&] { return robot_->fault(); });
  EXPECT_FALSE(robot_->ClearFault(1));

  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->ClearFault(1); },
      "[tavrel::mox::Robot::ClearFault] Failed to deliver the request");
}

TEST_F(RobotModes, AutomaticRecovery) {
  // Not in recovery: nothing is sent.
  robot_->RunAutoRecovery();
  EXPECT_TRUE(OpIds().empty());

  // Joint 0 beyond its upper limit 2.8, joint 1 exactly at its limit 2.7.
  Sim("joints 2.9 2.7 0 0 0 0 0");
  Sim("recovery 0 2.9");
  WaitUntil([&] { return robot_->recovery(); });
  robot_->RunAutoRecovery();  // the simulator travels 0.28 rad at 0.18 rad/s
  EXPECT_EQ(OpIds(), std::vector<int>({7}));
  EXPECT_EQ(Requests()[0].ints, "12");
  EXPECT_EQ(SimValue("last_motion", "J_MAX_VEL"), "0.180000007,0.180000007,0.180000007,0.180000007,"
                                                   "0.180000007,0.180000007,0.180000007");
  EXPECT_EQ(SimValue("last_motion", "J_MAX_ACC"), "0.5,0.5,0.5,0.5,0.5,0.5,0.5");
  EXPECT_EQ(SimValue("last_motion", "J_TORQUE"), "");
  const std::string targets = SimValue("last_motion", "J_POSITION");
  EXPECT_EQ(targets.substr(0, targets.find(',')), "2.61999989");
  EXPECT_NEAR(robot_->states().link_position[0], 2.62, 1e-3);
  EXPECT_NEAR(robot_->states().link_position[1], 2.7, 1e-6);

  // Leaving the recovery mode while the joints still move ends the wait.
  Sim("joints 2.9 0 0 0 0 0 0");
  Sim("clear_records");
  std::thread leave([&] {
    // Only once the recovery is under way: left before it began, there is
    // nothing to recover and nothing to end.
    WaitFor([&] { return !sim_->Command(serial_ + " motions").empty(); });
    sim_->Command(serial_ + " set ctrl_mode 1");
  });
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->RunAutoRecovery(); },
      "[tavrel::mox::Robot::RunAutoRecovery] Robot left the automatic recovery mode before it "
      "stopped");
  leave.join();
}

TEST_F(RobotModes, AutomaticRecoveryWhoseTargetsCannotBeSentFails) {
  Sim("joints 2.9 0 0 0 0 0 0");
  Sim("recovery 0 2.9");
  WaitUntil([&] { return robot_->recovery(); });
  // A link that cannot publish: the targets never leave.
  ImplAccess::Of(*robot_)->client->motion_cmds_pub.publisher.reset();
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->RunAutoRecovery(); },
      "[tavrel::mox::Robot::RunAutoRecovery] Failed to deliver the request");
}

}  // namespace
}  // namespace test
}  // namespace tavrel
