/*
 * Builds the operator-facing level and English texts of a teleoperation issue from its code, side
 * and joint. FillTeleopIssueText first derives a robot phrase and a joint phrase, then empties the
 * three texts and picks them by code. For SINGULARITY the caller's kind picks them. Subject and
 * Joined drop a phrase cleanly when it is empty, so every sentence still reads well without a side
 * or joint. MakeTeleopIssue copies its arguments into a fresh issue and hands it to the same
 * filler.
 */
#include "teleop/issue_text.h"

#include <string>

namespace tavrel {
namespace qov_client {

namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;

// "The leader robot" / "The follower robot", or the fallback when the issue
// names no robot.
std::string Subject(const std::string& robot, const char* fallback) {
  // E.g. "leader robot" gives "The leader robot". An empty robot gives the fallback as written,
  // such as "A robot".
  return robot.empty() ? std::string(fallback) : "The " + robot;
}

// " " + phrase, or nothing when the phrase is empty.
std::string Joined(const char* separator, const std::string& phrase) {
  // E.g. Joined(" around ", "joint A5") gives " around joint A5". An empty phrase gives "".
  return phrase.empty() ? std::string() : separator + phrase;
}

// Shared by JOINT_LIMIT and the ELBOW singularity.
constexpr const char* kBackToCenter =
    "Gently move the arm back toward the center of the workspace, then continue.";

}  // namespace

void FillTeleopIssueText(qov::TeleopIssue& issue, TeleopSingularityKind kind) {
  std::string robot;
  // Any side other than LEADER or FOLLOWER leaves robot empty, so each text uses its fallback
  // subject.
  if (issue.side == TeleopIssueSide::LEADER) {
    robot = "leader robot";
  } else if (issue.side == TeleopIssueSide::FOLLOWER) {
    robot = "follower robot";
  }
  // Joints are numbered from 1: joint_index 3 gives "joint A3". Zero or a negative index gives no
  // joint phrase.
  const std::string joint =
      issue.joint_index > 0 ? "joint A" + std::to_string(issue.joint_index) : std::string();

  // The texts are emptied before any branch, so a refilled issue never keeps text from its
  // previous code, even for NONE or an unknown code.
  issue.title.clear();
  issue.description.clear();
  issue.suggestion.clear();
  // NONE is forced to INFO and keeps empty texts, without asking GetTeleopIssueLevel.
  if (issue.code == TeleopIssueCode::NONE) {
    issue.level = qov::TeleopIssueLevel::INFO;
    return;
  }
  // The level comes from the code alone. Side, joint and kind play no part in it.
  issue.level = qov::GetTeleopIssueLevel(issue.code);

  switch (issue.code) {
    case TeleopIssueCode::JOINT_LIMIT:
      issue.title = "Joint near motion limit";
      // E.g. LEADER with joint 3 gives "The leader robot joint A3 is near its motion limit, …". No
      // side and no joint gives "A robot is near …".
      issue.description = Subject(robot, "A robot") + Joined(" ", joint) +
                          " is near its motion limit, so some directions are blocked.";
      issue.suggestion = kBackToCenter;
      break;
    case TeleopIssueCode::SINGULARITY:
      switch (kind) {
        case TeleopSingularityKind::ELBOW:
          issue.title = "Arm almost fully stretched";
          issue.description = Subject(robot, "The arm") +
                              " is almost fully stretched (elbow singularity). Motion in some "
                              "directions is limited.";
          issue.suggestion = kBackToCenter;
          break;
        case TeleopSingularityKind::WRIST:
          issue.title = "Wrist in a difficult orientation";
          // Built without Subject so that "wrist" follows the robot: "The follower robot wrist is
          // near a singularity around joint A5, …".
          issue.description = (robot.empty() ? std::string("The wrist") : "The " + robot + " wrist") +
                              " is near a singularity" + Joined(" around ", joint) +
                              ", so rotation in some directions is limited.";
          issue.suggestion =
              "Rotate the wrist away from the aligned pose, or disengage, reorient the leader, "
              "then engage again.";
          break;
        case TeleopSingularityKind::A2_A3:
          issue.title = "Arm in a kinematic singularity";
          issue.description = Subject(robot, "The arm") +
                              " is in a folded or aligned posture (A2-A3 singularity). Some "
                              "Cartesian directions are locked.";
          issue.suggestion =
              "Move the arm toward a more natural posture. Avoid a fully folded or straight-line "
              "elbow.";
          break;
        // Covers a NONE kind and any kind not listed, for a SINGULARITY code.
        default:
          issue.title = "Arm near a singularity";
          issue.description = Subject(robot, "The arm") +
                              " is near a kinematic singularity, so some directions are limited.";
          issue.suggestion =
              "Move the arm toward a more natural posture in the center of the workspace.";
          break;
      }
      break;
    case TeleopIssueCode::HIGH_JOINT_VELOCITY:
      issue.title = "Arm moved too quickly";
      issue.description = Subject(robot, "The arm") + Joined(" ", joint) +
                          " was moving close to the safety speed limit.";
      issue.suggestion = "Slow down. Resume only after the motion feels smooth again.";
      break;
    case TeleopIssueCode::HIGH_LATENCY:
      // This and the next two network or clock issues use fixed texts. Side and joint do not
      // appear in them.
      issue.title = "Network delay too high";
      issue.description =
          "Message delay is too high, so teleoperation was paused for safety. The follower holds "
          "its pose until the latency recovers.";
      issue.suggestion =
          "Wait until latency returns to the allowed range, then engage again. If this keeps "
          "happening, check the network path or raise the latency limit.";
      break;
    case TeleopIssueCode::NETWORK_DISCONNECTED:
      issue.title = "Peer not connected";
      issue.description =
          "The connection to the other side is not established. Teleoperation cannot run until "
          "both sides are online.";
      issue.suggestion =
          "Check the network, leader/follower serial numbers and roles, and that the remote "
          "teleop instance is running. Start the follower first, then the leader.";
      break;
    case TeleopIssueCode::CLOCK_MISMATCH:
      issue.title = "Computer clocks are not synchronized";
      issue.description =
          "Measured message delay is negative, which means the two computers' clocks disagree. "
          "Teleoperation was paused for safety. The follower holds its pose until the clocks "
          "agree.";
      issue.suggestion =
          "Synchronize system time on both machines (for example with chrony). Engage again "
          "after the measured latency is non-negative.";
      break;
    case TeleopIssueCode::ROBOT_FAULT:
      issue.title = "Robot fault";
      // With no side: "The robot reported a fault. Teleoperation has stopped."
      issue.description =
          Subject(robot, "The robot") + " reported a fault. Teleoperation has stopped.";
      issue.suggestion = "Check the teach pendant, clear the fault, then call Init and Start again.";
      break;
    case TeleopIssueCode::ROBOT_NOT_OPERATIONAL:
      issue.title = "Robot not operational";
      issue.description = Subject(robot, "The robot") +
                          " is not operational (E-Stop, not enabled, or the link to the control "
                          "box was lost).";
      issue.suggestion =
          "Release E-Stop if needed, restore the robot to operational, then call Init and Start "
          "again.";
      break;
    case TeleopIssueCode::CONTROL_MODE_MISMATCH:
      issue.title = "Control mode changed";
      issue.description = Subject(robot, "The robot") +
                          " left teleoperation control mode. The teleop loop has stopped.";
      issue.suggestion = "Call Stop, then Init and Start again.";
      break;
    default:
      // Codes this release does not know (past the last one, or negative):
      // a warning with no text, so a newer peer's code is still shown.
      break;
  }
}

// Every field is set before filling, because the texts are derived from code, side and
// joint_index. Value, threshold and the flags are copied but do not shape the texts.
qov::TeleopIssue MakeTeleopIssue(qov::TeleopIssueCode code, qov::TeleopIssueSide side,
                                 int joint_index, double value, double threshold, bool active,
                                 bool motion_locked, bool forced_disengage,
                                 TeleopSingularityKind kind) {
  qov::TeleopIssue issue;
  issue.code = code;
  issue.side = side;
  issue.joint_index = joint_index;
  issue.active = active;
  issue.motion_locked = motion_locked;
  issue.forced_disengage = forced_disengage;
  issue.value = value;
  issue.threshold = threshold;
  FillTeleopIssueText(issue, kind);
  return issue;
}

}  // namespace qov_client
}  // namespace tavrel
