// Parts of the robot link that need no robot: topic suffixes, the motion
// command setters, the world-frame wrench, CRC-32, log sanitising and the
// accessors' values before the first sample.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "robot_link/jeb_data_stream.h"
#include "robot_link/jeb_log_event.h"
#include "robot_link/motion_commands_pub.h"
#include "robot_link/operations_rpc.h"
#include "robot_link/realtime_states_sub.h"
#include "robot_link/topics.h"
#include "common/capture.h"

namespace tavrel {
namespace mox_impl {
namespace {

// TopicSuffix turns each '-' into '_' and leaves every other character as it is, including dots,
// spaces and underscores already present.
TEST(RobotLinkTopics, SuffixReplacesOnlyDashes) {
  struct Case {
    std::string serial, suffix;
  };
  for (const auto& c : {Case{"ABC-1234-5", "ABC_1234_5"}, Case{"ABC_1234_5", "ABC_1234_5"},
                        Case{"NODASH", "NODASH"}, Case{"a.b-c d", "a.b_c d"}}) {
    EXPECT_EQ(TopicSuffix(c.serial), c.suffix);
  }
  // An RPC request topic is the prefix, then the suffix, then "_request".
  EXPECT_EQ(kRpcTopicPrefix + TopicSuffix("ABC-1234-5") + "_request", "tavrel_mox/RPC/ABC_1234_5_request");
}

// Sets the pose's first value to `first`, so that a test can tell from the held message which
// command the publisher kept.
mox_msgs::msg::CartesianCommands Cart(float first) {
  mox_msgs::msg::CartesianCommands c;
  c.pose()[0] = first;
  return c;
}

TEST(RobotLinkMotionCommands, SettersChangeOnlyTheirParts) {
  MotionCommandsPub pub;
  mox_msgs::msg::JointCommands joint;
  joint.position() = {1.0f, 2.0f};

  // Fills the multi parts with sequence 3. The single Cartesian setter that follows must clear
  // both multi parts and take its own sequence number, 4.
  pub.SetCartesianMultiCommands({Cart(1), Cart(2)}, {{1.0f}, {2.0f}}, 3);
  pub.SetCartesianCommands(Cart(5), 4);
  EXPECT_EQ(pub.held_message().sequence_num(), 4u);
  EXPECT_TRUE(pub.held_message().cartesian_multi_commands().empty());
  EXPECT_TRUE(pub.held_message().joint_multi_positions().empty());
  EXPECT_EQ(pub.held_message().cartesian_commands().pose()[0], 5.0f);

  // The joint setter leaves the Cartesian part alone, so a joint and a Cartesian command can be
  // held together.
  pub.SetJointCommands(joint, 5);
  EXPECT_EQ(pub.held_message().cartesian_commands().pose()[0], 5.0f) << "the joint setter keeps the Cartesian part";
  EXPECT_EQ(pub.held_message().joint_commands().position(), joint.position());

  // The multi setter resets the single Cartesian part to a default-constructed value but keeps the
  // joint part that was set earlier.
  pub.SetCartesianMultiCommands({Cart(7)}, {{3.0f, 4.0f}}, 6);
  EXPECT_EQ(pub.held_message().cartesian_commands(), mox_msgs::msg::CartesianCommands()) << "single part reset";
  EXPECT_EQ(pub.held_message().cartesian_multi_commands().size(), 1u);
  EXPECT_EQ(pub.held_message().joint_commands().position(), joint.position()) << "joint part kept";

  // Clear must return the held message to a default-constructed one.
  pub.Clear();
  EXPECT_EQ(pub.held_message(), mox_msgs::msg::MotionCommands());
}

// The publisher was never connected to a writer, so Publish fails with 300000 and writes the error
// line.
TEST(RobotLinkMotionCommands, PublishWithoutEndpointFailsWithItsLine) {
  test::LogCapture log;
  MotionCommandsPub pub;
  EXPECT_EQ(pub.Publish().code, 300000);
  EXPECT_TRUE(log.Contains("error|[tavrel::mox::Robot] Failed to publish motion commands message"));
  // A failing writer on the 1 ms path must not log every cycle.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(pub.Publish().code, 300000);
  // The first call and the 500 calls after it produce exactly one error line between them.
  EXPECT_EQ(log.Count("error|[tavrel::mox::Robot] Failed to publish motion commands message"), 1u);
}

// SetExtWrenchInWorld rotates the first three (force) and last three (moment) entries of both the
// filtered and the raw TCP wrench by the quaternion in tcp_pose[3..6].
TEST(RobotLinkStateStreams, WorldWrenchRotatesForceAndMomentByTheTcpOrientation) {
  struct Case {
    std::string what;
    std::array<double, 4> q;  // w, x, y, z
    std::array<double, 6> world;
  };
  const std::array<double, 6> tcp = {1, 2, 3, 4, 5, 6};
  const double s = std::sqrt(0.5);
  // A rotation of pi about z maps (x, y, z) to (-x, -y, z), so the force 1,2,3 becomes -1,-2,3 and
  // the moment 4,5,6 becomes -4,-5,6. A rotation of half pi about x maps (x, y, z) to (x, -z, y),
  // so 1,2,3 becomes 1,-3,2. The quaternion 2,0,0,0 must give the same result as a unit identity,
  // and the all-zero quaternion must count as identity.
  const std::vector<Case> cases = {
      {"pi about z", {0, 0, 0, 1}, {-1, -2, 3, -4, -5, 6}},
      {"unnormalised identity", {2, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},
      {"all zero: identity, no division by zero", {0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},
      {"half pi about x", {s, s, 0, 0}, {1, -3, 2, 4, -6, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavrel::mox::RobotStates st;
    st.tcp_pose = {0, 0, 0, c.q[0], c.q[1], c.q[2], c.q[3]};
    st.ext_wrench_in_tcp = tcp;
    // The raw wrench is ten times the filtered one, so each raw result must be ten times the
    // expected value; the tolerance is scaled by ten as well.
    st.ext_wrench_in_tcp_raw = {10, 20, 30, 40, 50, 60};
    JEBDataStream::SetExtWrenchInWorld(st);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_NEAR(st.ext_wrench_in_world[i], c.world[i], 1e-12) << i;
      EXPECT_NEAR(st.ext_wrench_in_world_raw[i], 10 * c.world[i], 1e-11) << i;
    }
  }
}

// Before any sample arrives, every accessor must return zeros, empty vectors, false or UNKNOWN,
// not garbage.
TEST(RobotLinkComponents, AccessorsBeforeTheFirstSample) {
  RealtimeStatesSub rt;
  EXPECT_EQ(rt.TimelinessFailures(), 0u);
  EXPECT_FALSE(rt.ProgramRunning());
  EXPECT_EQ(rt.CurrExtCtrlMode(), zel::ExtCtrlMode::UNKNOWN);
  const auto g = rt.GripperStates();
  EXPECT_EQ(g.width, 0.0);
  EXPECT_EQ(g.force, 0.0);
  EXPECT_FALSE(g.is_moving);
  EXPECT_EQ(rt.message_count.load(), 0u);

  JEBDataStream ds;
  const auto s = ds.GetRobotStates();
  EXPECT_EQ(s.timestamp.sec, 0);
  EXPECT_TRUE(s.link_position.empty());
  EXPECT_TRUE(s.temperature.empty());
  EXPECT_EQ(s.ext_wrench_in_world, (std::array<double, 6>{}));
  EXPECT_EQ(ds.GetSystemState(), 0);
  EXPECT_EQ(ds.SafetyBoardState(), 0);
  EXPECT_EQ(ds.SafetyInputs(), (std::array<bool, 8>{}));
  EXPECT_EQ(ds.GetDigitalInput(), (std::array<bool, 18>{}));
  EXPECT_TRUE(ds.GetRobotActions().position_des.empty());

  JEBLogEvent log;
  EXPECT_TRUE(log.Events().empty());
}

TEST(RobotLinkComponents, Crc32IsTheStandardOne) {
  const std::string check = "123456789";
  // "123456789" must give the standard CRC-32 check value.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  // A null pointer with length 0 must give 0, so an empty buffer needs no valid address.
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  const uint8_t zero = 0;
  EXPECT_EQ(Crc32(&zero, 1), 0xD202EF8Du);
}

TEST(RobotLinkComponents, LogTextsLoseTheirControlCharacters) {
  EXPECT_EQ(SanitizeForLog("plain text"), "plain text");
  // Each control byte becomes \x followed by two lowercase hex digits, so the newline 0x0a is
  // written as \x0a.
  EXPECT_EQ(SanitizeForLog("a\nb"), "a\\x0ab");
  EXPECT_EQ(SanitizeForLog("\x1b[31mred"), "\\x1b[31mred");
  // The string is built with length 3 so that the NUL is part of the input; a plain literal would
  // end at it.
  EXPECT_EQ(SanitizeForLog(std::string("x\0y", 3)), "x\\x00y");
  EXPECT_EQ(SanitizeForLog("del\x7f"), "del\\x7f");
  EXPECT_EQ(SanitizeForLog("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9") << "UTF-8 passes";
  // C1 controls encoded in UTF-8, such as the escape-sequence introducer U+009B.
  EXPECT_EQ(SanitizeForLog("\xc2\x9b" "31mred"), "\\xc2\\x9b31mred");
  EXPECT_EQ(SanitizeForLog("a\xc2\x85z"), "a\\xc2\\x85z");
  EXPECT_EQ(SanitizeForLog("\xc2\xa0\xc2\xb5"), "\xc2\xa0\xc2\xb5") << "printable Latin-1 passes";
  // A lone lead byte 0xc2 at the end has no second byte to check, so it is kept as it is.
  EXPECT_EQ(SanitizeForLog("end\xc2"), "end\xc2") << "a cut-off sequence reads nothing past the end";
}

TEST(RobotRecords, NameTablesAndDefaults) {
  using namespace tavrel::mox;
  ASSERT_EQ(ExtCtrlModeStr.size(), 13u);
  ASSERT_EQ(ModeStr.size(), 12u);
  // The first 12 names are shared, so a Mode value and the matching ExtCtrlMode value find the
  // same name at the same index; the 13th entry exists only in ExtCtrlModeStr.
  for (size_t i = 0; i < ModeStr.size(); ++i) EXPECT_EQ(ExtCtrlModeStr[i], ModeStr[i]);
  EXPECT_EQ(ExtCtrlModeStr[12], "AUTO_RECOVERY");
  EXPECT_EQ(ModeStr[static_cast<size_t>(Mode::RT_CARTESIAN_MOTION_FORCE)], "RT_CARTESIAN_MOTION_FORCE");
  EXPECT_EQ(OperationalStatusStr[static_cast<size_t>(OperationalStatus::IN_AUTO_MODE)], "In regular Auto mode");
  EXPECT_EQ(SystemStateStr.size(), 19u);
  EXPECT_EQ(SystemStateStr.at(zel::SystemState::RECOVERY_EXTERNAL_AUTO), "RECOVERY_EXTERNAL_AUTO");
  EXPECT_EQ(SafetyBoardStateStr.size(), 11u);
  EXPECT_EQ(SafetyBoardStateStr.begin()->second, "UNKNOWN") << "ordered by value, -1 first";
  EXPECT_EQ(kNominalJointStiffnessDorvan1, kNominalJointStiffnessKappa1to5);
  EXPECT_EQ(kNominalJointStiffnessVelmora.size(), 3u);
  // The client and required data-service version strings are pinned here.
  EXPECT_EQ(kClientVersion, "v1.9.3");
  EXPECT_EQ(kRequiredDataServiceVersion, "v1.4");

  const RobotStates st;
  EXPECT_EQ(st.tcp_pose, (std::array<double, 7>{}));
  EXPECT_TRUE(st.motor_velocity.empty());
  const PlanInfo plan;
  EXPECT_FALSE(plan.plan_flag);
  EXPECT_EQ(plan.plan_value, 0.0);
}

TEST(RobotRecords, GripperStatesPrintAsFiveLines) {
  std::ostringstream out;
  out << tavrel::mox::GripperStates{0.085, 10.0, false};
  // Doubles print with three decimals, so 10.0 appears as "10.000". is_moving follows the stream's
  // boolalpha flag: 0 without it, true with it.
  EXPECT_EQ(out.str(), "{\n\"width\": 0.085, \n\"force\": 10.000, \n\"is_moving\": 0\n}");
  std::ostringstream alpha;
  alpha << std::boolalpha << tavrel::mox::GripperStates{0.0, 0.0, true};
  EXPECT_EQ(alpha.str(), "{\n\"width\": 0.000, \n\"force\": 0.000, \n\"is_moving\": true\n}");
}

}  // namespace
}  // namespace mox_impl
}  // namespace tavrel
