// Public teleoperation vocabulary: name tables, lookups, record defaults and
// the device-teleoperation target record.
#include <tavrel/qov/data.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <type_traits>

#include "teleop/client_types.h"

namespace tavrel::qov {
namespace {

// Each enumerator is cast to an index into the table, so a name only matches when the enumerators
// run 0, 1, 2, … in the same order as the table. For example, WAN_TELEOP_LEADER must sit in slot
// 2. The helper is a template so that one body can serve every name table and enum type.
template <typename Table, typename Enum>
void ExpectNames(const Table& table, const std::vector<std::pair<Enum, std::string>>& cases) {
  // Checking the size first stops the loop from indexing past a short table. ASSERT only returns
  // from this helper, so the tables checked later in the same test still run.
  ASSERT_EQ(table.size(), cases.size());
  for (const auto& [value, name] : cases) {
    // The enumerator is printed as an int, so a failure names the slot that did not match even
    // though the enum itself may not be printable.
    EXPECT_EQ(table[static_cast<std::size_t>(value)], name) << "value " << static_cast<int>(value);
  }
}

// Each case list covers its whole table, so this test also fixes the table lengths: 4 roles, 3
// coordinate types, 10 issue codes, 3 levels and 4 sides.
TEST(TeleopNameTables, IndexedByEnumeratorValue) {
  // The template arguments are written out because a braced list cannot be deduced as
  // std::vector<std::pair<Enum, std::string>>. Role's enumerators are written bare, unlike the
  // other enums.
  ExpectNames<decltype(RoleTypeStr), Role>(RoleTypeStr, {{UNKNOWN, "UNKNOWN"},
                                                         {LAN_TELEOP, "LAN_TELEOP"},
                                                         {WAN_TELEOP_LEADER, "WAN_TELEOP_LEADER"},
                                                         {WAN_TELEOP_FOLLOWER, "WAN_TELEOP_FOLLOWER"}});
  ExpectNames<decltype(CoordTypeStr), CoordType>(
      CoordTypeStr,
      {{CoordType::UNKNOWN, "UNKNOWN"}, {CoordType::TCP, "TCP"}, {CoordType::WORLD, "WORLD"}});
  ExpectNames<decltype(TeleopIssueCodeStr), TeleopIssueCode>(
      TeleopIssueCodeStr, {{TeleopIssueCode::NONE, "NONE"},
                           {TeleopIssueCode::JOINT_LIMIT, "JOINT_LIMIT"},
                           {TeleopIssueCode::SINGULARITY, "SINGULARITY"},
                           {TeleopIssueCode::HIGH_JOINT_VELOCITY, "HIGH_JOINT_VELOCITY"},
                           {TeleopIssueCode::HIGH_LATENCY, "HIGH_LATENCY"},
                           {TeleopIssueCode::NETWORK_DISCONNECTED, "NETWORK_DISCONNECTED"},
                           {TeleopIssueCode::CLOCK_MISMATCH, "CLOCK_MISMATCH"},
                           {TeleopIssueCode::ROBOT_FAULT, "ROBOT_FAULT"},
                           {TeleopIssueCode::ROBOT_NOT_OPERATIONAL, "ROBOT_NOT_OPERATIONAL"},
                           {TeleopIssueCode::CONTROL_MODE_MISMATCH, "CONTROL_MODE_MISMATCH"}});
  ExpectNames<decltype(TeleopIssueLevelStr), TeleopIssueLevel>(
      TeleopIssueLevelStr, {{TeleopIssueLevel::INFO, "INFO"},
                            {TeleopIssueLevel::WARNING, "WARNING"},
                            {TeleopIssueLevel::ERROR, "ERROR"}});
  ExpectNames<decltype(TeleopIssueSideStr), TeleopIssueSide>(
      TeleopIssueSideStr, {{TeleopIssueSide::NONE, "NONE"},
                           {TeleopIssueSide::LEADER, "LEADER"},
                           {TeleopIssueSide::FOLLOWER, "FOLLOWER"},
                           {TeleopIssueSide::NETWORK, "NETWORK"}});
}

TEST(TeleopNameTables, EnumeratorValuesAndWidths) {
  // These checks fail at compile time. They pin each enum at 4 bytes and the singularity kind at 1
  // byte.
  static_assert(sizeof(Role) == 4 && sizeof(CoordType) == 4 && sizeof(TeleopIssueCode) == 4 &&
                sizeof(TeleopIssueLevel) == 4 && sizeof(TeleopIssueSide) == 4 &&
                sizeof(ZeroFTSensor) == 4);
  static_assert(sizeof(qov_client::TeleopSingularityKind) == 1);
  // Role converts to unsigned int without a cast.
  const unsigned int leader = WAN_TELEOP_LEADER;
  EXPECT_EQ(leader, 2u);
  EXPECT_EQ(static_cast<unsigned>(WAN_TELEOP_FOLLOWER), 3u);
  // So does CoordType (the Python module compares CoordType.WORLD == 2),
  // while the namespace's bare UNKNOWN stays Role's.
  static_assert(std::is_convertible_v<CoordType, unsigned int>);
  // Bare UNKNOWN must resolve to Role, so CoordType's enumerators have to be written qualified, as
  // in CoordType::UNKNOWN.
  static_assert(std::is_same_v<decltype(UNKNOWN), Role>);
  const unsigned int world = CoordType::WORLD;
  EXPECT_EQ(world, 2u);
  // Comparing with an int and adding 0u only compile while CoordType converts implicitly. If
  // CoordType became an enum class, this test would stop building.
  EXPECT_TRUE(CoordType::WORLD == 2);
  EXPECT_EQ(CoordType::TCP + 0u, 1u);
  EXPECT_EQ(CoordType::UNKNOWN + 0u, 0u);
  // Enable is 0 and Disable is 1, so reading the value as a truth flag would treat Disable as
  // true.
  EXPECT_EQ(static_cast<int>(ZeroFTSensor::Enable), 0);
  EXPECT_EQ(static_cast<int>(ZeroFTSensor::Disable), 1);
  EXPECT_EQ(static_cast<int>(qov_client::TeleopSingularityKind::A2_A3), 3);
}

TEST(TeleopConstants, Values) {
  // kCartDoF matches the 6 elements of a Twist. kPoseSize matches the 7 elements of a Pose: three
  // position values and then four quaternion values.
  EXPECT_EQ(kCartDoF, 6u);
  EXPECT_EQ(kPoseSize, 7u);
  EXPECT_EQ(kIOPorts, 18u);
  EXPECT_EQ(kMaxWrenchFeedbackScale, 3.0);
  EXPECT_EQ(kMaxRobotPairsNum, 2u);
  EXPECT_EQ(kVersion, "v1.6.3");
  // The default stiffness and damping ratios each hold one value per joint: 7 entries, the same as
  // the 7 link names below.
  EXPECT_EQ(kDefaultJointStiffnessRatio, std::vector<double>(7, 0.02));
  EXPECT_EQ(kDefaultJointDampingRatio, std::vector<double>(7, 0.7));
  // The comparison needs exactly std::array<std::string, 7>, and it compares every element in
  // order.
  EXPECT_EQ(qov_client::kLinkNames,
            (std::array<std::string, 7>{"link1", "link2", "link3", "link4", "link5", "link6",
                                        "link7"}));
  EXPECT_EQ(qov_client::kRobotModelNames,
            (std::array<std::string, 9>{"Unknown", "Kappa1", "Kappa2", "Kappa3", "Kappa4",
                                        "Kappa5", "Kappa6", "Kappa7", "Kappa8"}));
}

// Only the exact spellings TCP, WORLD and UNKNOWN map to themselves. Lowercase, padded, prefixed
// or empty text all fall back to UNKNOWN, so the result cannot tell unparsable text apart from an
// explicit "UNKNOWN".
TEST(GetCoordType, ExactCaseSensitiveMatch) {
  const struct {
    const char* text;
    CoordType expected;
  } cases[] = {
      {"TCP", CoordType::TCP},         {"WORLD", CoordType::WORLD},
      {"UNKNOWN", CoordType::UNKNOWN}, {"tcp", CoordType::UNKNOWN},
      {"World", CoordType::UNKNOWN},   {"COORD_TCP", CoordType::UNKNOWN},
      {"", CoordType::UNKNOWN},        {" TCP", CoordType::UNKNOWN},
      {"TCP ", CoordType::UNKNOWN},    {"WORLD2", CoordType::UNKNOWN},
  };
  for (const auto& c : cases) {
    // The quotes around the text make leading or trailing spaces visible in a failure message.
    EXPECT_EQ(GetCoordType(c.text), c.expected) << "'" << c.text << "'";
  }
  // A text with an embedded NUL is not its prefix.
  EXPECT_EQ(GetCoordType(std::string("TCP\0x", 5)), CoordType::UNKNOWN);
}

// Code 0 is INFO, codes 1–3 are WARNING and codes 4–9 are ERROR. Values with no enumerator, such
// as 10, 255 and -1, are WARNING. Through the table order pinned above, this makes JOINT_LIMIT a
// warning and HIGH_LATENCY an error.
TEST(GetTeleopIssueLevel, LevelOfEveryCodeAndBeyond) {
  const struct {
    int code;
    TeleopIssueLevel expected;
  } cases[] = {
      {0, TeleopIssueLevel::INFO},    {1, TeleopIssueLevel::WARNING}, {2, TeleopIssueLevel::WARNING},
      {3, TeleopIssueLevel::WARNING}, {4, TeleopIssueLevel::ERROR},   {5, TeleopIssueLevel::ERROR},
      {6, TeleopIssueLevel::ERROR},   {7, TeleopIssueLevel::ERROR},   {8, TeleopIssueLevel::ERROR},
      {9, TeleopIssueLevel::ERROR},   {10, TeleopIssueLevel::WARNING}, {255, TeleopIssueLevel::WARNING},
      {-1, TeleopIssueLevel::WARNING},
  };
  for (const auto& c : cases) {
    // Casting the raw int lets values that have no enumerator reach the function.
    EXPECT_EQ(GetTeleopIssueLevel(static_cast<TeleopIssueCode>(c.code)), c.expected)
        << "code " << c.code;
  }
}

TEST(TeleopRecords, Defaults) {
  // A default-built status is stopped and not yet initialized, started or engaged. stopped is its
  // only flag that starts true.
  const TeleopStatus status;
  EXPECT_FALSE(status.initialized);
  EXPECT_FALSE(status.started);
  EXPECT_FALSE(status.engaged);
  EXPECT_TRUE(status.stopped);
  EXPECT_FALSE(status.fault);
  EXPECT_FALSE(status.motion_restricted);
  EXPECT_EQ(status.latency_ms, 0.0);
  EXPECT_EQ(status.latency_threshold_ms, 0.0);
  EXPECT_TRUE(status.issues.empty());

  const TeleopIssue& issue = status.primary;
  EXPECT_EQ(issue.code, TeleopIssueCode::NONE);
  EXPECT_EQ(issue.level, TeleopIssueLevel::INFO);
  EXPECT_EQ(issue.side, TeleopIssueSide::NONE);
  EXPECT_EQ(issue.joint_index, 0);
  // The three flags are checked together, so a failure here does not say which one was set.
  EXPECT_FALSE(issue.active || issue.motion_locked || issue.forced_disengage);
  EXPECT_EQ(issue.value, 0.0);
  EXPECT_EQ(issue.threshold, 0.0);
  EXPECT_TRUE(issue.title.empty() && issue.description.empty() && issue.suggestion.empty());

  const AxisLock lock;
  EXPECT_EQ(lock.coord, CoordType::UNKNOWN);
  EXPECT_EQ(lock.lock_trans_axis, (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(lock.lock_ori_axis, (std::array<bool, 3>{false, false, false}));

  const NetworkCfgStd std_cfg;
  EXPECT_FALSE(std_cfg.is_tcp_server);
  EXPECT_TRUE(std_cfg.public_ipv4_address.empty());
  EXPECT_EQ(std_cfg.listening_port, 0u);
  EXPECT_TRUE(std_cfg.lan_interface_whitelist.empty() && std_cfg.wan_interface_whitelist.empty());

  const NetworkCfgPro pro_cfg;
  EXPECT_TRUE(pro_cfg.client_config_file.empty() && pro_cfg.lan_interface_whitelist.empty());
}

TEST(MotionControlCmds, DefaultIsAllZeroAndZeroSetsIdentity) {
  // A fresh object holds all zeros, including the quaternion. zero() instead writes the identity
  // rotation, with the 1 at index 3, so a fresh object and a zeroed one differ.
  MotionControlCmds cmds;
  auto v = cmds.read();
  EXPECT_EQ(v.pose, (MotionControlCmds::Pose{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(v.velocity, MotionControlCmds::Twist{});
  EXPECT_EQ(v.acceleration, MotionControlCmds::Twist{});

  // Non-zero values are written first, so zero() has to overwrite every element rather than leave
  // the defaults in place.
  cmds.write({1, 2, 3, 0, 1, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2});
  cmds.zero();
  v = cmds.read();
  EXPECT_EQ(v.pose, (MotionControlCmds::Pose{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(v.velocity, MotionControlCmds::Twist{});
  EXPECT_EQ(v.acceleration, MotionControlCmds::Twist{});
}

TEST(MotionControlCmds, WriteThenReadBothForms) {
  MotionControlCmds cmds;
  const MotionControlCmds::Pose pose{0.4, -0.1, 0.3, 0.0, 1.0, 0.0, 0.0};
  const MotionControlCmds::Twist vel{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const MotionControlCmds::Twist acc{-1, -2, -3, -4, -5, -6};
  cmds.write(pose, vel, acc);
  const auto v = cmds.read();
  EXPECT_EQ(v.pose, pose);
  EXPECT_EQ(v.velocity, vel);
  EXPECT_EQ(v.acceleration, acc);
  MotionControlCmds::Pose p{};
  MotionControlCmds::Twist w{}, a{};
  // The out-parameter form of read must return the same triple as the form that returns a struct.
  cmds.read(p, w, a);
  EXPECT_EQ(p, pose);
  EXPECT_EQ(w, vel);
  EXPECT_EQ(a, acc);
}

// The state after each refused write shows that all three inputs are validated before anything is
// copied.
TEST(MotionControlCmds, NonFiniteInputIsRefusedAndNothingCopied) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const MotionControlCmds::Pose good_pose{0, 0, 0, 1, 0, 0, 0};
  const MotionControlCmds::Twist good{};
  const struct {
    MotionControlCmds::Pose pose;
    MotionControlCmds::Twist vel;
    MotionControlCmds::Twist acc;
    const char* message;
  } cases[] = {
      {{nan, 0, 0, 1, 0, 0, 0}, good, good,
       "[tavrel::qov::MotionControlCmds::write] in_pose contains a non-finite value"},
      {good_pose, {0, 0, 0, 0, 0, inf}, good,
       "[tavrel::qov::MotionControlCmds::write] in_velocity contains a non-finite value"},
      {good_pose, good, {-inf, 0, 0, 0, 0, 0},
       "[tavrel::qov::MotionControlCmds::write] in_acceleration contains a non-finite value"},
      // The pose is tested first.
      {{0, 0, 0, 1, 0, 0, inf}, {nan, 0, 0, 0, 0, 0}, good,
       "[tavrel::qov::MotionControlCmds::write] in_pose contains a non-finite value"},
  };
  for (const auto& c : cases) {
    MotionControlCmds cmds;
    // zero() sets a known state whose identity pose differs from the all-zero default. Any partial
    // copy from the bad write would then show up.
    cmds.zero();
    try {
      cmds.write(c.pose, c.vel, c.acc);
      // This line is reached only when write returns normally. Any exception other than
      // std::invalid_argument escapes the loop and fails the test.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // This runs whether or not write threw, so it checks the state left after the attempt.
    EXPECT_EQ(cmds.read().pose, good_pose);
    EXPECT_EQ(cmds.read().velocity, good);
  }
}

// The task must never see a half-written target: every triple written has
// all 19 elements equal, so any read must too.
TEST(MotionControlCmds, ReadNeverSeesHalfAWrite) {
  MotionControlCmds cmds;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Counting from 1 means every write differs from the all-zero start and from every other
    // write.
    for (int k = 1; k <= 20000; ++k) {
      const double x = k;
      cmds.write({x, x, x, x, x, x, x}, {x, x, x, x, x, x}, {x, x, x, x, x, x});
    }
    // done is atomic, so the reader loop sees this store and stops.
    done = true;
  });
  int torn = 0;
  while (!done) {
    const auto v = cmds.read();
    const double x = v.pose[0];
    // A read that mixed two writes would have some element that differs from pose[0], and each
    // such element adds one to torn.
    for (double e : v.pose) torn += e != x;
    for (double e : v.velocity) torn += e != x;
    for (double e : v.acceleration) torn += e != x;
  }
  // Joining before the check ensures the writer has finished before torn is compared.
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tavrel::qov
