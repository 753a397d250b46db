// Issue recorder of a control client: what the 1 ms task records and what a
// status snapshot lists, in which order, and which issue it shows first.
#include "teleop/status_recorder.h"

#include "teleop/issue_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssue;
using qov::TeleopIssueCode;
using qov::TeleopIssueLevel;
using qov::TeleopIssueSide;
using qov::TeleopStatus;
using Code = TeleopIssueCode;
using Side = TeleopIssueSide;
using Kind = TeleopSingularityKind;

// Identity of a listed issue without its numbers, so list comparisons check only which issues
// appear and in what order.
struct Key {
  Code code;
  Side side;
  int joint;
  bool operator==(const Key& o) const {
    return code == o.code && side == o.side && joint == o.joint;
  }
};

// Lets gtest print a failing Key. The code and side names come from string tables indexed by the
// enum value.
std::ostream& operator<<(std::ostream& os, const Key& k) {
  return os << qov::TeleopIssueCodeStr[static_cast<int>(k.code)] << "/"
            << qov::TeleopIssueSideStr[static_cast<int>(k.side)] << "/A" << k.joint;
}

// Keeps the snapshot's list order, which several tests assert.
std::vector<Key> Keys(const TeleopStatus& s) {
  std::vector<Key> keys;
  for (const TeleopIssue& i : s.issues) keys.push_back({i.code, i.side, i.joint_index});
  return keys;
}

class StatusRecorderTest : public ::testing::Test {
 protected:
  // A started, engaged pair with healthy robots, issues reported on `side`.
  TeleopStatus Build(Side side = Side::LEADER, bool fault = false, bool not_operational = false,
                     bool mode_mismatch = false) const {
    // Every issue test uses an initialized, started, engaged and not stopped pair, so any change
    // to engaged or to the list comes from the recorder.
    return rec.Build(true, true, true, false, fault, not_operational, mode_mismatch, side);
  }
  // One whole control cycle with the given raises.
  void Cycle(const std::function<void()>& raises = [] {}) {
    rec.BeginKinematicCycle();
    raises();
    rec.EndKinematicCycle();
  }

  TeleopStatusRecorder rec;
};

// Even with the stopped flag set, an empty record lists nothing and its primary is a blank INFO
// with code NONE.
TEST_F(StatusRecorderTest, FreshRecorderReportsNothing) {
  const TeleopStatus s = rec.Build(false, false, false, true, false, false, false, Side::LEADER);
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.primary.code, Code::NONE);
  EXPECT_EQ(s.primary.level, TeleopIssueLevel::INFO);
  EXPECT_TRUE(s.primary.title.empty());
  EXPECT_TRUE(s.stopped);
  EXPECT_FALSE(s.initialized || s.started || s.engaged || s.fault || s.motion_restricted);
}

TEST_F(StatusRecorderTest, StateFlagsComeFromTheCaller) {
  const TeleopStatus s = rec.Build(true, false, true, true, true, false, false, Side::FOLLOWER);
  EXPECT_TRUE(s.initialized);
  EXPECT_FALSE(s.started);
  EXPECT_TRUE(s.engaged);
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.fault);
}

TEST_F(StatusRecorderTest, JointLimitListsJointValueAndThreshold) {
  // Joint 3 with value 2.9 and limit 2.96, not motion locked. It should appear as one WARNING that
  // carries all three numbers.
  Cycle([&] { rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 3, 2.9, 2.96, false, Kind::NONE); });
  const TeleopStatus s = Build();
  ASSERT_EQ(s.issues.size(), 1u);
  const TeleopIssue& i = s.issues[0];
  EXPECT_EQ(Key({i.code, i.side, i.joint_index}), Key({Code::JOINT_LIMIT, Side::LEADER, 3}));
  EXPECT_EQ(i.value, 2.9);
  EXPECT_EQ(i.threshold, 2.96);
  EXPECT_TRUE(i.active);
  EXPECT_FALSE(i.forced_disengage);
  EXPECT_EQ(i.level, TeleopIssueLevel::WARNING);
  EXPECT_EQ(i.description,
            "The leader robot joint A3 is near its motion limit, so some directions are blocked.");
  // The primary of a single-issue snapshot is that issue, joint index included.
  EXPECT_EQ(s.primary.joint_index, 3);
}

// Near a lower limit the reported threshold is that lower limit, sign and all.
TEST_F(StatusRecorderTest, LowerJointLimitKeepsItsSign) {
  // The locked flag of the raise marks the issue as motion locked and also sets motion_restricted
  // on the snapshot.
  Cycle([&] { rec.Raise(Code::JOINT_LIMIT, Side::FOLLOWER, 2, -2.05, -2.09, true, Kind::NONE); });
  const TeleopStatus s = Build();
  ASSERT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.issues[0].side, Side::FOLLOWER);
  EXPECT_EQ(s.issues[0].value, -2.05);
  EXPECT_EQ(s.issues[0].threshold, -2.09);
  EXPECT_TRUE(s.issues[0].motion_locked);
  EXPECT_TRUE(s.motion_restricted);
}

TEST_F(StatusRecorderTest, JointLimitsAreListedByAscendingJoint) {
  Cycle([&] {
    // Joint 5 is raised before joint 2, but the list is sorted by joint, so 2 comes first.
    rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 5, 1.5, 1.6, false, Kind::NONE);
    rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 2, 0.2, 0.3, false, Kind::NONE);
  });
  const TeleopStatus s = Build();
  EXPECT_EQ(Keys(s), (std::vector<Key>{{Code::JOINT_LIMIT, Side::LEADER, 2},
                                       {Code::JOINT_LIMIT, Side::LEADER, 5}}));
  EXPECT_EQ(s.issues[0].value, 0.2);
  EXPECT_EQ(s.issues[1].value, 1.5);
}

TEST_F(StatusRecorderTest, JointsOutsideOneToSevenCarryNoJointBit) {
  const struct {
    int joint;
    int remembered_joint;
  } cases[] = {{0, 0}, {8, 8}, {-1, 0}};
  for (const auto& c : cases) {
    rec.Reset();
    Cycle([&] { rec.Raise(Code::JOINT_LIMIT, Side::LEADER, c.joint, 9.0, 9.5, false, Kind::NONE); });
    TeleopStatus s = Build();
    // One joint-less issue; values live only in per-joint slots, so none shown.
    ASSERT_EQ(Keys(s), (std::vector<Key>{{Code::JOINT_LIMIT, Side::LEADER, 0}})) << c.joint;
    // The value is kept only in the per-joint slots, so a joint with no slot shows 0.0 in the list
    // even though 9.0 was raised.
    EXPECT_EQ(s.issues[0].value, 0.0);
    // The first empty cycle still lists the issue from the last cycle's copy, and the second
    // removes it. After that only the remembered primary is left.
    Cycle();
    Cycle();
    s = Build();
    EXPECT_TRUE(s.issues.empty());
    EXPECT_EQ(s.primary.joint_index, c.remembered_joint) << c.joint;
    // The remembered primary keeps the raised value 9.0, which the list could not show.
    EXPECT_EQ(s.primary.value, 9.0);
  }
}

TEST_F(StatusRecorderTest, HigherSingularityKindWins) {
  const struct {
    const char* name;
    // For each case, the winning kind decides the joint shown: WRIST gives 6, ELBOW 4, A2_A3 3,
    // and NONE 0.
    std::vector<std::pair<Kind, double>> raises;  // kind and value, in order
    Kind kept;
    int joint;
    double value;
  } cases[] = {
      {"wrist beats a later elbow", {{Kind::WRIST, 0.01}, {Kind::ELBOW, 0.02}}, Kind::WRIST, 6, 0.01},
      {"a later wrist beats elbow", {{Kind::ELBOW, 0.02}, {Kind::WRIST, 0.03}}, Kind::WRIST, 6, 0.03},
      {"equal kind replaces values", {{Kind::ELBOW, 0.02}, {Kind::ELBOW, 0.05}}, Kind::ELBOW, 4, 0.05},
      {"A2-A3 beats wrist", {{Kind::WRIST, 0.01}, {Kind::A2_A3, 0.04}}, Kind::A2_A3, 3, 0.04},
      {"generic alone", {{Kind::NONE, 0.07}}, Kind::NONE, 0, 0.07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    Cycle([&] {
      for (const auto& [kind, value] : c.raises) {
        // The threshold is tied to the value (value * 10), so the check below proves that value
        // and threshold come from the same winning raise.
        rec.Raise(Code::SINGULARITY, Side::FOLLOWER, 0, value, value * 10, false, kind);
      }
    });
    const TeleopStatus s = Build();
    ASSERT_EQ(Keys(s), (std::vector<Key>{{Code::SINGULARITY, Side::FOLLOWER, c.joint}}));
    // In the first case the later ELBOW loses, so the earlier WRIST keeps its value 0.01. Equal
    // kinds take the later values instead.
    EXPECT_EQ(s.issues[0].value, c.value);
    EXPECT_EQ(s.issues[0].threshold, c.value * 10);
    TeleopIssue expected = s.issues[0];
    // The expected title is built with the kept kind, so a wrong kind shows up as a different
    // title.
    FillTeleopIssueText(expected, c.kept);
    EXPECT_EQ(s.issues[0].title, expected.title);
  }
}

// The worst kind of either of the last two cycles is shown.
TEST_F(StatusRecorderTest, SingularityKindSpansTheTwoCycles) {
  // WRIST is raised in a finished cycle and ELBOW in the still-open one. Build merges both cycles,
  // and WRIST wins with joint 6 and its title.
  Cycle([&] { rec.Raise(Code::SINGULARITY, Side::LEADER, 0, 0.1, 0.2, false, Kind::WRIST); });
  rec.BeginKinematicCycle();
  rec.Raise(Code::SINGULARITY, Side::LEADER, 0, 0.3, 0.2, false, Kind::ELBOW);
  const TeleopStatus s = Build();
  ASSERT_EQ(Keys(s), (std::vector<Key>{{Code::SINGULARITY, Side::LEADER, 6}}));
  EXPECT_EQ(s.issues[0].title, "Wrist in a difficult orientation");
}

TEST_F(StatusRecorderTest, NetworkAndNoneSidesLandInTheLeaderSlot) {
  for (Side side : {Side::NETWORK, Side::NONE, Side::LEADER}) {
    rec.Reset();
    // The velocity issue is listed under the leader with joint 0 whatever joint was raised, yet it
    // still shows its value and threshold.
    Cycle([&] { rec.Raise(Code::HIGH_JOINT_VELOCITY, side, 4, 2.1, 2.0, false, Kind::NONE); });
    const TeleopStatus s = Build();
    ASSERT_EQ(Keys(s), (std::vector<Key>{{Code::HIGH_JOINT_VELOCITY, Side::LEADER, 0}}));
    EXPECT_EQ(s.issues[0].value, 2.1);
    EXPECT_EQ(s.issues[0].threshold, 2.0);
    // The remembered issue keeps the side as raised.
    Cycle();
    Cycle();
    // Only the list puts NETWORK and NONE raises in the leader slot. The remembered primary keeps
    // the side passed to Raise.
    EXPECT_EQ(Build().primary.side, side);
  }
}

// A condition stays listed one extra cycle, then is shown only as the
// remembered, inactive primary.
TEST_F(StatusRecorderTest, IssueStaysActiveOneExtraCycle) {
  rec.BeginKinematicCycle();
  rec.Raise(Code::HIGH_JOINT_VELOCITY, Side::FOLLOWER, 5, 3.0, 2.5, false, Kind::NONE);
  // A raise is visible as soon as it is made, before its cycle ends.
  EXPECT_EQ(Build().issues.size(), 1u) << "seen before the cycle ends";
  rec.EndKinematicCycle();
  EXPECT_EQ(Build().issues.size(), 1u);

  rec.BeginKinematicCycle();  // the check no longer fires
  // A new cycle without the raise still lists the issue from the last cycle's copy, which gives
  // the one extra cycle.
  EXPECT_EQ(Build().issues.size(), 1u) << "still in the last cycle's copy";
  rec.EndKinematicCycle();

  // After the second cycle ends the list is empty, and the primary is the remembered issue:
  // inactive, not forced, and with value and joint as raised.
  const TeleopStatus s = Build();
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.primary.code, Code::HIGH_JOINT_VELOCITY);
  EXPECT_EQ(s.primary.side, Side::FOLLOWER);
  EXPECT_EQ(s.primary.joint_index, 5);
  EXPECT_FALSE(s.primary.active);
  EXPECT_FALSE(s.primary.forced_disengage);
  EXPECT_EQ(s.primary.value, 3.0);
  EXPECT_EQ(s.primary.title, "Arm moved too quickly");
}

TEST_F(StatusRecorderTest, MotionRestrictionFollowsTheLastTwoCycles) {
  // A motion lock with no issue restricts motion but lists nothing.
  Cycle([&] { rec.MarkMotionLocked(); });
  EXPECT_TRUE(Build().motion_restricted);
  EXPECT_TRUE(Build().issues.empty());
  rec.BeginKinematicCycle();
  // The lock stays set while the next cycle is open, because the last cycle still holds it. It
  // clears only when that cycle ends without a new mark.
  EXPECT_TRUE(Build().motion_restricted);
  rec.EndKinematicCycle();
  EXPECT_FALSE(Build().motion_restricted);

  // Motion locked by one raise marks every slot issue of the snapshot.
  Cycle([&] {
    rec.Raise(Code::HIGH_JOINT_VELOCITY, Side::LEADER, 1, 1, 1, false, Kind::NONE);
    // The locked flag comes only from the follower's joint-limit raise, yet the leader's velocity
    // issue is also marked as locked.
    rec.Raise(Code::JOINT_LIMIT, Side::FOLLOWER, 1, 1, 1, true, Kind::NONE);
  });
  for (const TeleopIssue& i : Build().issues) EXPECT_TRUE(i.motion_locked);
}

TEST_F(StatusRecorderTest, StickyIssueIsListedOnceUntilReset) {
  rec.RaiseSticky(Code::ROBOT_NOT_OPERATIONAL, Side::FOLLOWER, 0, 0.0, 0.0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    Cycle();
    // The not_operational flag and the sticky raise name the same issue, and it is listed once.
    // The sticky issue survives every cycle and always forces disengagement.
    const TeleopStatus s = Build(Side::FOLLOWER, false, /*not_operational=*/true);
    ASSERT_EQ(Keys(s), (std::vector<Key>{{Code::ROBOT_NOT_OPERATIONAL, Side::FOLLOWER, 0}}));
    EXPECT_TRUE(s.issues[0].forced_disengage);
    EXPECT_EQ(s.primary.code, Code::ROBOT_NOT_OPERATIONAL);
  }
  // Only Reset clears a sticky issue.
  rec.Reset();
  EXPECT_TRUE(Build(Side::FOLLOWER).issues.empty());
  EXPECT_EQ(Build(Side::FOLLOWER).primary.code, Code::NONE);
}

TEST_F(StatusRecorderTest, StickyIssuesUseTheBuildSide) {
  rec.RaiseSticky(Code::CONTROL_MODE_MISMATCH, Side::LEADER, 0, 0.0, 0.0);
  // The sticky issue was raised on the leader but is listed under the side given to Build.
  const TeleopStatus s = Build(Side::FOLLOWER);
  EXPECT_EQ(Keys(s), (std::vector<Key>{{Code::CONTROL_MODE_MISMATCH, Side::FOLLOWER, 0}}));
  // A sticky NONE sets a bit that names no issue.
  rec.Reset();
  // Code NONE sets bit 0x1, which names no issue, so neither the list nor the primary shows
  // anything.
  rec.RaiseSticky(Code::NONE, Side::LEADER, 0, 0.0, 0.0);
  EXPECT_TRUE(Build().issues.empty());
  EXPECT_EQ(Build().primary.code, Code::NONE);
}

TEST_F(StatusRecorderTest, RaiseOfNoneChangesNothing) {
  Cycle([&] {
    rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 2, 1.0, 1.1, false, Kind::NONE);
    // This raise has code NONE and is ignored entirely. Its locked flag does not restrict motion,
    // and it does not replace the remembered issue.
    rec.Raise(Code::NONE, Side::FOLLOWER, 6, 5.0, 6.0, true, Kind::WRIST);
  });
  TeleopStatus s = Build();
  EXPECT_EQ(Keys(s), (std::vector<Key>{{Code::JOINT_LIMIT, Side::LEADER, 2}}));
  EXPECT_FALSE(s.motion_restricted);
  Cycle();
  Cycle();
  s = Build();
  EXPECT_EQ(s.primary.code, Code::JOINT_LIMIT);
  EXPECT_EQ(s.primary.side, Side::LEADER);
  EXPECT_EQ(s.primary.joint_index, 2);
  EXPECT_EQ(s.primary.value, 1.0);
}

TEST_F(StatusRecorderTest, RemembersTheLastJointAcrossJointlessRaises) {
  Cycle([&] {
    rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 5, 1.0, 1.1, false, Kind::NONE);
    // The joint-less singularity becomes the remembered issue (code, side, values, lock), but the
    // joint stays 5 from the earlier raise.
    rec.Raise(Code::SINGULARITY, Side::FOLLOWER, 0, 0.5, 0.6, true, Kind::NONE);
  });
  Cycle();
  Cycle();
  const TeleopStatus s = Build();
  ASSERT_TRUE(s.issues.empty());
  EXPECT_EQ(s.primary.code, Code::SINGULARITY);
  EXPECT_EQ(s.primary.side, Side::FOLLOWER);
  EXPECT_EQ(s.primary.joint_index, 5);
  EXPECT_TRUE(s.primary.motion_locked);
  EXPECT_EQ(s.primary.value, 0.5);
  EXPECT_EQ(s.primary.threshold, 0.6);
  EXPECT_FALSE(s.primary.active);
}

TEST_F(StatusRecorderTest, NetworkIssueForcesDisengagement) {
  rec.SetNetworkIssue(Code::HIGH_LATENCY, 180.5, 100.0);
  // The caller passes engaged = true, but an active network issue forces engaged off and supplies
  // the latency figures.
  TeleopStatus s = Build(Side::FOLLOWER);
  EXPECT_FALSE(s.engaged);
  EXPECT_EQ(s.latency_ms, 180.5);
  EXPECT_EQ(s.latency_threshold_ms, 100.0);
  ASSERT_EQ(Keys(s), (std::vector<Key>{{Code::HIGH_LATENCY, Side::NETWORK, 0}}));
  EXPECT_TRUE(s.issues[0].forced_disengage);
  EXPECT_EQ(s.issues[0].value, 180.5);
  EXPECT_EQ(s.issues[0].threshold, 100.0);
  EXPECT_EQ(s.primary.code, Code::HIGH_LATENCY);

  // A later condition replaces the earlier one.
  rec.SetNetworkIssue(Code::CLOCK_MISMATCH, -12.0, 100.0);
  s = Build();
  EXPECT_EQ(Keys(s), (std::vector<Key>{{Code::CLOCK_MISMATCH, Side::NETWORK, 0}}));

  // Healthy again: engaged, nothing listed, the event remembered as forced.
  rec.SetNetworkHealthy(35.0, 100.0);
  s = Build();
  EXPECT_TRUE(s.engaged);
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.latency_ms, 35.0);
  EXPECT_EQ(s.primary.code, Code::CLOCK_MISMATCH);
  EXPECT_EQ(s.primary.side, Side::NETWORK);
  EXPECT_FALSE(s.primary.active);
  EXPECT_TRUE(s.primary.forced_disengage);
  EXPECT_EQ(s.primary.value, -12.0);
}

TEST_F(StatusRecorderTest, NetworkIssueKeepsTheRememberedJoint) {
  Cycle([&] { rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 4, 1.0, 1.1, false, Kind::NONE); });
  Cycle();
  Cycle();
  // Network events carry no joint, so the remembered joint 4 from the joint-limit raise stays.
  rec.SetNetworkIssue(Code::NETWORK_DISCONNECTED, 1.8e12, 100.0);
  rec.SetNetworkHealthy(10.0, 100.0);
  EXPECT_EQ(Build().primary.joint_index, 4);
}

TEST_F(StatusRecorderTest, PeerIssuesMergeIntoThePeerSlot) {
  rec.BeginKinematicCycle();
  rec.Raise(Code::SINGULARITY, Side::LEADER, 0, 0.1, 0.2, false, Kind::ELBOW);
  // Follower peer bits 0x02 | 0x08 are joint limit and velocity, and joint mask 0x40 is joint 7.
  // The leader's own ELBOW singularity sets bit 0x04.
  rec.MergePeerIssues(Side::FOLLOWER, 0x02 | 0x08, 0x40);
  EXPECT_EQ(rec.SideIssueBits(Side::LEADER), 0x04u);
  EXPECT_EQ(rec.SideIssueBits(Side::FOLLOWER), 0x0Au);
  EXPECT_EQ(rec.SideJointMask(Side::FOLLOWER), 0x40);
  rec.EndKinematicCycle();
  rec.BeginKinematicCycle();
  // Last cycle OR current cycle, as sent to the peer.
  rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 1, 0.1, 0.2, false, Kind::NONE);
  // The leader bits are the last cycle's 0x04 ORed with this cycle's joint-limit bit 0x02. Mask
  // 0x01 is joint A1.
  EXPECT_EQ(rec.SideIssueBits(Side::LEADER), 0x06u);
  EXPECT_EQ(rec.SideJointMask(Side::LEADER), 0x01);
  // No merge has been made this cycle, so the follower mask 0x40 comes from the last cycle.
  EXPECT_EQ(rec.SideJointMask(Side::FOLLOWER), 0x40);

  const TeleopStatus s = Build();
  // The leader comes before the follower. Within each side, joint limits come by joint, then
  // singularity (ELBOW gives joint 4), then velocity.
  EXPECT_EQ(Keys(s), (std::vector<Key>{{Code::JOINT_LIMIT, Side::LEADER, 1},
                                       {Code::SINGULARITY, Side::LEADER, 4},
                                       {Code::JOINT_LIMIT, Side::FOLLOWER, 7},
                                       {Code::HIGH_JOINT_VELOCITY, Side::FOLLOWER, 0}}));
}

// Bits of NONE and of codes past the last one name no issue; a joint bit
// past A7 alone leaves one joint-less joint-limit issue.
TEST_F(StatusRecorderTest, UnknownBitsNameNoIssue) {
  // Bit 0x1 is NONE, and bits 10 and 31 lie past the last code, so none of them is listed.
  Cycle([&] { rec.MergePeerIssues(Side::LEADER, 0x1u | (1u << 10) | (1u << 31), 0); });
  EXPECT_TRUE(Build().issues.empty());
  // Joint bit 0x80 lies past A7, so the joint-limit bit gives one joint-less issue.
  Cycle([&] { rec.MergePeerIssues(Side::LEADER, 0x02, 0x80); });
  EXPECT_EQ(Keys(Build()), (std::vector<Key>{{Code::JOINT_LIMIT, Side::LEADER, 0}}));
  // A raise with a code past the last one is remembered with no text.
  rec.Reset();
  Cycle([&] { rec.Raise(static_cast<Code>(12), Side::LEADER, 0, 0, 0, false, Kind::NONE); });
  Cycle([&] { rec.Raise(static_cast<Code>(40), Side::LEADER, 0, 0, 0, false, Kind::NONE); });
  // Codes 12 and 40 are never listed. The later one, 40, is kept as the primary at WARNING level
  // with no title.
  const TeleopStatus s = Build();
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(static_cast<int>(s.primary.code), 40);
  EXPECT_EQ(s.primary.level, TeleopIssueLevel::WARNING);
  EXPECT_TRUE(s.primary.title.empty());
}

TEST_F(StatusRecorderTest, ListOrderOfAFullSnapshot) {
  rec.SetNetworkIssue(Code::HIGH_LATENCY, 150.0, 100.0);
  rec.RaiseSticky(Code::ROBOT_NOT_OPERATIONAL, Side::LEADER, 0, 0, 0);
  rec.RaiseSticky(Code::ROBOT_FAULT, Side::LEADER, 0, 0, 0);
  Cycle([&] {
    rec.Raise(Code::HIGH_JOINT_VELOCITY, Side::FOLLOWER, 2, 3.1, 3.0, false, Kind::NONE);
    rec.Raise(Code::JOINT_LIMIT, Side::FOLLOWER, 6, 2.0, 2.1, false, Kind::NONE);
    rec.Raise(Code::SINGULARITY, Side::FOLLOWER, 0, 0.1, 0.2, false, Kind::A2_A3);
    rec.Raise(Code::HIGH_JOINT_VELOCITY, Side::LEADER, 1, 2.1, 2.0, false, Kind::NONE);
    rec.Raise(Code::SINGULARITY, Side::LEADER, 0, 0.1, 0.2, false, Kind::WRIST);
    rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 7, 2.0, 2.1, false, Kind::NONE);
    rec.Raise(Code::JOINT_LIMIT, Side::LEADER, 1, 2.0, 2.1, false, Kind::NONE);
  });
  // fault, not_operational and mode_mismatch are also passed as flags. ROBOT_FAULT and
  // ROBOT_NOT_OPERATIONAL, which are raised sticky too, are each listed only once.
  const TeleopStatus s = Build(Side::LEADER, true, true, true);
  // List order: leader slot, follower slot, network, then the robot-state issues. Within a slot
  // the order is joint limits by joint, singularity, then velocity.
  EXPECT_EQ(Keys(s), (std::vector<Key>{
                         {Code::JOINT_LIMIT, Side::LEADER, 1},
                         {Code::JOINT_LIMIT, Side::LEADER, 7},
                         {Code::SINGULARITY, Side::LEADER, 6},
                         {Code::HIGH_JOINT_VELOCITY, Side::LEADER, 0},
                         {Code::JOINT_LIMIT, Side::FOLLOWER, 6},
                         {Code::SINGULARITY, Side::FOLLOWER, 3},
                         {Code::HIGH_JOINT_VELOCITY, Side::FOLLOWER, 0},
                         {Code::HIGH_LATENCY, Side::NETWORK, 0},
                         {Code::ROBOT_FAULT, Side::LEADER, 0},
                         {Code::ROBOT_NOT_OPERATIONAL, Side::LEADER, 0},
                         {Code::CONTROL_MODE_MISMATCH, Side::LEADER, 0},
                     }));
  for (const TeleopIssue& i : s.issues) EXPECT_TRUE(i.active);
  // The first ERROR with a forced disengagement.
  EXPECT_EQ(s.primary.code, Code::HIGH_LATENCY);
}

TEST_F(StatusRecorderTest, PrimaryIsTheMostUrgentIssue) {
  const struct {
    const char* name;
    std::function<void(TeleopStatusRecorder&)> setup;
    bool fault;
    Key primary;
  } cases[] = {
      {"an ERROR beats an earlier WARNING",
       [](TeleopStatusRecorder& r) {
         r.Raise(Code::HIGH_JOINT_VELOCITY, Side::LEADER, 0, 1, 1, false, Kind::NONE);
       },
       true, {Code::ROBOT_FAULT, Side::LEADER, 0}},
      {"a later forced ERROR beats an unforced ERROR",
       [](TeleopStatusRecorder& r) {
         // HIGH_LATENCY through Raise is an unforced ERROR. The sticky CONTROL_MODE_MISMATCH is a
         // forced one and wins even though it comes later.
         r.Raise(Code::HIGH_LATENCY, Side::LEADER, 0, 1, 1, false, Kind::NONE);
         r.RaiseSticky(Code::CONTROL_MODE_MISMATCH, Side::LEADER, 0, 0, 0);
       },
       false, {Code::CONTROL_MODE_MISMATCH, Side::LEADER, 0}},
      {"the first of two unforced ERRORs",
       [](TeleopStatusRecorder& r) {
         r.Raise(Code::CLOCK_MISMATCH, Side::FOLLOWER, 0, 1, 1, false, Kind::NONE);
         // CLOCK_MISMATCH is raised first, but HIGH_LATENCY comes first in the list. "First" means
         // first in list order, not first raised.
         r.Raise(Code::HIGH_LATENCY, Side::FOLLOWER, 0, 1, 1, false, Kind::NONE);
       },
       false, {Code::HIGH_LATENCY, Side::FOLLOWER, 0}},
      {"the first of two forced ERRORs",
       [](TeleopStatusRecorder& r) {
         r.SetNetworkIssue(Code::NETWORK_DISCONNECTED, 1e12, 100);
         r.RaiseSticky(Code::ROBOT_FAULT, Side::LEADER, 0, 0, 0);
       },
       false, {Code::NETWORK_DISCONNECTED, Side::NETWORK, 0}},
      {"the first of two WARNINGs",
       [](TeleopStatusRecorder& r) {
         r.Raise(Code::SINGULARITY, Side::FOLLOWER, 0, 1, 1, false, Kind::ELBOW);
         // The follower singularity is raised first, but the leader's joint limit comes first in
         // the list and becomes the primary.
         r.Raise(Code::JOINT_LIMIT, Side::LEADER, 2, 1, 1, false, Kind::NONE);
       },
       false, {Code::JOINT_LIMIT, Side::LEADER, 2}},
      {"a forced WARNING beats an earlier unforced one",
       [](TeleopStatusRecorder& r) {
         r.Raise(Code::SINGULARITY, Side::LEADER, 0, 1, 1, false, Kind::ELBOW);
         r.RaiseSticky(Code::HIGH_JOINT_VELOCITY, Side::FOLLOWER, 0, 0, 0);
       },
       false, {Code::HIGH_JOINT_VELOCITY, Side::FOLLOWER, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    rec.BeginKinematicCycle();
    c.setup(rec);
    rec.EndKinematicCycle();
    // The build side is the case's expected side, because sticky issues take it. NETWORK is not a
    // build side, so LEADER stands in for it.
    const TeleopStatus s = rec.Build(true, true, true, false, c.fault, false, false,
                                     c.primary.side == Side::NETWORK ? Side::LEADER
                                                                     : c.primary.side);
    EXPECT_EQ(Key({s.primary.code, s.primary.side, s.primary.joint_index}), c.primary);
    EXPECT_TRUE(s.primary.active);
  }
}

TEST_F(StatusRecorderTest, ResetClearsEverything) {
  rec.SetNetworkIssue(Code::HIGH_LATENCY, 150.0, 100.0);
  rec.RaiseSticky(Code::ROBOT_FAULT, Side::LEADER, 0, 0, 0);
  Cycle([&] {
    rec.Raise(Code::JOINT_LIMIT, Side::FOLLOWER, 3, 1, 1, true, Kind::NONE);
    rec.Raise(Code::SINGULARITY, Side::FOLLOWER, 0, 1, 1, true, Kind::WRIST);
  });
  rec.BeginKinematicCycle();
  rec.MarkMotionLocked();
  // Reset comes while a cycle is open with a motion lock, and after a network issue, a sticky
  // issue and slot issues were raised. Everything must be gone.
  rec.Reset();
  const TeleopStatus s = Build();
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.primary.code, Code::NONE);
  EXPECT_TRUE(s.engaged);
  EXPECT_FALSE(s.motion_restricted);
  EXPECT_EQ(s.latency_ms, 0.0);
  EXPECT_EQ(s.latency_threshold_ms, 0.0);
  EXPECT_EQ(rec.SideIssueBits(Side::FOLLOWER), 0u);
  EXPECT_EQ(rec.SideJointMask(Side::FOLLOWER), 0u);
  // Per-joint values are gone too: a joint bit alone shows zeros.
  Cycle([&] { rec.MergePeerIssues(Side::FOLLOWER, 0x02, 0x04); });
  ASSERT_EQ(Build().issues.size(), 1u);
  EXPECT_EQ(Build().issues[0].value, 0.0);
}

}  // namespace
}  // namespace tavrel::qov_client
