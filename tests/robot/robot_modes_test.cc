// Control modes through IDLE with the standstill wait, enabling, faults,
// brakes and automatic recovery, against the simulated controller.
#include <cmath>
#include <thread>

#include "robot/robot_client_fixture.h"
#include "robot/robot_impl.h"

namespace tavrel {
namespace test {
namespace {

using mox::Mode;
using mox::OperationalStatus;

class RobotModes : public SimRobotTest {};

TEST_F(RobotModes, SwitchPassesThroughIdle) {
  SwitchAndWait(Mode::RT_JOINT_POSITION);
  EXPECT_EQ(OpIds(), std::vector<int>({7}));  // from IDLE: no IDLE request
  Sim("clear_records");
  SwitchAndWait(Mode::RT_CARTESIAN_MOTION_FORCE);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].ints, "1");
  EXPECT_EQ(requests[1].ints, "9");

  // IDLE to IDLE sends nothing but still starts the sequence again.
  SwitchAndWait(Mode::IDLE);
  Sim("clear_records");
  robot_->SwitchMode(Mode::IDLE);
  EXPECT_TRUE(OpIds().empty());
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

  SwitchAndWait(Mode::NRT_JOINT_POSITION);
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
  SwitchAndWait(Mode::RT_JOINT_TORQUE);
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
  Sim("enable_time 100");
  Sim("estop 1");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::ESTOP_NOT_RELEASED; });
  ExpectThrowText<std::logic_error>([&] { robot_->Enable(); },
                                    "[tavrel::mox::Robot::Enable] E-stop is not released");
  Sim("estop 0");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::NOT_ENABLED; });
  robot_->Enable();  // returns once delivered, before the robot is ready
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::RELEASING_BRAKES; });
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::READY; });

  // A controller that refuses the request.
  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>([&] { robot_->Enable(); },
                                      "[tavrel::mox::Robot::Enable] Failed to deliver the request");
}

TEST_F(RobotModes, BootingRobot) {
  Sim("boot 1500");
  WaitUntil([&] { return robot_->operational_status() == OperationalStatus::BOOTING; });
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  robot_->impl()->client->motion_cmds_pub.publisher.reset();
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->RunAutoRecovery(); },
      "[tavrel::mox::Robot::RunAutoRecovery] Failed to deliver the request");
}

}  // namespace
}  // namespace test
}  // namespace tavrel
