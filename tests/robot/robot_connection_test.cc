// Connection by serial number: version check, robot information, refusals,
// lite instances and the read-only state side.
#include <chrono>
#include <cmath>
#include <thread>

#include "robot/robot_client_fixture.h"

namespace tavrel {
namespace test {
namespace {

using mox::Mode;
using mox::OperationalStatus;
using mox::Robot;

// Loopback is the only network interface offered to each Robot, as in ConnectRobot.
const std::vector<std::string> kLo = {"lo"};

// The pid in the serial keeps parallel test processes on separate simulators.
TEST(RobotConnection, ReadsRobotInformation) {
  const std::string serial = "Kappa2-C" + std::to_string(getpid());
  SimProcess sim({serial});
  sim.Command(serial + " ready");
  // "_" reads as "-" and spaces are ignored.
  std::string given = serial;
  // The "_" replaces the "-" and the blank goes in after three letters. info() must still report
  // the simulator's own serial.
  given.replace(given.find('-'), 1, "_");
  given.insert(3, " ");
  auto connected = ConnectRobot(given);
  Robot& robot = *connected;

  const mox::RobotInfo info = robot.info();
  EXPECT_EQ(info.serial_number, serial);
  EXPECT_EQ(info.model_name, "Kappa2");
  // The simulator reports "SIM-" followed by its serial as the server text.
  EXPECT_EQ(info.server_text, "SIM-" + serial);
  EXPECT_EQ(info.DoF, 7u);
  EXPECT_EQ(info.DoF_e, 0u);
  EXPECT_TRUE(info.has_ft_sensor);
  // A Kappa2 reports the same nominal joint stiffness as the Kappa1-to-5 constant.
  EXPECT_EQ(info.K_q_nom, mox::kNominalJointStiffnessKappa1to5);
  EXPECT_EQ(info.K_x_nom[0], 10000);
  // The first float block is the upper limits, the second the lower ones.
  EXPECT_FLOAT_EQ(info.joint_pos_upper[0], 2.8f);
  EXPECT_FLOAT_EQ(info.joint_pos_lower[0], -2.8f);
  EXPECT_FLOAT_EQ(info.joint_torque_max[6], 40.0f);
  EXPECT_TRUE(robot.connected());
  EXPECT_FALSE(robot.lite());
}

// One refusal per case, each with a simulator of its own so the cases run in
// parallel.
struct RefusalCase {
  // The name labels the generated test through the instantiation lambda, and PrintTo prints it
  // too.
  const char* name;
  const char* model;
  std::vector<std::string> setup;  // control lines before the attempt
  std::string text;                // "@" stands for the cleaned serial number
  bool logic;                      // std::logic_error, else std::runtime_error
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RobotRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case starts its own simulator, serial "<model>-V<pid>", and runs its setup lines before
// connecting. Only a refusal with the exact text passes.
TEST_P(RobotRefusal, ThrowsBeforeTheRobotIsUsable) {
  const RefusalCase& c = GetParam();
  const std::string serial = std::string(c.model) + "-V" + std::to_string(getpid());
  SimProcess sim({serial});
  sim.Command(serial + " ready");
  for (const auto& line : c.setup) sim.Command(serial + " " + line);
  std::string text = c.text;
  // Only the first "@" is replaced.
  if (text.find('@') != std::string::npos) text.replace(text.find('@'), 1, serial);
  auto connect = [&] { WithConnectRetries([&] { return Robot(serial, kLo, false, false).lite(); }, text); };
  if (c.logic) {
    ExpectThrowText<std::logic_error>(connect, text);
  } else {
    ExpectThrowText<std::runtime_error>(connect, text);
  }
  // Only the server_version case also checks that the simulator recorded no data-service request.
  if (std::string(c.name) == "server_version") {
    // The data service is not asked when the server version is wrong.
    for (const auto& line : sim.Command(serial + " requests")) {
      EXPECT_EQ(line.find("REQ\tdata"), std::string::npos) << line;
    }
  }
}

// "@" is replaced by the serial in RobotRefusal.
const char* const kIncompatible =
    "[tavrel::mox::Robot] Version of this client is incompatible with robot [@]";

// The robot_info fields run DoF_e, DoF_m, DoF, as the six-joint message shows. So "1 7 7" fails
// because 1 + 7 is not 7, and this one case is a runtime_error. Wrong server or data versions, a
// patch-form data version and one with two colons all give the same incompatibility logic_error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RobotRefusal,
    ::testing::Values(
        RefusalCase{"server_version", "Kappa2", {"set server_version v1.9.4"}, kIncompatible, true},
        RefusalCase{"data_version_patch", "Kappa2", {"set data_version v1.4.0"}, kIncompatible, true},
        RefusalCase{"data_version_two_colons", "Kappa2", {"set data_version a:b:v1.4"}, kIncompatible,
                    true},
        RefusalCase{"counts_do_not_add_up", "Kappa2", {"robot_info 1 7 7 -1"},
                    "[tavrel::mox::Robot] Failed to obtain robot information", false},
        RefusalCase{"six_joints_on_seven_joint_model", "Kappa2", {"robot_info 0 6 6 -1"},
                    "[tavrel::mox::Robot] Joint counts reported by the robot [DoF_e = 0, DoF_m = 6, "
                    "DoF = 6] do not fit robot model [Kappa2]",
                    true},
        RefusalCase{"zero_velocity_limit", "Kappa2", {"robot_info 0 7 7 3"},
                    "[tavrel::mox::Robot] One or more robot joint limits received from server are "
                    "invalid",
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// All three refusals must come before anything is asked of a controller. The "/" in a serial
// breaks its format, and the model name is matched case-sensitively.
TEST(RobotConnection, BadSerialNumbersCreateNoLink) {
  ExpectThrowText<std::invalid_argument>(
      [] { Robot("Kappa2-12/34", kLo, false, false); },
      "[tavrel::mox::Robot] Format of the provided robot serial number [Kappa2-12/34] is invalid");
  ExpectThrowText<std::logic_error>([] { Robot("kappa2-1", kLo, false, false); },
                                    "[tavrel::mox::Robot] Robot model [kappa2] is not supported");
  // A recognised model the library cannot drive: refused at once, even with
  // a controller of that serial serving (no search, no checklist).
  const std::string dorvan2 = "Dorvan2-V" + std::to_string(getpid());
  SimProcess sim({dorvan2});
  sim.Command(dorvan2 + " ready");
  ExpectThrowText<std::logic_error>([&] { Robot(dorvan2, kLo, false, false); },
                                    "[tavrel::mox::Robot] Unsupported robot model");
  // Any request the Dorvan2 simulator recorded fails the test.
  for (const auto& line : sim.Command(dorvan2 + " requests")) ADD_FAILURE() << "the simulator was asked: " << line;
}

// No simulator is started for this serial. Only the start of the message is compared (rfind at 0),
// not the checklist that follows it.
TEST(RobotConnection, NoControllerFailsToConnect) {
  const std::string serial = "Kappa3-N" + std::to_string(getpid());
  try {
    Robot robot(serial, kLo, false, false);
    FAIL() << "connected to nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[tavrel::mox::Robot] Failed to connect to [" + serial +
                                              "]. Please check that:",
                                          0),
              0u)
        << e.what();
  }
}

// The controller is put in mode 8 before the lite robot connects, and mode() must come to
// NRT_PRIMITIVE_EXECUTION.
TEST(RobotConnection, LiteInstance) {
  const std::string serial = "Kappa2-L" + std::to_string(getpid());
  SimProcess sim({serial});
  sim.Command(serial + " ready");
  sim.Command(serial + " set ctrl_mode 8");
  const std::unique_ptr<Robot> lite = ConnectRobot(serial, true);
  Robot& robot = *lite;
  EXPECT_TRUE(robot.lite());
  EXPECT_FALSE(robot.connected());
  // No state streams in a lite instance: booting, never operational.
  EXPECT_EQ(robot.operational_status(), OperationalStatus::BOOTING);
  EXPECT_TRUE(robot.stopped());
  ASSERT_TRUE(WaitFor([&] { return robot.mode() == Mode::NRT_PRIMITIVE_EXECUTION; }));
  // A lite robot is never connected, so Enable refuses.
  ExpectThrowText<std::logic_error>([&] { robot.Enable(); },
                                    "[tavrel::mox::Robot::Enable] Robot is not connected");
  // Primitives skip the operational check on a lite robot.
  sim.Command(serial + " clear_records");
  robot.ExecutePrimitive("Home", {}, false);
  bool sent = false;
  for (const auto& line : sim.Command(serial + " requests")) {
    // The simulator's records are tab-separated, so "\t21\t" matches 21 as a whole field, the
    // operation id Requests reads.
    sent = sent || line.find("\t21\t") != std::string::npos;
  }
  EXPECT_TRUE(sent);
  // The standstill wait ends at once without motor velocities.
  robot.SwitchMode(Mode::IDLE);
}

class RobotStatesTest : public SimRobotTest {};

// The cases run in order on one simulator, and each setup changes only the fields it names. So the
// second case clears safety input 7 while safety state 72 from the first case remains.
TEST_F(RobotStatesTest, OperationalStatusFollowsTheController) {
  struct Case {
    std::vector<std::string> setup;
    OperationalStatus expected;
  };
  const std::vector<Case> cases = {
      {{"set safety_state 72", "set safety_input 7 1"}, OperationalStatus::ESTOP_NOT_RELEASED},
      {{"set safety_input 7 0"}, OperationalStatus::NOT_ENABLED},
      {{"set safety_state 136", "set system_state 5"}, OperationalStatus::READY},
      {{"set safety_state 14"}, OperationalStatus::UNKNOWN},
      {{"set safety_state 12", "set system_state 8"}, OperationalStatus::UNKNOWN},
      {{"set system_state 14"}, OperationalStatus::MINOR_FAULT},
      {{"set safety_state 10"}, OperationalStatus::IN_REDUCED_STATE},
      {{"set safety_state 9"}, OperationalStatus::IN_RECOVERY_STATE},
      {{"set safety_state 12", "set system_state 4"}, OperationalStatus::READY},
  };
  for (const auto& c : cases) {
    for (const auto& line : c.setup) Sim(line);
    WaitUntil([&] { return robot_->operational_status() == c.expected; });
    // In these cases operational() is true exactly for READY and IN_REDUCED_STATE.
    EXPECT_EQ(robot_->operational(),
              c.expected == OperationalStatus::READY || c.expected == OperationalStatus::IN_REDUCED_STATE);
  }
  // The fault, reduced and recovery flags follow the same controller states.
  Sim("set system_state 13");
  WaitUntil([&] { return robot_->fault(); });
  Sim("set system_state 4");
  Sim("set safety_state 10");
  WaitUntil([&] { return robot_->reduced() && !robot_->fault(); });
  Sim("set safety_state 9");
  WaitUntil([&] { return robot_->recovery(); });
}

TEST_F(RobotStatesTest, InputsModeEventsAndTimeliness) {
  // As the waits show, safety input 7 holds the E-stop and input 5 presses the enabling button.
  Sim("set safety_input 7 1");
  Sim("set safety_input 5 1");
  Sim("set digital_input 17 1");
  WaitUntil([&] { return !robot_->estop_released() && robot_->enabling_button_pressed(); });
  WaitUntil([&] { return robot_->digital_inputs()[17] && !robot_->digital_inputs()[0]; });

  Sim("set ctrl_mode 12");
  // Mode 12 is shown as its raw value, while 40000 reads as UNKNOWN.
  WaitUntil([&] { return static_cast<int>(robot_->mode()) == 12; });
  Sim("set ctrl_mode 40000");
  WaitUntil([&] { return robot_->mode() == Mode::UNKNOWN; });
  Sim("set program_running 1");
  WaitUntil([&] { return robot_->busy(); });

  // The event's id and description are checked, and the first field is not.
  Sim("event 2 42 abc");
  WaitUntil([&] { return !robot_->event_log().empty(); });
  const auto events = robot_->event_log();
  EXPECT_EQ(events.back().id, 42);
  EXPECT_EQ(events.back().description, "abc");

  Sim("moving 0.5");
  WaitUntil([&] { return !robot_->stopped(); });
  EXPECT_EQ(robot_->states().motor_velocity.size(), 7u);

  // The percentage must lie in 0 to 100. Values below, above and NaN get the same text.
  for (double bad : {-0.1, 100.5, std::nan("")}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { robot_->SetTimelinessFailureLimit(bad); },
        "[tavrel::mox::Robot::SetTimelinessFailureLimit] Input parameter [percentage] is outside "
        "the valid range");
  }
  // With a limit of zero, one burst of late cycles reaches it.
  robot_->SetTimelinessFailureLimit(0.0);
  Sim("timeliness_burst 1 5");
  WaitUntil([&] { return robot_->reached_timeliness_failure_limit(); });
}

TEST_F(RobotStatesTest, ARobotWhoseStatesStopIsNotOperational) {
  const std::vector<double> zero(7, 0.0);
  const std::string stream_tag = "[tavrel::mox::Robot::StreamJointPosition]";
  const std::string switch_tag = "[tavrel::mox::Robot::SwitchMode]";
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  robot_->StreamJointPosition(zero, zero, zero);

  // Only the basic states stop: the link stays connected, the last states
  // still read "Ready", yet the robot is not operational.
  Sim("pause_states basic");
  WaitUntil([&] { return !robot_->operational(); });
  EXPECT_TRUE(robot_->connected());
  EXPECT_EQ(robot_->operational_status(), OperationalStatus::UNKNOWN);
  // The same reason follows each method's tag. Stop reports under SwitchMode's tag, as a
  // logic_error, while streaming throws runtime_error.
  const std::string stale = " Robot is not operational: Unknown status (robot states stopped arriving)";
  ExpectThrowText<std::runtime_error>([&] { robot_->StreamJointPosition(zero, zero, zero); }, stream_tag + stale);
  ExpectThrowText<std::logic_error>([&] { robot_->Stop(); }, switch_tag + stale);
  Sim("resume_states");
  WaitUntil([&] { return robot_->operational(); });
  EXPECT_NO_THROW(robot_->StreamJointPosition(zero, zero, zero));

  // A controller that goes silent: a 1 ms stream is refused soon after.
  Sim("pause_states");
  std::string refused;
  // Streams every 1 ms until one is refused. The reason in parentheses at that moment is not
  // fixed, so only the prefix is checked.
  WaitUntil([&] {
    try {
      robot_->StreamJointPosition(zero, zero, zero);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    } catch (const std::runtime_error& e) {
      refused = e.what();
      return true;
    }
  });
  EXPECT_EQ(refused.rfind(stream_tag + " Robot is not operational: Unknown status (", 0), 0u) << refused;
  // The link itself drops later, and the reason then names it.
  WaitUntil([&] { return !robot_->connected(); });
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->StreamJointPosition(zero, zero, zero); },
      stream_tag + " Robot is not operational: Unknown status (robot link is not connected)");
  Sim("resume_states");
  // Resuming restores both the link and the operational status.
  WaitUntil([&] { return robot_->operational() && robot_->connected(); });
  EXPECT_NO_THROW(robot_->StreamJointPosition(zero, zero, zero));
}

}  // namespace
}  // namespace test
}  // namespace tavrel
