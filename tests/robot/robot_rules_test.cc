/*
 * Tests the robot_rules helpers that turn robot replies and user arguments into checked values:
 * serial parsing, data-service version matching, status mapping, mode and standstill predicates,
 * RobotInfo completion, recovery targets, digital output levels and the argument checks for motion
 * and settings commands. Most tests are tables of cases run in a loop, and ExpectThrowText
 * compares the exact exception type and message, so the texts here are part of what the library
 * must keep. MakeInfo builds a uniform, valid RobotInfo that rows then break one field at a time.
 * CheckCase and RunCheckCases let one table mix accepted calls with refused ones. Several rows
 * also pin which of two faults is reported first.
 */
#include "robot/robot_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "common/expect.h"

namespace tavrel {
namespace mox {
namespace robot_rules {
namespace {

// NaN compares false with everything, so rows that pass kNaN show that a range check refuses it
// instead of letting it slip past both bounds.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using test::ExpectThrowText;

// Cleaning removes whitespace and turns an underscore separator into '-'. For example, " Velmora -
// 7 " becomes "Velmora-7", and "Kappa 2-123456" becomes "Kappa2-123456". model_text is the cleaned
// part before the separator, and it selects the RobotModel enumerator.
TEST(SerialNumber, AcceptedFormsAreCleaned) {
  struct Case {
    std::string serial, cleaned, model_text;
    RobotModel model;
  };
  const std::vector<Case> cases = {
      {"Kappa2-123456", "Kappa2-123456", "Kappa2", KAPPA2},
      {"Kappa2_123456", "Kappa2-123456", "Kappa2", KAPPA2},
      {"Kappa 2-123456", "Kappa2-123456", "Kappa2", KAPPA2},
      {" Velmora - 7 ", "Velmora-7", "Velmora", VELMORA},
      {"Dorvan2-1", "Dorvan2-1", "Dorvan2", DORVAN2},
      {"Kappa8_AB12", "Kappa8-AB12", "Kappa8", KAPPA8},
  };
  // Streaming the raw serial into each EXPECT names the failing row when one case goes wrong.
  for (const auto& c : cases) {
    const SerialNumber s = ParseSerialNumber(c.serial);
    EXPECT_EQ(s.cleaned, c.cleaned) << c.serial;
    EXPECT_EQ(s.model_text, c.model_text) << c.serial;
    EXPECT_EQ(s.model, c.model) << c.serial;
  }
}

// Spaces are trimmed but other whitespace is not: " Velmora - 7 " is accepted while "Kappa2-1\t"
// is refused. "Kappa2- " is refused because the number part is empty after trimming.
TEST(SerialNumber, BadFormatsAreRefused) {
  // Not exactly one separator, or characters that would end up in topic and
  // file names.
  for (const std::string serial :
       {"Kappa2-12-34", "Kappa2_12-34", "Kappa2123456", "", "Kappa2-12/34", "Kappa2-1.2",
        "Kappa2-*", "Kap/pa2-1", "Kappa2-", "Kappa2- ", "Kappa2-1\t", "Kappa2-\xc3\xa9"}) {
    // The message quotes the serial as given, before cleaning, and the error type is
    // std::invalid_argument.
    ExpectThrowText<std::invalid_argument>(
        [&] { ParseSerialNumber(serial); },
        "[tavrel::mox::Robot] Format of the provided robot serial number [" + serial +
            "] is invalid");
  }
}

// A serial with a valid format but an unlisted model throws std::logic_error instead. The lookup
// is case-sensitive ("kappa2" fails), and the message quotes the model part as split off, so "-12"
// reports an empty model.
TEST(SerialNumber, UnknownModelsAreRefused) {
  for (const auto& [serial, model] : std::vector<std::pair<std::string, std::string>>{
           {"kappa2-1", "kappa2"}, {"Unknown-1", "Unknown"}, {"Kappa9-1", "Kappa9"}, {"-12", ""}}) {
    ExpectThrowText<std::logic_error>([&] { ParseSerialNumber(serial); },
                                      "[tavrel::mox::Robot] Robot model [" + model +
                                          "] is not supported");
  }
}

// Only the text after the first colon is compared, and it must equal "v1.4" exactly; without a
// colon the whole string is used. ":v1.4" passes with an empty prefix. "a:b:v1.4" fails because it
// leaves "b:v1.4", and "v1.4:" fails because nothing follows its colon.
TEST(Versions, DataServiceVersionAfterFirstColon) {
  EXPECT_TRUE(DataServiceVersionMatches("v1.4"));
  EXPECT_TRUE(DataServiceVersionMatches("x:v1.4"));
  EXPECT_TRUE(DataServiceVersionMatches(":v1.4"));
  EXPECT_FALSE(DataServiceVersionMatches("v1.4.0"));
  EXPECT_FALSE(DataServiceVersionMatches("a:b:v1.4"));
  EXPECT_FALSE(DataServiceVersionMatches("v1.4:"));
  EXPECT_FALSE(DataServiceVersionMatches(""));
}

// The status depends on the safety-board value, the system state and the estop flag together. With
// board 72 and system 5, estop true gives ESTOP_NOT_RELEASED and false gives NOT_ENABLED. Board
// values not listed here, such as -1, 8 and 14, give UNKNOWN.
TEST(OperationalStatusMap, SafetyBoardTimesSystemState) {
  struct Case {
    int board;
    int system;
    bool estop;
    OperationalStatus expected;
  };
  using S = OperationalStatus;
  std::vector<Case> cases = {
      {0, 4, false, S::BOOTING},
      {9, 4, false, S::IN_RECOVERY_STATE},
      {10, 0, false, S::IN_REDUCED_STATE},
      {24, 5, false, S::RELEASING_BRAKES},
      {40, 5, false, S::CRITICAL_FAULT},
      {72, 5, true, S::ESTOP_NOT_RELEASED},
      {72, 5, false, S::NOT_ENABLED},
      {-1, 5, false, S::UNKNOWN},
      {8, 5, false, S::UNKNOWN},
      {14, 5, false, S::UNKNOWN},
      {136, 5, false, S::READY},
  };
  // The expected status for each system state when the board value defers to it. System states 0,
  // 1, 8, 16 to 19 and 65535 map to UNKNOWN, and 13 to 15 map to MINOR_FAULT.
  const std::vector<std::pair<int, S>> by_system = {
      {0, S::UNKNOWN},         {1, S::UNKNOWN},         {2, S::IN_MANUAL_MODE},
      {3, S::IN_AUTO_MODE},    {4, S::READY},           {5, S::READY},
      {6, S::IN_MANUAL_MODE},  {7, S::IN_AUTO_MODE},    {8, S::UNKNOWN},
      {9, S::IN_MANUAL_MODE},  {10, S::IN_AUTO_MODE},   {11, S::IN_MANUAL_MODE},
      {12, S::IN_AUTO_MODE},   {13, S::MINOR_FAULT},    {14, S::MINOR_FAULT},
      {15, S::MINOR_FAULT},    {16, S::UNKNOWN},        {17, S::UNKNOWN},
      {18, S::UNKNOWN},        {19, S::UNKNOWN},        {65535, S::UNKNOWN}};
  // Boards 12 and 136 are both run through the whole by_system table with estop set. This shows
  // that for these two boards the system state alone decides, and the estop flag is ignored.
  for (int board : {12, 136}) {
    for (const auto& [system, status] : by_system) cases.push_back({board, system, true, status});
  }
  for (const auto& c : cases) {
    const S got = MapOperationalStatus(c.system, c.board, c.estop);
    EXPECT_EQ(got, c.expected) << "board " << c.board << " system " << c.system;
    // IsOperational must be true exactly for READY and IN_REDUCED_STATE, and it is checked against
    // every status the mapping produces above.
    EXPECT_EQ(IsOperational(got), c.expected == S::READY || c.expected == S::IN_REDUCED_STATE);
  }
}

TEST(Predicates, ModesInputsAndStandstill) {
  EXPECT_EQ(ModeFromRaw(0), Mode::UNKNOWN);
  EXPECT_EQ(ModeFromRaw(11), Mode::NRT_SUPER_PRIMITIVE);
  // Raw value 12 is compared as a number, because no enumerator name is used for it in this test.
  // It is the highest raw value kept; 13 and 40000 fall back to UNKNOWN, as does 0.
  EXPECT_EQ(static_cast<int>(ModeFromRaw(12)), 12);
  EXPECT_EQ(ModeFromRaw(13), Mode::UNKNOWN);
  EXPECT_EQ(ModeFromRaw(40000), Mode::UNKNOWN);

  // An empty velocity list counts as standstill. ±0.017 passes while 0.0171 and -0.5 fail, so the
  // bound applies to the magnitude and lies between 0.017 and 0.0171. A NaN velocity is never
  // standstill.
  EXPECT_TRUE(AtStandstill({}));
  EXPECT_TRUE(AtStandstill({0.017, -0.017, 0.0}));
  EXPECT_FALSE(AtStandstill({0.0, 0.0171}));
  EXPECT_FALSE(AtStandstill({-0.5}));
  EXPECT_FALSE(AtStandstill({kNaN}));

  // Only system states 13 to 15 count as faults, matching the MINOR_FAULT rows of the status
  // table.
  for (int s = 0; s < 20; ++s) EXPECT_EQ(IsFaultSystemState(s), s >= 13 && s <= 15) << s;
}

// Builds a RobotInfo with DoF = dof_e + dof_m. Every per-joint limit table has DoF entries with
// the same valid values: positions within ±2, velocity limit 2 and torque limit 100. A row can
// then break one entry and see which check fires. K_q_nom and K_x_nom are left for
// CompleteRobotInfo to fill.
RobotInfo MakeInfo(uint64_t dof_e, uint64_t dof_m) {
  RobotInfo info;
  info.DoF_e = dof_e;
  info.DoF_m = dof_m;
  info.DoF = dof_e + dof_m;
  info.joint_pos_lower.assign(info.DoF, -2.0);
  info.joint_pos_upper.assign(info.DoF, 2.0);
  info.joint_vel_max.assign(info.DoF, 2.0);
  info.joint_torque_max.assign(info.DoF, 100.0);
  return info;
}

// Nominal stiffness is chosen by model family: KAPPA3 and DORVAN1 share the Kappa1to5 joint table,
// and Velmora has its own table. The last K_x_nom entry for Velmora is 0. KAPPA7 gets K_x_nom[3]
// of 3000, where KAPPA3 gets 1500.
TEST(RobotInfoCompletion, NominalStiffnessPerFamily) {
  RobotInfo kappa = MakeInfo(0, 7);
  CompleteRobotInfo(KAPPA3, kappa);
  EXPECT_EQ(kappa.K_q_nom, kNominalJointStiffnessKappa1to5);
  EXPECT_EQ(kappa.K_x_nom, (std::array<double, 6>{10000, 10000, 10000, 1500, 1500, 1500}));

  RobotInfo with_axes = MakeInfo(2, 7);
  CompleteRobotInfo(KAPPA7, with_axes);
  ASSERT_EQ(with_axes.K_q_nom.size(), 9u);
  // External axes come first in K_q_nom and get +inf. With DoF_e = 2, the arm joints start at
  // index 2, and the first of them gets 12000.
  EXPECT_TRUE(std::isinf(with_axes.K_q_nom[0]) && std::isinf(with_axes.K_q_nom[1]));
  EXPECT_EQ(with_axes.K_q_nom[2], 12000);
  EXPECT_EQ(with_axes.K_x_nom[3], 3000);

  RobotInfo velmora = MakeInfo(0, 3);
  CompleteRobotInfo(VELMORA, velmora);
  EXPECT_EQ(velmora.K_q_nom, kNominalJointStiffnessVelmora);
  EXPECT_EQ(velmora.K_x_nom[5], 0);

  RobotInfo dorvan = MakeInfo(0, 7);
  CompleteRobotInfo(DORVAN1, dorvan);
  EXPECT_EQ(dorvan.K_q_nom, kNominalJointStiffnessKappa1to5);
}

// Each row starts from a valid 7-joint info, applies one change and expects std::logic_error.
// UNKNOWN and DORVAN2 are refused here even though a Dorvan2 serial parses. A limit table one
// entry short is reported as a joint-count mismatch even though the counts agree, so table lengths
// are checked together with the counts. A torque limit of 1e-17 is refused like zero.
TEST(RobotInfoCompletion, RefusesWhatCannotBeUsed) {
  const std::string limits =
      "[tavrel::mox::Robot] One or more robot joint limits received from server are invalid";
  struct Case {
    const char* what;
    RobotModel model;
    std::function<void(RobotInfo&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown row", UNKNOWN, [](RobotInfo&) {}, "[tavrel::mox::Robot] Unsupported robot model"},
      {"Dorvan2", DORVAN2, [](RobotInfo&) {}, "[tavrel::mox::Robot] Unsupported robot model"},
      {"6 arm joints on a 7-joint family", KAPPA2,
       [](RobotInfo& i) { i = MakeInfo(0, 6); },
       "[tavrel::mox::Robot] Joint counts reported by the robot [DoF_e = 0, DoF_m = 6, DoF = 6] "
       "do not fit robot model [Kappa2]"},
      {"Dorvan1 with external axes", DORVAN1, [](RobotInfo& i) { i = MakeInfo(1, 7); },
       "[tavrel::mox::Robot] Joint counts reported by the robot [DoF_e = 1, DoF_m = 7, DoF = 8] "
       "do not fit robot model [Dorvan1]"},
      {"short limit table", KAPPA2, [](RobotInfo& i) { i.joint_vel_max.pop_back(); },
       "[tavrel::mox::Robot] Joint counts reported by the robot [DoF_e = 0, DoF_m = 7, DoF = 7] "
       "do not fit robot model [Kappa2]"},
      {"NaN position limit", KAPPA2, [](RobotInfo& i) { i.joint_pos_lower[3] = kNaN; }, limits},
      {"infinite upper limit", KAPPA2, [](RobotInfo& i) { i.joint_pos_upper[0] = kInf; }, limits},
      {"lower above upper", KAPPA2, [](RobotInfo& i) { i.joint_pos_lower[6] = 2.5; }, limits},
      {"zero velocity limit", KAPPA2, [](RobotInfo& i) { i.joint_vel_max[1] = 0.0; }, limits},
      {"tiny torque limit", KAPPA2, [](RobotInfo& i) { i.joint_torque_max[2] = 1e-17; }, limits},
      {"negative torque limit", KAPPA2, [](RobotInfo& i) { i.joint_torque_max[2] = -5; }, limits},
  };
  // SCOPED_TRACE labels failures with the row's description, because the expected texts repeat
  // across rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RobotInfo info = MakeInfo(0, 7);
    c.change(info);
    ExpectThrowText<std::logic_error>([&] { CompleteRobotInfo(c.model, info); }, c.text);
  }
}

// A position limit of exactly 0 is a valid bound, as long as lower stays at or below upper (-1 to
// 0 here). Only the velocity and torque maxima must be strictly positive.
TEST(RobotInfoCompletion, ZeroPositionLimitIsALimit) {
  RobotInfo info = MakeInfo(0, 7);
  info.joint_pos_lower[0] = 0.0;
  info.joint_pos_upper[1] = 0.0;
  info.joint_pos_lower[1] = -1.0;
  EXPECT_NO_THROW(CompleteRobotInfo(KAPPA1, info));
}

TEST(AutoRecovery, TargetsMoveBackInsideTheLimits) {
  RobotInfo info = MakeInfo(0, 3);
  const auto targets = RecoveryTargets({2.5, -2.0, -3.0}, info, "[T]");
  EXPECT_DOUBLE_EQ(targets[0], 2.0 - 0.18);
  EXPECT_DOUBLE_EQ(targets[1], -2.0);  // exactly at a limit stays
  EXPECT_DOUBLE_EQ(targets[2], -2.0 + 0.18);
  ExpectThrowText<std::runtime_error>([&] { RecoveryTargets({}, info, "[T]"); },
                                      "[T] Robot states do not hold one position per joint");
  ExpectThrowText<std::runtime_error>([&] { RecoveryTargets({0, kNaN, 0}, info, "[T]"); },
                                      "[T] Robot states hold a non-finite joint position");
}

// The result has 18 entries: -1 for ports absent from the map, 1 for true and 0 for false. Valid
// indices are 0 to 17. One index of 18 refuses the whole map, even when the other entries are
// valid.
TEST(DigitalOutputs, PortLevels) {
  const auto levels = DigitalOutputLevels({{3, true}, {17, false}}, "[T]");
  std::vector<int> expected(18, -1);
  expected[3] = 1;
  expected[17] = 0;
  EXPECT_EQ(levels, expected);
  EXPECT_EQ(DigitalOutputLevels({}, "[T]"), std::vector<int>(18, -1));
  ExpectThrowText<std::invalid_argument>(
      [] { DigitalOutputLevels({{0, true}, {18, true}}, "[T]"); },
      "[T] Input map contains port index outside the valid range");
}

// One row per argument check: the call and the text it must give ("" = accepted).
struct CheckCase {
  const char* what;
  // Captures its arguments by reference, so the vectors built in the test body must live until
  // RunCheckCases returns.
  std::function<void()> call;
  std::string text;
};

// An empty text means the call must not throw. Otherwise the call must throw std::invalid_argument
// with "[T]" followed by the text, which is why every expected text starts with a space.
void RunCheckCases(const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text.empty()) {
      EXPECT_NO_THROW(c.call());
    } else {
      ExpectThrowText<std::invalid_argument>(c.call, "[T]" + c.text);
    }
  }
}

// Sizes must equal info.DoF (7 here), and values must be finite. Rows named "before" pin check
// order: a wrong max_vel size is reported although max_acc is also bad. A max_vel or max_acc that
// is 1e-17, infinite or beyond float range gets the "greater than 0" message. friction_comp_scale
// accepts 0 to 100 inclusive and refuses NaN. Cartesian limits of 0 or NaN share one message.
TEST(ArgumentChecks, MotionCommands) {
  RobotInfo info = MakeInfo(0, 7);
  const std::vector<double> ok(7, 0.1), six(6, 0.1);
  std::vector<double> nan_vec = ok;
  nan_vec[2] = kNaN;
  std::vector<double> tiny = ok;
  tiny[6] = 1e-17;
  std::vector<double> inf_vec = ok;
  inf_vec[0] = kInf;
  const std::array<double, 7> pose{0, 0, 0, 1, 0, 0, 0};
  std::array<double, 7> bad_pose = pose;
  bad_pose[3] = kNaN;
  const std::array<double, 6> zero6{};
  std::array<double, 6> inf6{};
  inf6[4] = -kInf;
  NrtCartesianCmd wp;
  wp.pose = pose;
  wp.max_linear_vel = wp.max_angular_vel = wp.max_linear_acc = wp.max_angular_acc = 1.0;
  NrtCartesianCmd wp_zero = wp;
  wp_zero.max_angular_acc = 0.0;
  NrtCartesianCmd wp_nan = wp;
  wp_nan.wrench[0] = kNaN;
  // The value 1e39 is finite as a double but larger than the largest float. The checks treat it as
  // non-finite or out of range, while max6 holds exactly the float maximum and is accepted.
  std::vector<double> huge_vec = ok;
  huge_vec[3] = -1e39;
  std::vector<double> huge_limits = ok;
  huge_limits[5] = 1e39;
  std::array<double, 6> huge6{};
  huge6[1] = 1e300;
  std::array<double, 6> max6{};
  max6[0] = static_cast<double>(std::numeric_limits<float>::max());
  const std::string limits4 =
      " Input parameters [max_linear_vel, max_angular_vel, max_linear_acc, max_angular_acc] must "
      "be greater than 0";
  const std::string T = "[T]";

  // The multi-waypoint checks run in a fixed order: empty inputs first, then equal waypoint
  // counts, then per-vector size, then limits, then finiteness. For example, {wp, wp_zero} with
  // {ok, six} reports the joint size and not wp_zero's zero acceleration.
  RunCheckCases({
      {"torque ok", [&] { CheckStreamJointTorque(info, ok, 0.0, T); }, ""},
      {"friction 100", [&] { CheckStreamJointTorque(info, ok, 100.0, T); }, ""},
      {"torque size", [&] { CheckStreamJointTorque(info, six, 0.0, T); },
       " Size of input vector [torques] does not match robot DoF"},
      {"torque NaN", [&] { CheckStreamJointTorque(info, nan_vec, 0.0, T); },
       " Input parameter [torques] contains non-finite value"},
      {"friction below", [&] { CheckStreamJointTorque(info, ok, -0.001, T); },
       " Input parameter [friction_comp_scale] is outside the valid range"},
      {"friction above", [&] { CheckStreamJointTorque(info, ok, 100.001, T); },
       " Input parameter [friction_comp_scale] is outside the valid range"},
      {"friction NaN", [&] { CheckStreamJointTorque(info, ok, kNaN, T); },
       " Input parameter [friction_comp_scale] is outside the valid range"},
      {"stream position ok", [&] { CheckStreamJointPosition(info, ok, ok, ok, T); }, ""},
      {"stream velocities size", [&] { CheckStreamJointPosition(info, ok, six, six, T); },
       " Size of input vector [velocities] does not match robot DoF"},
      {"stream accelerations size", [&] { CheckStreamJointPosition(info, ok, ok, six, T); },
       " Size of input vector [accelerations] does not match robot DoF"},
      {"stream positions inf", [&] { CheckStreamJointPosition(info, inf_vec, ok, ok, T); },
       " Input parameter [positions] contains non-finite value"},
      {"stream accelerations NaN", [&] { CheckStreamJointPosition(info, ok, ok, nan_vec, T); },
       " Input parameter [accelerations] contains non-finite value"},
      {"send ok", [&] { CheckSendJointPosition(info, ok, ok, ok, ok, T); }, ""},
      {"send max_vel size before tiny max_acc",
       [&] { CheckSendJointPosition(info, ok, ok, six, tiny, T); },
       " Size of input vector [max_vel] does not match robot DoF"},
      {"send tiny max_acc", [&] { CheckSendJointPosition(info, ok, ok, ok, tiny, T); },
       " Input parameters [max_vel] and [max_acc] must be greater than 0"},
      {"send infinite max_vel", [&] { CheckSendJointPosition(info, ok, ok, inf_vec, ok, T); },
       " Input parameters [max_vel] and [max_acc] must be greater than 0"},
      {"send NaN position", [&] { CheckSendJointPosition(info, nan_vec, ok, ok, ok, T); },
       " Input parameter [positions] contains non-finite value"},
      {"cartesian ok", [&] { CheckCartesianTarget(pose, zero6, zero6, T); }, ""},
      {"cartesian NaN pose", [&] { CheckCartesianTarget(bad_pose, zero6, zero6, T); },
       " Input parameter [pose] contains non-finite value"},
      {"cartesian inf velocity", [&] { CheckCartesianTarget(pose, zero6, inf6, T); },
       " Input parameter [velocity] contains non-finite value"},
      {"acceleration inf", [&] { CheckFinite(inf6, "acceleration", T); },
       " Input parameter [acceleration] contains non-finite value"},
      {"limits ok", [&] { CheckCartesianLimits(1, 1, 1, 1, T); }, ""},
      {"limit zero", [&] { CheckCartesianLimits(1, 0, 1, 1, T); }, limits4},
      {"limit NaN", [&] { CheckCartesianLimits(1, 1, kNaN, 1, T); }, limits4},
      {"multi ok", [&] { CheckMultiCartesian(info, {wp, wp}, {ok, ok}, T); }, ""},
      {"multi empty cmds", [&] { CheckMultiCartesian(info, {}, {ok}, T); },
       " Input parameter [cart_cmds] cannot be empty"},
      {"multi empty joints", [&] { CheckMultiCartesian(info, {wp}, {}, T); },
       " Input parameter [joint_pos] cannot be empty"},
      {"multi count", [&] { CheckMultiCartesian(info, {wp, wp, wp}, {ok, ok}, T); },
       " [cart_cmds] and [joint_pos] must contain the same number of waypoints"},
      {"multi joint size", [&] { CheckMultiCartesian(info, {wp, wp_zero}, {ok, six}, T); },
       " Each joint position vector in [joint_pos] must contain 7 elements"},
      {"multi limit", [&] { CheckMultiCartesian(info, {wp, wp_zero}, {ok, ok}, T); }, limits4},
      {"multi NaN wrench", [&] { CheckMultiCartesian(info, {wp_nan}, {ok}, T); },
       " Input parameter [cart_cmds] contains non-finite value"},
      {"multi NaN joint", [&] { CheckMultiCartesian(info, {wp}, {nan_vec}, T); },
       " Input parameter [joint_pos] contains non-finite value"},
      // Finite doubles that a 32-bit float cannot hold would reach the robot as infinities.
      {"torque beyond float", [&] { CheckStreamJointTorque(info, huge_vec, 0.0, T); },
       " Input parameter [torques] contains non-finite value"},
      {"stream velocities beyond float", [&] { CheckStreamJointPosition(info, ok, huge_vec, ok, T); },
       " Input parameter [velocities] contains non-finite value"},
      {"send max_vel beyond float", [&] { CheckSendJointPosition(info, ok, ok, huge_limits, ok, T); },
       " Input parameters [max_vel] and [max_acc] must be greater than 0"},
      {"cartesian wrench beyond float", [&] { CheckCartesianTarget(pose, huge6, zero6, T); },
       " Input parameter [wrench] contains non-finite value"},
      {"acceleration beyond float", [&] { CheckFinite(huge6, "acceleration", T); },
       " Input parameter [acceleration] contains non-finite value"},
      {"limit beyond float", [&] { CheckCartesianLimits(1, 1, 1, 1e39, T); }, limits4},
      {"float max is accepted", [&] { CheckCartesianTarget(pose, max6, max6, T); }, ""},
  });
}

// One external axis plus 7 arm joints gives DoF 8. The nominal values come from KAPPA2, so the arm
// joints are capped by that table. Z_x values of 0.3 and 0.8 pass while 0.81 fails, and K_x is
// checked before Z_x.
TEST(ArgumentChecks, Settings) {
  RobotInfo info = MakeInfo(1, 7);
  CompleteRobotInfo(KAPPA2, info);  // K_q_nom: +inf for the external axis, then the arm
  const std::array<double, 6> K_nom = info.K_x_nom;
  const std::array<double, 6> Z_ok{0.3, 0.8, 0.5, 0.5, 0.5, 0.5};
  std::array<double, 6> Z_bad = Z_ok;
  Z_bad[0] = 0.81;
  std::array<double, 6> K_neg = K_nom;
  K_neg[0] = -1;
  std::array<double, 6> K_nan = K_nom;
  K_nan[2] = kNaN;
  std::vector<double> Kq(info.K_q_nom.begin(), info.K_q_nom.end());
  // The external axis has +inf nominal stiffness, so any finite value up to float range is
  // accepted there. +inf itself and 1e39 are refused. On arm joints, a value above nominal, such
  // as 6000.5 at index 1, is refused.
  Kq[0] = 1e9;  // any finite stiffness on the external axis
  std::vector<double> Kq_inf = Kq;
  Kq_inf[0] = kInf;
  std::vector<double> Kq_high = Kq;
  Kq_high[1] = 6000.5;
  // The same vectors feed several checks with different ranges. A value of 0.5 passes for Z_q and
  // 0.9 fails. For inertia scales, 0.9 passes and 0.7 fails. Posture positions must stay within
  // the ±2 joint limits, so 2.0001 fails.
  const std::vector<double> Zq(8, 0.5), Zq_short(7, 0.5);
  const std::vector<double> eight(8, 0.9), seven(7, 0.9);
  std::vector<double> posture_out = eight;
  posture_out[4] = 2.0001;
  std::vector<double> torques = eight;
  torques[7] = 100.0;
  std::vector<double> torques_high = eight;
  torques_high[7] = 100.01;
  std::array<double, 6> wrench_neg{};
  wrench_neg[5] = -0.001;
  std::array<double, 6> wrench_inf{};
  wrench_inf[0] = kInf;
  // A NaN at index 4 is reported as non-finite although a negative value sits earlier at index 0,
  // so finiteness is checked over the whole wrench before the sign. A finite 1e39 instead gets the
  // "outside the valid range" message.
  std::array<double, 6> wrench_nan_and_negative{};
  wrench_nan_and_negative[0] = -1.0;
  wrench_nan_and_negative[4] = kNaN;
  const std::array<double, 7> pose{0, 0, 0, 1, 0, 0, 0};
  std::array<double, 7> pose_nan = pose;
  pose_nan[0] = kNaN;
  std::array<double, 6> wrench_huge{};
  wrench_huge[2] = 1e39;
  std::vector<double> Kq_huge = Kq;
  Kq_huge[0] = 1e39;
  std::array<double, 7> pose_huge = pose;
  pose_huge[1] = 1e39;
  const std::string T = "[T]";
  const std::string kx = " Input parameter [K_x] contains value outside the valid range";
  const std::string zx = " Input parameter [Z_x] contains value outside the valid range";

  // In further rows, the torque limit of 100 is inclusive and 100.01 fails. A tracking weight of
  // 0.1 passes and 0.09 fails, and a linear manipulability of 1.01 fails. A force axis
  // max_linear_vel of 0.005 passes and 0.004 fails. The frame check returns "WORLD" or "TCP" and
  // refuses the enum value 2.
  RunCheckCases({
      {"K_x nominal with Z 0.3/0.8", [&] { CheckCartesianImpedance(info, K_nom, Z_ok, T); }, ""},
      {"Z_x 0.81", [&] { CheckCartesianImpedance(info, K_nom, Z_bad, T); }, zx},
      {"K_x -1 before Z_x", [&] { CheckCartesianImpedance(info, K_neg, Z_bad, T); }, kx},
      {"K_x NaN", [&] { CheckCartesianImpedance(info, K_nan, Z_ok, T); }, kx},
      {"K_q with external axis", [&] { CheckJointImpedance(info, Kq, Zq, T); }, ""},
      {"K_q infinite", [&] { CheckJointImpedance(info, Kq_inf, Zq, T); },
       " Input parameter [K_q] contains value outside the valid range"},
      {"K_q above nominal", [&] { CheckJointImpedance(info, Kq_high, Zq, T); },
       " Input parameter [K_q] contains value outside the valid range"},
      {"K_q size", [&] { CheckJointImpedance(info, seven, Zq, T); },
       " Size of input vector [K_q] does not match robot DoF"},
      {"Z_q size", [&] { CheckJointImpedance(info, Kq, Zq_short, T); },
       " Size of input vector [Z_q] does not match robot DoF"},
      {"Z_q out", [&] { CheckJointImpedance(info, Kq, eight, T); },
       " Input parameter [Z_q] contains value outside the valid range"},
      {"wrench zeros", [&] { CheckMaxContactWrench({}, T); }, ""},
      {"wrench negative", [&] { CheckMaxContactWrench(wrench_neg, T); },
       " Input parameter [max_wrench] contains negative value"},
      {"wrench infinite", [&] { CheckMaxContactWrench(wrench_inf, T); },
       " Input parameter [max_wrench] contains a non-finite value"},
      {"wrench NaN named before a negative", [&] { CheckMaxContactWrench(wrench_nan_and_negative, T); },
       " Input parameter [max_wrench] contains a non-finite value"},
      {"wrench beyond float", [&] { CheckMaxContactWrench(wrench_huge, T); },
       " Input parameter [max_wrench] contains value outside the valid range"},
      {"K_q external axis beyond float", [&] { CheckJointImpedance(info, Kq_huge, Zq, T); },
       " Input parameter [K_q] contains value outside the valid range"},
      {"force frame pose beyond float",
       [&] { CheckForceControlFrame(CoordType::WORLD, pose_huge, T); },
       " Input parameter [pose] contains non-finite value"},
      {"posture ok", [&] { CheckNullSpacePosture(info, eight, T); }, ""},
      {"posture size", [&] { CheckNullSpacePosture(info, seven, T); },
       " Size of input vector [ref_positions] does not match robot DoF"},
      {"posture outside", [&] { CheckNullSpacePosture(info, posture_out, T); },
       " Input parameter [ref_positions] contains value outside the valid range"},
      {"objectives zeros", [&] { CheckNullSpaceObjectives(0, 0, 0.1, T); }, ""},
      {"objectives linear", [&] { CheckNullSpaceObjectives(1.01, 0, 0.5, T); },
       " Input parameter [linear_manipulability] is outside the valid range"},
      {"objectives angular NaN", [&] { CheckNullSpaceObjectives(0, kNaN, 0.5, T); },
       " Input parameter [angular_manipulability] is outside the valid range"},
      {"objectives tracking", [&] { CheckNullSpaceObjectives(0, 0, 0.09, T); },
       " Input parameter [ref_positions_tracking] is outside the valid range"},
      {"inertia ok", [&] { CheckJointInertiaScale(info, eight, T); }, ""},
      {"inertia size", [&] { CheckJointInertiaScale(info, seven, T); },
       " Size of input vector [inertia_scales] does not match robot DoF"},
      {"inertia out", [&] { CheckJointInertiaScale(info, std::vector<double>(8, 0.7), T); },
       " Input parameter [inertia_scales] contains value outside the valid range"},
      {"torques at limit", [&] { CheckMaxContactTorque(info, torques, T); }, ""},
      {"torques above", [&] { CheckMaxContactTorque(info, torques_high, T); },
       " Input parameter [max_torques] contains value outside the valid range"},
      {"axis ok", [&] { CheckForceControlAxis({0.005, 2, 1}, T); }, ""},
      {"axis low", [&] { CheckForceControlAxis({0.004, 2, 1}, T); },
       " Input parameter [max_linear_vel] contains value outside the valid range"},
      {"frame world", [&] { EXPECT_EQ(CheckForceControlFrame(CoordType::WORLD, pose, T), "WORLD"); }, ""},
      {"frame tcp", [&] { EXPECT_EQ(CheckForceControlFrame(CoordType::TCP, pose, T), "TCP"); }, ""},
      {"frame invalid", [&] { CheckForceControlFrame(static_cast<CoordType>(2), pose, T); },
       " Input parameter [root_coord] is invalid"},
      {"frame pose NaN", [&] { CheckForceControlFrame(CoordType::TCP, pose_nan, T); },
       " Input parameter [pose] contains non-finite value"},
  });
  // An empty Z_q is accepted, and CheckJointImpedance returns 0.7 for every one of the 8 joints.
  EXPECT_EQ(CheckJointImpedance(info, Kq, {}, T), std::vector<double>(8, 0.7));
}

}  // namespace
}  // namespace robot_rules
}  // namespace mox
}  // namespace tavrel
