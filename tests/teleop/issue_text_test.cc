// Operator texts of every issue code, side, joint and singularity kind.
#include "teleop/issue_text.h"

#include <gtest/gtest.h>

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssue;
using qov::TeleopIssueCode;
using qov::TeleopIssueLevel;
using qov::TeleopIssueSide;
using Kind = TeleopSingularityKind;

// The suggestion expected for every joint-limit case and for the elbow singularity. The wrist,
// A2-A3 and generic singularity cases each expect their own suggestion.
constexpr const char* kBackToCenter =
    "Gently move the arm back toward the center of the workspace, then continue.";

// One code (and kind, for singularities) with the exact texts on each side.
// Sides NONE and NETWORK name no robot and share the fallback description.
struct TextCase {
  // Used only as the trace label, joined with the side number.
  const char* name;
  TeleopIssueCode code;
  // Passed as the second argument of FillTeleopIssueText. In this table it changes the texts only
  // for SINGULARITY; the other codes are expected to ignore it.
  Kind kind;
  // Copied into joint_index. The expected texts show "A<n>" only where this is positive: 3, 7, 12
  // and 6 appear in them, while 0 and -2 drop the joint phrase entirely.
  int joint;
  // Expected level. The motion codes pair with WARNING, and the latency, network, clock, fault,
  // not-operational and mode cases pair with ERROR.
  TeleopIssueLevel level;
  const char* title;
  // Expected description when the side is LEADER. follower is expected in the same way for
  // FOLLOWER.
  const char* leader;
  const char* follower;
  // Expected description for every other side, including the out-of-range value 7 tried below.
  const char* no_robot;
  const char* suggestion;
};

// Nineteen cases. Some pin down what is ignored: the kind for non-singularity codes, and the joint
// for ELBOW, A2_A3 and ROBOT_FAULT. An unknown kind 9 gets the generic singularity text. The
// latency, disconnect and clock cases expect one text on all sides, since they name no robot.
const TextCase kTextCases[] = {
    {"joint limit A3", TeleopIssueCode::JOINT_LIMIT, Kind::NONE, 3, TeleopIssueLevel::WARNING,
     "Joint near motion limit",
     "The leader robot joint A3 is near its motion limit, so some directions are blocked.",
     "The follower robot joint A3 is near its motion limit, so some directions are blocked.",
     "A robot joint A3 is near its motion limit, so some directions are blocked.", kBackToCenter},
    {"joint limit, no joint", TeleopIssueCode::JOINT_LIMIT, Kind::NONE, 0,
     TeleopIssueLevel::WARNING, "Joint near motion limit",
     "The leader robot is near its motion limit, so some directions are blocked.",
     "The follower robot is near its motion limit, so some directions are blocked.",
     "A robot is near its motion limit, so some directions are blocked.", kBackToCenter},
    {"joint limit ignores kind", TeleopIssueCode::JOINT_LIMIT, Kind::WRIST, 7,
     TeleopIssueLevel::WARNING, "Joint near motion limit",
     "The leader robot joint A7 is near its motion limit, so some directions are blocked.",
     "The follower robot joint A7 is near its motion limit, so some directions are blocked.",
     "A robot joint A7 is near its motion limit, so some directions are blocked.", kBackToCenter},
    {"joint limit A12", TeleopIssueCode::JOINT_LIMIT, Kind::NONE, 12, TeleopIssueLevel::WARNING,
     "Joint near motion limit",
     "The leader robot joint A12 is near its motion limit, so some directions are blocked.",
     "The follower robot joint A12 is near its motion limit, so some directions are blocked.",
     "A robot joint A12 is near its motion limit, so some directions are blocked.", kBackToCenter},
    {"joint limit, negative joint", TeleopIssueCode::JOINT_LIMIT, Kind::NONE, -2,
     TeleopIssueLevel::WARNING, "Joint near motion limit",
     "The leader robot is near its motion limit, so some directions are blocked.",
     "The follower robot is near its motion limit, so some directions are blocked.",
     "A robot is near its motion limit, so some directions are blocked.", kBackToCenter},
    {"elbow ignores joint", TeleopIssueCode::SINGULARITY, Kind::ELBOW, 4,
     TeleopIssueLevel::WARNING, "Arm almost fully stretched",
     "The leader robot is almost fully stretched (elbow singularity). Motion in some directions "
     "is limited.",
     "The follower robot is almost fully stretched (elbow singularity). Motion in some directions "
     "is limited.",
     "The arm is almost fully stretched (elbow singularity). Motion in some directions is "
     "limited.",
     kBackToCenter},
    {"wrist A6", TeleopIssueCode::SINGULARITY, Kind::WRIST, 6, TeleopIssueLevel::WARNING,
     "Wrist in a difficult orientation",
     "The leader robot wrist is near a singularity around joint A6, so rotation in some "
     "directions is limited.",
     "The follower robot wrist is near a singularity around joint A6, so rotation in some "
     "directions is limited.",
     "The wrist is near a singularity around joint A6, so rotation in some directions is "
     "limited.",
     "Rotate the wrist away from the aligned pose, or disengage, reorient the leader, then engage "
     "again."},
    {"wrist, no joint", TeleopIssueCode::SINGULARITY, Kind::WRIST, 0, TeleopIssueLevel::WARNING,
     "Wrist in a difficult orientation",
     "The leader robot wrist is near a singularity, so rotation in some directions is limited.",
     "The follower robot wrist is near a singularity, so rotation in some directions is limited.",
     "The wrist is near a singularity, so rotation in some directions is limited.",
     "Rotate the wrist away from the aligned pose, or disengage, reorient the leader, then engage "
     "again."},
    {"A2-A3 ignores joint", TeleopIssueCode::SINGULARITY, Kind::A2_A3, 3,
     TeleopIssueLevel::WARNING, "Arm in a kinematic singularity",
     "The leader robot is in a folded or aligned posture (A2-A3 singularity). Some Cartesian "
     "directions are locked.",
     "The follower robot is in a folded or aligned posture (A2-A3 singularity). Some Cartesian "
     "directions are locked.",
     "The arm is in a folded or aligned posture (A2-A3 singularity). Some Cartesian directions "
     "are locked.",
     "Move the arm toward a more natural posture. Avoid a fully folded or straight-line elbow."},
    {"generic singularity", TeleopIssueCode::SINGULARITY, Kind::NONE, 2,
     TeleopIssueLevel::WARNING, "Arm near a singularity",
     "The leader robot is near a kinematic singularity, so some directions are limited.",
     "The follower robot is near a kinematic singularity, so some directions are limited.",
     "The arm is near a kinematic singularity, so some directions are limited.",
     "Move the arm toward a more natural posture in the center of the workspace."},
    {"unknown singularity kind", TeleopIssueCode::SINGULARITY, static_cast<Kind>(9), 0,
     TeleopIssueLevel::WARNING, "Arm near a singularity",
     "The leader robot is near a kinematic singularity, so some directions are limited.",
     "The follower robot is near a kinematic singularity, so some directions are limited.",
     "The arm is near a kinematic singularity, so some directions are limited.",
     "Move the arm toward a more natural posture in the center of the workspace."},
    {"joint velocity A2", TeleopIssueCode::HIGH_JOINT_VELOCITY, Kind::NONE, 2,
     TeleopIssueLevel::WARNING, "Arm moved too quickly",
     "The leader robot joint A2 was moving close to the safety speed limit.",
     "The follower robot joint A2 was moving close to the safety speed limit.",
     "The arm joint A2 was moving close to the safety speed limit.",
     "Slow down. Resume only after the motion feels smooth again."},
    {"joint velocity, no joint", TeleopIssueCode::HIGH_JOINT_VELOCITY, Kind::NONE, 0,
     TeleopIssueLevel::WARNING, "Arm moved too quickly",
     "The leader robot was moving close to the safety speed limit.",
     "The follower robot was moving close to the safety speed limit.",
     "The arm was moving close to the safety speed limit.",
     "Slow down. Resume only after the motion feels smooth again."},
    {"high latency", TeleopIssueCode::HIGH_LATENCY, Kind::WRIST, 3, TeleopIssueLevel::ERROR,
     "Network delay too high",
     "Message delay is too high, so teleoperation was paused for safety. The follower holds its "
     "pose until the latency recovers.",
     "Message delay is too high, so teleoperation was paused for safety. The follower holds its "
     "pose until the latency recovers.",
     "Message delay is too high, so teleoperation was paused for safety. The follower holds its "
     "pose until the latency recovers.",
     "Wait until latency returns to the allowed range, then engage again. If this keeps "
     "happening, check the network path or raise the latency limit."},
    {"disconnected", TeleopIssueCode::NETWORK_DISCONNECTED, Kind::NONE, 1,
     TeleopIssueLevel::ERROR, "Peer not connected",
     "The connection to the other side is not established. Teleoperation cannot run until both "
     "sides are online.",
     "The connection to the other side is not established. Teleoperation cannot run until both "
     "sides are online.",
     "The connection to the other side is not established. Teleoperation cannot run until both "
     "sides are online.",
     "Check the network, leader/follower serial numbers and roles, and that the remote teleop "
     "instance is running. Start the follower first, then the leader."},
    {"clock mismatch", TeleopIssueCode::CLOCK_MISMATCH, Kind::NONE, 0, TeleopIssueLevel::ERROR,
     "Computer clocks are not synchronized",
     "Measured message delay is negative, which means the two computers' clocks disagree. "
     "Teleoperation was paused for safety. The follower holds its pose until the clocks agree.",
     "Measured message delay is negative, which means the two computers' clocks disagree. "
     "Teleoperation was paused for safety. The follower holds its pose until the clocks agree.",
     "Measured message delay is negative, which means the two computers' clocks disagree. "
     "Teleoperation was paused for safety. The follower holds its pose until the clocks agree.",
     "Synchronize system time on both machines (for example with chrony). Engage again after the "
     "measured latency is non-negative."},
    {"robot fault ignores joint", TeleopIssueCode::ROBOT_FAULT, Kind::NONE, 5,
     TeleopIssueLevel::ERROR, "Robot fault",
     "The leader robot reported a fault. Teleoperation has stopped.",
     "The follower robot reported a fault. Teleoperation has stopped.",
     "The robot reported a fault. Teleoperation has stopped.",
     "Check the teach pendant, clear the fault, then call Init and Start again."},
    {"not operational", TeleopIssueCode::ROBOT_NOT_OPERATIONAL, Kind::NONE, 0,
     TeleopIssueLevel::ERROR, "Robot not operational",
     "The leader robot is not operational (E-Stop, not enabled, or the link to the control box "
     "was lost).",
     "The follower robot is not operational (E-Stop, not enabled, or the link to the control box "
     "was lost).",
     "The robot is not operational (E-Stop, not enabled, or the link to the control box was "
     "lost).",
     "Release E-Stop if needed, restore the robot to operational, then call Init and Start "
     "again."},
    {"mode mismatch", TeleopIssueCode::CONTROL_MODE_MISMATCH, Kind::NONE, 0,
     TeleopIssueLevel::ERROR, "Control mode changed",
     "The leader robot left teleoperation control mode. The teleop loop has stopped.",
     "The follower robot left teleoperation control mode. The teleop loop has stopped.",
     "The robot left teleoperation control mode. The teleop loop has stopped.",
     "Call Stop, then Init and Start again."},
};

// Each of the 19 cases is filled once per side, 95 fills in all. The level and all three texts are
// compared exactly.
TEST(FillTeleopIssueText, EveryCodeKindAndSide) {
  // 7 is not one of the four named sides. Like NONE and NETWORK, it is expected to get the
  // no-robot description.
  const TeleopIssueSide sides[] = {TeleopIssueSide::LEADER, TeleopIssueSide::FOLLOWER,
                                   TeleopIssueSide::NONE, TeleopIssueSide::NETWORK,
                                   static_cast<TeleopIssueSide>(7)};
  for (const TextCase& c : kTextCases) {
    for (TeleopIssueSide side : sides) {
      // Gives a label such as "wrist A6, side 7", so a failing expectation shows which case and
      // side pair failed.
      SCOPED_TRACE(std::string(c.name) + ", side " + std::to_string(static_cast<int>(side)));
      // A default issue: level and texts are left unset, so the expected level can only come from
      // the fill.
      TeleopIssue issue;
      issue.code = c.code;
      issue.side = side;
      issue.joint_index = c.joint;
      FillTeleopIssueText(issue, c.kind);
      // Only LEADER and FOLLOWER pick a robot-specific description; any other side value expects
      // no_robot.
      const char* description = side == TeleopIssueSide::LEADER     ? c.leader
                                : side == TeleopIssueSide::FOLLOWER ? c.follower
                                                                    : c.no_robot;
      EXPECT_EQ(issue.level, c.level);
      EXPECT_EQ(issue.title, c.title);
      EXPECT_EQ(issue.description, description);
      EXPECT_EQ(issue.suggestion, c.suggestion);
    }
  }
}

// The sentences worked out by hand when the texts were written.
TEST(FillTeleopIssueText, WorkedSentences) {
  // Each case checks only the description, going through MakeTeleopIssue rather than
  // FillTeleopIssueText.
  const struct {
    TeleopIssueCode code;
    Kind kind;
    TeleopIssueSide side;
    int joint;
    const char* description;
  } cases[] = {
      {TeleopIssueCode::JOINT_LIMIT, Kind::NONE, TeleopIssueSide::LEADER, 3,
       "The leader robot joint A3 is near its motion limit, so some directions are blocked."},
      {TeleopIssueCode::JOINT_LIMIT, Kind::NONE, TeleopIssueSide::NONE, 0,
       "A robot is near its motion limit, so some directions are blocked."},
      {TeleopIssueCode::SINGULARITY, Kind::WRIST, TeleopIssueSide::FOLLOWER, 6,
       "The follower robot wrist is near a singularity around joint A6, so rotation in some "
       "directions is limited."},
      {TeleopIssueCode::SINGULARITY, Kind::WRIST, TeleopIssueSide::NETWORK, 0,
       "The wrist is near a singularity, so rotation in some directions is limited."},
      {TeleopIssueCode::HIGH_JOINT_VELOCITY, Kind::NONE, TeleopIssueSide::FOLLOWER, 0,
       "The follower robot was moving close to the safety speed limit."},
      {TeleopIssueCode::ROBOT_FAULT, Kind::NONE, TeleopIssueSide::NONE, 0,
       "The robot reported a fault. Teleoperation has stopped."},
      {TeleopIssueCode::SINGULARITY, Kind::ELBOW, TeleopIssueSide::LEADER, 4,
       "The leader robot is almost fully stretched (elbow singularity). Motion in some directions "
       "is limited."},
      {TeleopIssueCode::CONTROL_MODE_MISMATCH, Kind::NONE, TeleopIssueSide::NETWORK, 0,
       "The robot left teleoperation control mode. The teleop loop has stopped."},
  };
  for (const auto& c : cases) {
    // The arguments are code, side, joint, value, threshold, active, motion_locked,
    // forced_disengage and kind, in the order the field test below confirms. Value and threshold
    // are 0.0 here because no expected text contains a number.
    const TeleopIssue issue = MakeTeleopIssue(c.code, c.side, c.joint, 0.0, 0.0, true, false,
                                              false, c.kind);
    // For CONTROL_MODE_MISMATCH on the NETWORK side, for instance, the generic "The robot" wording
    // is expected, the same as for NONE.
    EXPECT_EQ(issue.description, c.description);
  }
}

// Code 0 and codes outside the named set carry no text. Code 0 takes level INFO, and the unknown
// codes 10, 31 and -1 take WARNING.
TEST(FillTeleopIssueText, NoneAndUnknownCodesCarryNoText) {
  const struct {
    int code;
    TeleopIssueLevel level;
  } cases[] = {{0, TeleopIssueLevel::INFO},
               {10, TeleopIssueLevel::WARNING},
               {31, TeleopIssueLevel::WARNING},
               {-1, TeleopIssueLevel::WARNING}};
  // 4 codes by 4 sides by 3 joints by 4 kinds gives 192 fills, each starting from the same preset
  // state.
  for (const auto& c : cases) {
    for (int side = 0; side <= 3; ++side) {
      // Under a joint-limit code, joints 3 and 9 would add an "A<n>" phrase. Here they must add
      // nothing.
      for (int joint : {0, 3, 9}) {
        for (int kind = 0; kind <= 3; ++kind) {
          TeleopIssue issue;
          // Cast from int, so values with no matching enumerator can be built.
          issue.code = static_cast<TeleopIssueCode>(c.code);
          issue.side = static_cast<TeleopIssueSide>(side);
          issue.joint_index = joint;
          // Stale texts from an earlier fill are cleared.
          issue.title = issue.description = issue.suggestion = "stale";
          // None of the expected levels is ERROR, so presetting it makes any fill that leaves the
          // level alone fail.
          issue.level = TeleopIssueLevel::ERROR;
          FillTeleopIssueText(issue, static_cast<Kind>(kind));
          // The code is streamed into the message because this loop sets no SCOPED_TRACE.
          EXPECT_EQ(issue.level, c.level) << "code " << c.code;
          EXPECT_EQ(issue.title, "");
          EXPECT_EQ(issue.description, "");
          EXPECT_EQ(issue.suggestion, "");
        }
      }
    }
  }
}

TEST(MakeTeleopIssue, SetsEveryFieldAndFillLeavesOthersAlone) {
  // Value -2.79 and threshold -2.96 go into value and threshold in that order. true, true and
  // false become active, motion_locked and forced_disengage.
  const TeleopIssue issue = MakeTeleopIssue(TeleopIssueCode::JOINT_LIMIT,
                                            TeleopIssueSide::FOLLOWER, 2, -2.79, -2.96, true,
                                            true, false, Kind::WRIST);
  EXPECT_EQ(issue.code, TeleopIssueCode::JOINT_LIMIT);
  // No level was passed; WARNING comes from JOINT_LIMIT.
  EXPECT_EQ(issue.level, TeleopIssueLevel::WARNING);
  EXPECT_EQ(issue.side, TeleopIssueSide::FOLLOWER);
  EXPECT_EQ(issue.joint_index, 2);
  EXPECT_TRUE(issue.active);
  EXPECT_TRUE(issue.motion_locked);
  EXPECT_FALSE(issue.forced_disengage);
  EXPECT_EQ(issue.value, -2.79);
  EXPECT_EQ(issue.threshold, -2.96);
  // Kind WRIST was passed, yet the joint-limit text with "A2" is expected, so the kind does not
  // change this code's description.
  EXPECT_EQ(issue.description,
            "The follower robot joint A2 is near its motion limit, so some directions are "
            "blocked.");

  // A hand-built issue with every non-text field set, to show that a fill changes only the level
  // and the texts.
  TeleopIssue other;
  other.code = TeleopIssueCode::ROBOT_FAULT;
  other.side = TeleopIssueSide::LEADER;
  other.joint_index = 4;
  other.active = true;
  other.forced_disengage = true;
  other.value = 1.5;
  other.threshold = 2.5;
  FillTeleopIssueText(other, Kind::NONE);
  EXPECT_EQ(other.code, TeleopIssueCode::ROBOT_FAULT);
  EXPECT_EQ(other.side, TeleopIssueSide::LEADER);
  EXPECT_EQ(other.joint_index, 4);
  // motion_locked was never set and is expected to stay false.
  EXPECT_TRUE(other.active && other.forced_disengage && !other.motion_locked);
  EXPECT_EQ(other.value, 1.5);
  EXPECT_EQ(other.threshold, 2.5);
  // The fill writes ERROR from ROBOT_FAULT, just as it writes the LEADER texts.
  EXPECT_EQ(other.level, TeleopIssueLevel::ERROR);
}

}  // namespace
}  // namespace tavrel::qov_client
