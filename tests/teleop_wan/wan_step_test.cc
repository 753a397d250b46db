// One side of a WAN pair, its 1 ms step ticked by hand over a scripted arm and
// a scripted peer, with clocks the test drives: what goes out to the peer,
// what a peer record does, how the link is judged, when the robot is
// commanded, and how a failing cycle stops the side.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "common/capture.h"
#include "common/expect.h"
#include "common/thread_allocations.h"
#include "teleop/fake_arm.h"
#include "teleop_wan/fake_peer.h"
#include "teleop_wan/transparent_wan_client.h"


namespace tavrel::qov_client {
namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;
using test::ExpectThrowText;
using test::LogCapture;
using testing::FakeArm;
using testing::FakePeerChannel;

constexpr int64_t kMsNs = 1000000;
const std::string kTag = "[tavrel::qov::TransparentCartesianTeleopWAN]";

CartTeleopData PeerRecord(bool engaged = false) {
  CartTeleopData r;
  r.engaged = engaged;
  r.version = "v1.6.3";
  return r;
}

class WanStep : public ::testing::Test {
 protected:
  void Make(qov::Role role, bool verbose = false) {
    auto arm = std::make_unique<FakeArm>();
    auto peer = std::make_unique<FakePeerChannel>();
    arm_ = arm.get();
    peer_ = peer.get();
    WanClocks clocks{[this] { return wall_ms_.load(); }, [this] { return mono_ns_.load(); }};
    client_ = std::make_unique<TransparentWANClient>(std::make_pair(std::string("Kappa1-L"), std::string("Kappa1-F")),
                                                     role, std::move(arm), std::move(peer), verbose, clocks);
  }

  // One cycle, 1 ms after the last; with `latency` (ms) the peer's record
  // arrives before it, stamped that long ago.
  void Tick(std::optional<int64_t> latency = std::nullopt, CartTeleopData record = PeerRecord()) {
    wall_ms_ += 1;
    mono_ns_ += kMsNs;
    if (latency) {
      record.timestamp_ms = wall_ms_ - *latency;
      peer_->Deliver(record);
    }
    client_->Step();
  }
  void Ticks(int n, std::optional<int64_t> latency = std::nullopt, const CartTeleopData& record = PeerRecord()) {
    for (int i = 0; i < n; ++i) Tick(latency, record);
  }

  void Started(bool engage = false) {
    client_->InitCycle(true);
    client_->Start();
    if (engage) client_->Engage(true);
  }

  const qov::TeleopIssue* Issue(TeleopIssueCode code, TeleopIssueSide side) {
    status_ = client_->GetTeleopStatus();
    for (const auto& i : status_.issues) {
      if (i.code == code && i.side == side) return &i;
    }
    return nullptr;
  }

  FakeArm* arm_ = nullptr;
  FakePeerChannel* peer_ = nullptr;
  std::unique_ptr<TransparentWANClient> client_;
  std::atomic<int64_t> wall_ms_{1700000000000};
  std::atomic<int64_t> mono_ns_{1000 * kMsNs};
  qov::TeleopStatus status_;
};

TEST_F(WanStep, RecordGoesOutEveryCycleButTheRobotWaitsForInitAndStart) {
  Make(qov::WAN_TELEOP_LEADER);
  arm_->states.ext_wrench_in_world_raw = {3, 0, 0, 0, 0, 0};
  Ticks(5, 10);
  EXPECT_EQ(peer_->sent, 5u);
  EXPECT_EQ(peer_->last_sent.wrench, (std::array<double, 6>{}));
  EXPECT_FALSE(peer_->last_sent.engaged);
  EXPECT_EQ(peer_->last_sent.timestamp_ms, wall_ms_.load());
  EXPECT_EQ(peer_->last_sent.version, "v1.6.3");
  EXPECT_TRUE(arm_->commands.empty());
  EXPECT_EQ(client_->cycle().trans_damping(), 22.5);  // not updated while not started
  double latency = 0;
  EXPECT_TRUE(client_->CheckTeleopConnectionLatency(latency));
  EXPECT_DOUBLE_EQ(latency, 10.0);

  client_->InitCycle(true);
  Ticks(3, 10);
  EXPECT_TRUE(arm_->commands.empty());
  client_->Start();
  Ticks(3, 10);
  EXPECT_EQ(arm_->commands.size(), 3u);
  EXPECT_EQ(peer_->sent, 11u);
}

TEST_F(WanStep, LeaderSendsTheLockedFeedbackOnlyWhileStartedAndEngaged) {
  Make(qov::WAN_TELEOP_LEADER);
  arm_->states.ext_wrench_in_world_raw = {3, 0, -2, 0, 0, 0.5};
  arm_->states.ext_wrench_in_tcp_raw = arm_->states.ext_wrench_in_world_raw;  // TCP frame = world frame
  Started();
  Ticks(2, 10);
  EXPECT_EQ(peer_->last_sent.wrench, (std::array<double, 6>{}));
  client_->Engage(true);
  Tick(10);
  EXPECT_TRUE(peer_->last_sent.engaged);
  EXPECT_NEAR(peer_->last_sent.wrench[0], 3.0, 1e-6);
  EXPECT_NEAR(peer_->last_sent.wrench[2], -2.0, 1e-6);
  EXPECT_NEAR(peer_->last_sent.wrench[5], 0.5, 1e-6);

  // A locked world z axis is not sent either.
  qov::AxisLock lock;
  lock.coord = qov::CoordType::WORLD;
  lock.lock_trans_axis = {false, false, true};
  client_->SetAxisLockCmd(lock);
  Tick(10);
  EXPECT_NEAR(peer_->last_sent.wrench[0], 3.0, 1e-6);
  EXPECT_EQ(peer_->last_sent.wrench[2], 0.0);

  // Stop keeps the engage flag: the records still say engaged, with no wrench.
  client_->Stop();
  Tick(10);
  EXPECT_TRUE(client_->engaged());
  EXPECT_TRUE(peer_->last_sent.engaged);
  EXPECT_EQ(peer_->last_sent.wrench, (std::array<double, 6>{}));
  const qov::TeleopStatus s = client_->GetTeleopStatus();
  EXPECT_FALSE(s.started);
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.engaged);
}

TEST_F(WanStep, FollowerTracksOnlyWhileTheLeadersRecordsSayEngaged) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  client_->SetTeleopLatencyLimit(350.0);  // the silence below stays under it: only the bound ends it
  Started();
  Ticks(3, 20, PeerRecord(true));
  EXPECT_TRUE(client_->engaged());
  EXPECT_FALSE(peer_->last_sent.engaged);  // a follower's record never says engaged
  ASSERT_EQ(arm_->commands.size(), 3u);
  EXPECT_EQ(client_->cycle().last_cmd_pose(), client_->cycle().target().pose);

  // The leader disengages: the follower holds its last command, still.
  const std::array<double, 7> held = client_->cycle().last_cmd_pose();
  arm_->states.tcp_pose = {0.6, 0.1, 0.4, 1, 0, 0, 0};  // measured elsewhere
  Tick(20, PeerRecord(false));
  EXPECT_FALSE(client_->engaged());
  EXPECT_EQ(arm_->commands.back().pose, held);
  EXPECT_EQ(arm_->commands.back().velocity, (std::array<double, 6>{}));
  EXPECT_EQ(client_->cycle().body().position, Eigen::Vector3d(0.6, 0.1, 0.4));  // waits on the measured TCP

  // Engaged again, then silent for longer than 500 ms: disconnected and
  // disengaged; timely records engage it again by themselves.
  Tick(20, PeerRecord(true));
  EXPECT_TRUE(client_->engaged());
  Ticks(500);
  EXPECT_TRUE(client_->engaged());  // 500 ms is not longer than the bound
  Tick();
  EXPECT_FALSE(client_->engaged());
  ASSERT_NE(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK), nullptr);
  EXPECT_TRUE(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK)->forced_disengage);
  Tick(20, PeerRecord(true));
  EXPECT_TRUE(client_->engaged());
  EXPECT_EQ(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK), nullptr);
}

TEST_F(WanStep, LinkFailuresZeroThePeerWrenchAndDisengageOnlyTheFollower) {
  struct Case {
    qov::Role role;
    int64_t latency;
    TeleopIssueCode code;
  };
  const Case cases[] = {
      {qov::WAN_TELEOP_LEADER, 1000, TeleopIssueCode::HIGH_LATENCY},
      {qov::WAN_TELEOP_LEADER, -50, TeleopIssueCode::CLOCK_MISMATCH},
      {qov::WAN_TELEOP_FOLLOWER, 1000, TeleopIssueCode::HIGH_LATENCY},
      {qov::WAN_TELEOP_FOLLOWER, -50, TeleopIssueCode::CLOCK_MISMATCH},
  };
  for (const Case& c : cases) {
    Make(c.role);
    Started(c.role == qov::WAN_TELEOP_LEADER);
    CartTeleopData record = PeerRecord(true);
    record.wrench = {4, 0, 0, 0, 0, 0};
    Tick(10, record);
    ASSERT_EQ(client_->remote_wrench()[0], 4.0);
    Tick(c.latency, record);
    const qov::TeleopIssue* issue = Issue(c.code, TeleopIssueSide::NETWORK);
    ASSERT_NE(issue, nullptr) << int(c.code);
    EXPECT_TRUE(issue->forced_disengage);
    EXPECT_EQ(status_.engaged, false);
    EXPECT_EQ(client_->remote_wrench(), Wrench6::Zero());
    // The leader's own flag stays set; the follower's follows the link.
    EXPECT_EQ(client_->engaged(), c.role == qov::WAN_TELEOP_LEADER);
    // The average starts again after each failure.
    double latency = 1;
    EXPECT_FALSE(client_->CheckTeleopConnectionLatency(latency));
    EXPECT_EQ(latency, 0.0);
  }
}

TEST_F(WanStep, PeerOfAnotherVersionDrivesButItsIssuesAreNotMerged) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  CartTeleopData record = PeerRecord(true);
  record.version = "v1.6.2";
  record.issue_bits = 0x04;
  record.wrench = {1, 0, 0, 0, 0, 0};
  LogCapture log;
  Ticks(2000, 15, record);
  EXPECT_TRUE(client_->engaged());
  EXPECT_EQ(client_->remote_wrench()[0], 1.0);
  EXPECT_EQ(client_->remote_timestamp_ms(), wall_ms_.load() - 15);
  EXPECT_EQ(Issue(TeleopIssueCode::SINGULARITY, TeleopIssueSide::LEADER), nullptr);
  EXPECT_EQ(log.Count("error|" + kTag + " Incompatible WAN teleop protocol: local QOV version 'v1.6.3', remote "
                                        "'v1.6.2'"),
            2u);

  // The same peer at this version: its kinematic bits are merged, nothing else.
  record.version = "v1.6.3";
  record.issue_bits = 0x04 | 0x10 | 0x20;
  record.joint_mask = 0x02;
  record.issue_bits |= 0x02;
  Tick(15, record);
  EXPECT_NE(Issue(TeleopIssueCode::SINGULARITY, TeleopIssueSide::LEADER), nullptr);
  ASSERT_NE(Issue(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::LEADER), nullptr);
  EXPECT_EQ(Issue(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::LEADER)->joint_index, 2);
  EXPECT_EQ(Issue(TeleopIssueCode::HIGH_LATENCY, TeleopIssueSide::LEADER), nullptr);
  EXPECT_EQ(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::LEADER), nullptr);
}

TEST_F(WanStep, NonFinitePeerWrenchIsDroppedWithANetworkIssue) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  Started();
  CartTeleopData good = PeerRecord(true);
  good.wrench = {2, 0, 0, 0, 0, 0};
  Ticks(3, 10, good);
  ASSERT_TRUE(client_->engaged());
  const std::array<double, 7> held = client_->cycle().last_cmd_pose();

  LogCapture log;
  CartTeleopData bad = good;
  bad.wrench[1] = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 5; ++i) {
    Tick(10, bad);
    EXPECT_NE(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK), nullptr);
    EXPECT_FALSE(client_->engaged());
    EXPECT_EQ(client_->remote_wrench(), Wrench6::Zero());
    EXPECT_EQ(arm_->commands.back().pose, held);  // held, never driven by it
    EXPECT_TRUE(std::isfinite(client_->cycle().target().pose[0]));
  }
  EXPECT_EQ(client_->remote_data().wrench, good.wrench);
  EXPECT_EQ(log.Count("error|" + kTag + " Dropped a record of the other site whose wrench is not finite"), 1u);

  // No fresh record: the last good one is not taken again, the side stays disengaged.
  Tick();
  EXPECT_FALSE(client_->engaged());
  EXPECT_EQ(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK), nullptr);
  Tick(10, good);
  EXPECT_TRUE(client_->engaged());
}

// One exponent bit of the binary64 form flipped: the same sign and mantissa,
// the exponent changed by 2^bit.
double FlipExponentBit(double value, int bit) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  bits ^= uint64_t{1} << (52 + bit);
  std::memcpy(&value, &bits, sizeof(bits));
  return value;
}

// The bound comes from the robot's own torque limits: the strongest joint
// (120 N*m here) twice over, as a moment and at a 0.1 m lever.
TEST_F(WanStep, PeerWrenchBoundComesFromTheRobotsTorqueLimits) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  EXPECT_DOUBLE_EQ(client_->peer_wrench_bound().force, 2400.0);
  EXPECT_DOUBLE_EQ(client_->peer_wrench_bound().moment, 240.0);
  EXPECT_DOUBLE_EQ(FlipExponentBit(2.5, 4), 2.5 * 65536.0);  // the 2.5 N that became 1.64e5 N
}

// A finite wrench far beyond anything an arm measures is dropped like a
// non-finite one: it never reaches the body or the robot, the side is
// disengaged with a network issue, the drop is counted and logged once a
// second, and the last good record is not taken again. On the bound passes.
TEST_F(WanStep, ImplausiblePeerWrenchIsDroppedLikeANonFiniteOne) {
  const double bound_force = 2400.0, bound_moment = 240.0;
  struct Case {
    const char* what;
    std::array<double, 6> wrench;
    bool dropped;
  };
  const Case cases[] = {
      {"force on the bound", {bound_force, 0, 0, 0, 0, 0}, false},
      {"moment on the bound", {0, 0, 0, 0, 0, -bound_moment}, false},
      {"force just above the bound", {0, 0, std::nextafter(bound_force, 1e9), 0, 0, 0}, true},
      {"force above the bound only as a vector", {2000, -2000, 0, 0, 0, 0}, true},
      {"moment just above the bound", {0, 0, 0, 0, bound_moment + 1e-9, 0}, true},
      {"2.5 N with a flipped exponent bit", {FlipExponentBit(2.5, 4), 0, 0, 0, 0, 0}, true},
      {"0.4 N*m with its top exponent bit flipped", {0, 0, 0, FlipExponentBit(0.4, 10), 0, 0}, true},
      {"the largest finite double", {0, std::numeric_limits<double>::max(), 0, 0, 0, 0}, true},
  };
  for (qov::Role role : {qov::WAN_TELEOP_FOLLOWER, qov::WAN_TELEOP_LEADER}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(qov::RoleTypeStr[role]) + ": " + c.what);
      Make(role);
      Started(role == qov::WAN_TELEOP_LEADER);
      CartTeleopData good = PeerRecord(true);
      good.wrench = {2.5, 0, 0, 0, 0, 0.4};
      Ticks(3, 10, good);
      ASSERT_TRUE(client_->engaged());
      const std::array<double, 7> last = arm_->commands.back().pose;

      LogCapture log;
      CartTeleopData odd = good;
      odd.wrench = c.wrench;
      for (int i = 0; i < 5; ++i) Tick(10, odd);
      if (!c.dropped) {
        EXPECT_EQ(client_->dropped_peer_records(), 0u);
        EXPECT_EQ(client_->remote_data().wrench, c.wrench);
        EXPECT_EQ(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK), nullptr);
        continue;
      }
      EXPECT_EQ(client_->dropped_peer_records(), 5u);
      EXPECT_EQ(client_->remote_data().wrench, good.wrench);
      EXPECT_EQ(client_->remote_wrench(), Wrench6::Zero());
      EXPECT_NE(Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK), nullptr);
      EXPECT_EQ(client_->engaged(), role == qov::WAN_TELEOP_LEADER);  // the follower is disengaged
      // The robot went on with what the good records gave it, a few
      // millimetres at most, never the metres the odd wrench asks for.
      const std::array<double, 7> now = arm_->commands.back().pose;
      EXPECT_LT(std::hypot(now[0] - last[0], now[1] - last[1], now[2] - last[2]), 0.005);
      EXPECT_EQ(log.Count("error|" + kTag + " The other site sent implausible values: dropped a record whose "
                                            "wrench exceeds 2400 N or 240 N*m"),
                1u);
      mono_ns_ += 1000 * kMsNs;  // a second later it is said again
      Tick(10, odd);
      EXPECT_EQ(log.Count("error|" + kTag + " The other site sent implausible values: dropped a record whose "
                                            "wrench exceeds 2400 N or 240 N*m"),
                2u);
      // Nothing new: the last good record is not taken again.
      Tick();
      EXPECT_EQ(client_->remote_wrench(), Wrench6::Zero());
      Tick(10, good);
      EXPECT_TRUE(client_->engaged());
      EXPECT_EQ(client_->remote_data().wrench, good.wrench);
    }
  }
}

// A peer record drives the robot only while it is fresh and new: its own age
// (this side's wall clock minus its stamp) within the latency limit either
// way, and not stamped before the last record used; two of one millisecond
// are both used. A dropped record is counted and drives nothing, as if none
// had come, while the link is judged on its stamp as before: a lone stale
// record among timely ones leaves the link healthy and the follower engaged.
// Both directions: the leader's records drive the follower, the follower's
// feed back to the leader.
TEST_F(WanStep, OnlyFreshAndNewPeerRecordsDrive) {
  struct Delivery {
    int64_t age_ms;
    double force;  // x force of the record
    bool engaged = true;
    int timely_before = 0;  // ticks of timely records (age 2, 1 N) first
    int silent_before = 0;  // ticks without a record first
  };
  struct Case {
    const char* what;
    std::vector<Delivery> script;
    std::vector<double> used;  // the x force in use after each delivery
    uint64_t dropped;
    const char* line;  // the one drop line logged, if any
    bool link_ok = true;
  };
  const std::string late = "warning|" + kTag + " Dropped a record of the other site stamped ";
  const std::vector<Delivery> second_old(90, Delivery{1000, 9, false});
  const Case cases[] = {
      {"two sharing a millisecond", {{2, 5}, {3, 6}}, {5, 6}, 0, nullptr},
      {"two swapped", {{2, 5}, {4, 9, false}}, {5, 5}, 1, "1 ms before the last one used (replayed or overtaken)"},
      {"an earlier record replayed", {{2, 5}, {2, 6}, {4, 5}}, {5, 6, 6}, 1,
       "1 ms before the last one used (replayed or overtaken)"},
      {"a record replayed 1 s later", {{2, 5}, {1002, 5, true, 999}}, {5, 1}, 1,
       "1002 ms ago, beyond the latency limit of 200 ms"},
      {"one 95 s old among fresh ones", {{2, 5}, {95000, 9, false}, {2, 6}}, {5, 5, 6}, 1,
       "95000 ms ago, beyond the latency limit of 200 ms"},
      {"1 s old for 90 ms", second_old, std::vector<double>(90, 1.0), 90,
       "1000 ms ago, beyond the latency limit of 200 ms"},
      // After a silence, so that they are newer than the last record used.
      {"aged on the limit", {{200, 5, true, 0, 199}}, {5}, 0, nullptr},
      {"aged past the limit", {{201, 9, false, 0, 199}}, {1}, 1, "201 ms ago, beyond the latency limit of 200 ms"},
      {"from the future beyond the limit", {{2, 5}, {-201, 9, false}, {2, 6}}, {5, 5, 6}, 1,
       "201 ms ahead of this site's clock, beyond the latency limit of 200 ms; synchronize clocks on both machines"},
      {"95 s ahead: dropped, and the link judges the clocks", {{2, 5}, {-95000, 9, false}, {2, 6}}, {5, 5, 6}, 1,
       "95000 ms ahead of this site's clock, beyond the latency limit of 200 ms; synchronize clocks on both machines",
       false},
      {"ahead within the limit: used, and what is stamped before it is not", {{2, 5}, {-150, 6}, {2, 9, false}},
       {5, 6, 6}, 1, "151 ms before the last one used (replayed or overtaken)"},
  };
  for (qov::Role role : {qov::WAN_TELEOP_FOLLOWER, qov::WAN_TELEOP_LEADER}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(qov::RoleTypeStr[role]) + ": " + c.what);
      Make(role);
      Started(role == qov::WAN_TELEOP_LEADER);
      CartTeleopData timely = PeerRecord(true);
      timely.wrench[0] = 1.0;
      Ticks(500, 2, timely);  // a full latency window of 2 ms
      ASSERT_TRUE(client_->engaged());
      const uint64_t used_before = client_->peer_records();
      const size_t commands_before = arm_->commands.size();
      int ticks = 0, silent = 0;
      LogCapture log;
      std::vector<double> used;
      for (const Delivery& d : c.script) {
        for (int i = 0; i < d.timely_before; ++i, ++ticks) Tick(2, timely);
        for (int i = 0; i < d.silent_before; ++i, ++ticks, ++silent) Tick();
        CartTeleopData record = PeerRecord(d.engaged);
        record.wrench[0] = d.force;
        Tick(d.age_ms, record);
        ++ticks;
        used.push_back(client_->remote_data().wrench[0]);
        if (c.link_ok) {
          EXPECT_EQ(client_->remote_wrench()[0], used.back());
          EXPECT_TRUE(client_->engaged());  // a dropped "disengaged" never disengages the follower
        }
      }
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(client_->dropped_peer_records(), c.dropped);
      EXPECT_EQ(client_->peer_records() - used_before, static_cast<uint64_t>(ticks - silent) - c.dropped);
      EXPECT_EQ(arm_->commands.size() - commands_before, static_cast<size_t>(ticks));  // one command every cycle
      const bool link_failed = Issue(TeleopIssueCode::CLOCK_MISMATCH, TeleopIssueSide::NETWORK) != nullptr ||
                               Issue(TeleopIssueCode::HIGH_LATENCY, TeleopIssueSide::NETWORK) != nullptr ||
                               Issue(TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK) != nullptr;
      if (c.link_ok) {
        EXPECT_FALSE(link_failed);
      }
      size_t drop_lines = 0;
      for (const std::string& l : log.Lines()) drop_lines += l.rfind(late, 0) == 0;
      EXPECT_EQ(drop_lines, c.line ? 1u : 0u) << log.text();  // once a second at most
      if (c.line) {
        EXPECT_EQ(log.Count(late + c.line), 1u) << log.text();
      }
    }
  }
}

// Records that all come too late, or all too far ahead, are never used,
// and the follower does not hold the last wrench used for long: their stamps
// take the latency past the limit within one window, and the link fails.
TEST_F(WanStep, AStreamOfStaleRecordsEndsInALinkFailure) {
  const struct {
    int64_t age_ms;
    TeleopIssueCode code;
  } cases[] = {{201, TeleopIssueCode::HIGH_LATENCY}, {-201, TeleopIssueCode::CLOCK_MISMATCH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    Make(qov::WAN_TELEOP_FOLLOWER);
    Started();
    CartTeleopData good = PeerRecord(true);
    good.wrench[0] = 3.0;
    Ticks(500, 2, good);
    CartTeleopData stale = PeerRecord(true);
    stale.wrench[0] = 9.0;
    int ticks = 0;
    while (client_->engaged() && ticks < 600) {
      Tick(c.age_ms, stale);
      ++ticks;
      EXPECT_NE(client_->remote_wrench()[0], 9.0);
    }
    EXPECT_LE(ticks, 500);
    EXPECT_FALSE(client_->engaged());
    EXPECT_EQ(client_->remote_wrench(), Wrench6::Zero());
    EXPECT_NE(Issue(c.code, TeleopIssueSide::NETWORK), nullptr);
    EXPECT_EQ(client_->dropped_peer_records(), static_cast<uint64_t>(ticks));
    EXPECT_EQ(client_->remote_data().wrench[0], 3.0);
  }
}

// Drops by age and drops by order are each said at most once a second, so
// a relay that mixes both cannot hide either, nor flood the log.
TEST_F(WanStep, DroppedRecordsAreLoggedOnceASecondPerKind) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  Started();
  Ticks(500, 2, PeerRecord(true));
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    Tick(300, PeerRecord(false));
    Tick(2, PeerRecord(true));
    Tick(4, PeerRecord(false));  // overtaken
  }
  mono_ns_ += 1000 * kMsNs;
  Tick(300, PeerRecord(false));
  Tick(2, PeerRecord(true));
  Tick(4, PeerRecord(false));
  EXPECT_EQ(client_->dropped_peer_records(), 8u);
  EXPECT_TRUE(client_->engaged());
  EXPECT_EQ(log.Count("warning|" + kTag +
                      " Dropped a record of the other site stamped 300 ms ago, beyond the latency limit of 200 ms"),
            2u);
  EXPECT_EQ(log.Count("warning|" + kTag +
                      " Dropped a record of the other site stamped 1 ms before the last one used (replayed or "
                      "overtaken)"),
            2u);
}

// The record's other fields cannot move a robot: absurd stamps are judged
// as a broken link (the wrench they came with is not used), the issue bits
// and the joint mask only fill the status.
TEST_F(WanStep, AbsurdPeerStampsDisengageInsteadOfDriving) {
  for (int64_t stamp : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{0}}) {
    SCOPED_TRACE(stamp);
    Make(qov::WAN_TELEOP_FOLLOWER);
    Started();
    CartTeleopData record = PeerRecord(true);
    record.wrench = {4, 0, 0, 0, 0, 0};
    Ticks(3, 10, record);
    ASSERT_TRUE(client_->engaged());
    record.timestamp_ms = stamp;
    record.issue_bits = 0xFFFFFFFFu;
    record.joint_mask = 0xFF;
    peer_->Deliver(record);
    wall_ms_ += 1;
    mono_ns_ += kMsNs;
    client_->Step();
    EXPECT_FALSE(client_->engaged());
    EXPECT_EQ(client_->remote_wrench(), Wrench6::Zero());
    const qov::TeleopStatus status = client_->GetTeleopStatus();
    for (const auto& issue : status.issues) {
      EXPECT_NE(issue.code, TeleopIssueCode::ROBOT_NOT_OPERATIONAL);
      EXPECT_GE(issue.joint_index, 0);
      EXPECT_LE(issue.joint_index, 8);
    }
  }
}

TEST_F(WanStep, OwnRecordCarriesOnlyKinematicIssues) {
  Make(qov::WAN_TELEOP_LEADER);
  Started();
  arm_->states.link_velocity[0] = 1.9;                       // above 0.75 of 2 rad/s
  arm_->states.link_position[1] = arm_->info().joint_pos_upper[1] - 0.05;  // A2 near its upper limit
  Tick(300);  // far too late: a network issue this cycle
  Tick(300);
  EXPECT_NE(Issue(TeleopIssueCode::HIGH_LATENCY, TeleopIssueSide::NETWORK), nullptr);
  EXPECT_EQ(peer_->last_sent.issue_bits, 0x02u | 0x08u);
  EXPECT_EQ(peer_->last_sent.joint_mask, 0x02u);
}

TEST_F(WanStep, BodyDampingFollowsTheReferenceWrench) {
  struct Case {
    const char* what;
    qov::Role role;
    std::array<double, 6> wrench;  // the peer's on the leader, the measured one on the follower
    bool fast_joint;
    double trans;
    double rot;
  };
  const Case cases[] = {
      {"leader, no force", qov::WAN_TELEOP_LEADER, {0, 0, 0, 0, 0, 0}, false, 22.5, 1.0},
      {"leader, 2 N", qov::WAN_TELEOP_LEADER, {0, 2, 0, 0, 0, 0}, false, 42.5, 1.5},
      {"leader, 4.5 N", qov::WAN_TELEOP_LEADER, {4.5, 0, 0, 0, 0, 0}, false, 67.5, 2.125},
      {"leader, 2 N and 1 Nm", qov::WAN_TELEOP_LEADER, {2, 0, 0, 0, 1, 0}, false, 42.5, 4.0},
      {"leader, moment capped", qov::WAN_TELEOP_LEADER, {0, 0, 0, 0, 0, 50}, false, 22.5, 41.0},
      {"follower, 2 N measured", qov::WAN_TELEOP_FOLLOWER, {0, 0, 2, 0, 0, 0}, false, 42.5, 1.5},
      {"fast joint", qov::WAN_TELEOP_LEADER, {2, 0, 0, 0, 0, 0}, true, 90.0, 1.5},
  };
  for (const Case& c : cases) {
    Make(c.role);
    Started(c.role == qov::WAN_TELEOP_LEADER);
    CartTeleopData record = PeerRecord(true);
    if (c.role == qov::WAN_TELEOP_LEADER) {
      record.wrench = c.wrench;
    } else {
      arm_->states.ext_wrench_in_world_raw = c.wrench;
    }
    if (c.fast_joint) arm_->states.link_velocity[2] = 1.8;
    Tick(10, record);
    EXPECT_NEAR(client_->cycle().trans_damping(), c.trans, 1e-9) << c.what;
    EXPECT_NEAR(client_->cycle().rot_damping(), c.rot, 1e-6) << c.what;
  }
}

TEST_F(WanStep, FailingCyclesStopTheSideAndLogAtMostOnceASecond) {
  struct Case {
    const char* what;
    std::function<void(FakeArm&)> break_it;
    std::vector<std::string> lines;
    TeleopIssueCode sticky;
  };
  const std::string again = "warning|" + kTag + " Please reinitialize and start again.";
  const Case cases[] = {
      {"not operational", [](FakeArm& a) { a.is_operational = false; },
       {"warning|" + kTag + " Robots is not operational.", again}, TeleopIssueCode::ROBOT_NOT_OPERATIONAL},
      {"other mode", [](FakeArm& a) { a.current_mode = mox::Mode::IDLE; },
       {"warning|" + kTag + " Control mode mismatch.", again}, TeleopIssueCode::CONTROL_MODE_MISMATCH},
      {"stream refused", [](FakeArm& a) { a.on_stream = [] { throw std::runtime_error("[tavrel::mox::Robot] boom"); }; },
       {"warning|" + kTag + " boom", "warning|" + kTag + " Unstable connection detected with the robot control box."},
       TeleopIssueCode::NONE},
      {"not a standard exception", [](FakeArm& a) { a.on_stream = [] { throw 7; }; },
       {"warning|" + kTag + " Exception occurred. Try reinitialize and start again"}, TeleopIssueCode::NONE},
  };
  for (const Case& c : cases) {
    Make(qov::WAN_TELEOP_LEADER);
    Started();
    Tick(10);
    const size_t commands = arm_->commands.size();
    LogCapture log;
    for (int round = 0; round < 5; ++round) {  // five failures within one second
      c.break_it(*arm_);
      Tick(10);
      EXPECT_FALSE(client_->initialized()) << c.what;
      EXPECT_FALSE(client_->started()) << c.what;
      if (c.sticky != TeleopIssueCode::NONE) {
        ASSERT_NE(Issue(c.sticky, TeleopIssueSide::LEADER), nullptr) << c.what;
      }
      // Repaired, initialised and started again.
      arm_->is_operational = true;
      arm_->current_mode = mox::Mode::RT_CARTESIAN_MOTION_FORCE;
      arm_->on_stream = nullptr;
      client_->InitCycle(true);
      client_->Start();
    }
    EXPECT_EQ(arm_->commands.size(), commands) << c.what;  // no failing cycle commanded anything
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 1u) << c.what << ": " << line;
    mono_ns_ += 1000 * kMsNs;
    c.break_it(*arm_);
    Tick(10);
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 2u) << c.what << ": " << line;
    EXPECT_EQ(peer_->sent, 7u) << c.what;  // the record still went out every cycle
  }
}

TEST_F(WanStep, AxisLockBelongsToTheLeaderAndItsFrameIsChecked) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  ExpectThrowText<std::logic_error>([&] { client_->SetAxisLockCmd(qov::AxisLock{}); },
                                    "[tavrel::qov::TransparentCartesianTeleopWAN::SetAxisLockCmd] Current role: "
                                    "WAN_TELEOP_FOLLOWER, expected role: WAN_TELEOP_LEADER");
  ExpectThrowText<std::logic_error>([&] { client_->GetAxisLockState(); },
                                    "[tavrel::qov::TransparentCartesianTeleopWAN::GetAxisLockState] Current role: "
                                    "WAN_TELEOP_FOLLOWER, expected role: WAN_TELEOP_LEADER");

  Make(qov::WAN_TELEOP_LEADER);
  qov::AxisLock bad;
  bad.coord = static_cast<qov::CoordType>(3);
  bad.lock_trans_axis = {true, true, true};
  ExpectThrowText<std::invalid_argument>([&] { client_->SetAxisLockCmd(bad); },
                                         "[tavrel::qov::TransparentCartesianTeleopWAN::SetAxisLockCmd] Input "
                                         "parameter [coord] is outside the valid range");
  EXPECT_EQ(client_->GetAxisLockState().coord, qov::CoordType::UNKNOWN);  // unchanged

  LogCapture log;
  qov::AxisLock tcp;
  tcp.coord = qov::CoordType::TCP;
  tcp.lock_trans_axis = {true, false, false};
  tcp.lock_ori_axis = {false, false, true};
  client_->SetAxisLockCmd(tcp);
  client_->SetAxisLockCmd(tcp);
  EXPECT_EQ(log.Count("info|[tavrel::qov::TransparentCartesianTeleopWAN::SetAxisLockCmd] frame type:[TCP], X Y Z "
                      "Rx Ry Rz: [true,false,false,false,false,true]"),
            2u);
  qov::AxisLock read;
  client_->GetAxisLockState(read);
  EXPECT_EQ(read.lock_ori_axis, tcp.lock_ori_axis);

  // The TCP turned 90 degrees about z: its x axis is the world's y.
  arm_->states.tcp_pose = {0.5, 0, 0.5, std::sqrt(0.5), 0, 0, std::sqrt(0.5)};
  arm_->states.ext_wrench_in_world_raw = {0, 0, 0, 0, 0, 0};
  arm_->states.ext_wrench_in_tcp_raw = {0, 0, 0, 0, 0, 0};
  CartTeleopData record = PeerRecord();
  record.wrench = {1, 2, 3, 0, 0, 0.7};
  Tick(10, record);
  const Eigen::Vector3d f = client_->cycle().locked_force();
  EXPECT_NEAR(f.x(), 1.0, 1e-12);
  EXPECT_NEAR(f.y(), 0.0, 1e-12);  // along the TCP's x
  EXPECT_NEAR(f.z(), 3.0, 1e-12);
  EXPECT_NEAR(client_->cycle().locked_moment().z(), 0.0, 1e-12);
}

TEST_F(WanStep, LifecycleAndSettingsKeepTheirTexts) {
  Make(qov::WAN_TELEOP_FOLLOWER);
  const qov::TeleopStatus fresh = client_->GetTeleopStatus();
  EXPECT_FALSE(fresh.initialized || fresh.started || fresh.engaged);
  EXPECT_TRUE(fresh.stopped);
  for (const auto& i : fresh.issues) {
    EXPECT_NE(i.code, TeleopIssueCode::ROBOT_NOT_OPERATIONAL);
    EXPECT_NE(i.code, TeleopIssueCode::CONTROL_MODE_MISMATCH);
  }
  ExpectThrowText<std::logic_error>(
      [&] { client_->Start(); },
      "[tavrel::qov::TransparentCartesianTeleopWAN::Start] Initialization sequence has not been triggered yet");
  ExpectThrowText<std::logic_error>(
      [&] { client_->Engage(true); },
      "[tavrel::qov::TransparentCartesianTeleopWAN::Engage] Start has not been triggered yet");
  ExpectThrowText<std::logic_error>([&] { client_->SetMaxContactWrench({}); },
                                    "[tavrel::qov::TransparentCartesianTeleopWAN::SetMaxContactWrench] "
                                    "Teleoperation control loop is not started yet");
  ExpectThrowText<std::logic_error>([&] { client_->SetNullSpacePosture({}); },
                                    "[tavrel::qov::TransparentCartesianTeleopWAN::SetNullSpacePosture] "
                                    "Teleoperation control loop is not started yet");
  Started();
  client_->Start();  // a started client stays as it is
  EXPECT_TRUE(client_->started());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectThrowText<std::invalid_argument>([&] { client_->SetMaxContactWrench({nan, nan, nan, nan, nan, nan}); },
                                         "[tavrel::qov::TransparentCartesianTeleopWAN::SetMaxContactWrench] Input "
                                         "parameter [max_wrench] contains a non-finite value");
  ExpectThrowText<std::invalid_argument>([&] { client_->SetMaxContactWrench({1, 1, 1, 1, -1, 1}); },
                                         "[tavrel::qov::TransparentCartesianTeleopWAN::SetMaxContactWrench] Input "
                                         "parameter [max_wrench] contains negative value");
  ExpectThrowText<std::logic_error>(
      [&] { client_->Engage(true); },
      "[tavrel::qov::TransparentCartesianTeleopWAN::Engage] Current role is not 'leader' !");
  // Init on a started client stops it first: it must be started again.
  client_->InitCycle(true);
  EXPECT_TRUE(client_->initialized());
  EXPECT_FALSE(client_->started());
  client_->Start();
  client_->Stop();
  client_->Stop();  // harmless
  EXPECT_FALSE(client_->initialized());

  const std::string tag = "[tavrel::qov_client::TransparentWANClient::SetTeleopLatencyLimit]";
  const struct {
    double value;
    const char* error;
  } limits[] = {
      {350.0, nullptr},
      {DBL_EPSILON, nullptr},
      {350.5, " The threshold for maximum delay cannot exceed 350ms."},
      {0.0, " threshold_ms must be positive."},
      {-1.0, " threshold_ms must be positive."},
      {std::numeric_limits<double>::quiet_NaN(), " threshold_ms must be positive."},
      {std::numeric_limits<double>::infinity(), " The threshold for maximum delay cannot exceed 350ms."},
  };
  for (const auto& l : limits) {
    client_->SetTeleopLatencyLimit(120.0);
    if (l.error == nullptr) {
      client_->SetTeleopLatencyLimit(l.value);
      EXPECT_EQ(client_->latency_limit_ms(), l.value);
    } else {
      ExpectThrowText<std::invalid_argument>([&] { client_->SetTeleopLatencyLimit(l.value); }, tag + l.error);
      EXPECT_EQ(client_->latency_limit_ms(), 120.0);
    }
  }
}

TEST_F(WanStep, LatencyQueryIsStrictAtZeroAndAtTheLimit) {
  Make(qov::WAN_TELEOP_LEADER);
  double latency = -1;
  EXPECT_FALSE(client_->CheckTeleopConnectionLatency(latency));  // never heard
  EXPECT_EQ(latency, 0.0);
  client_->SetTeleopLatencyLimit(40.0);
  Ticks(3, 40);
  EXPECT_FALSE(client_->CheckTeleopConnectionLatency(latency));  // equal to the limit: OK for the step, not here
  EXPECT_DOUBLE_EQ(latency, 40.0);
  EXPECT_EQ(Issue(TeleopIssueCode::HIGH_LATENCY, TeleopIssueSide::NETWORK), nullptr);
  Make(qov::WAN_TELEOP_LEADER);
  Ticks(3, 0);
  EXPECT_FALSE(client_->CheckTeleopConnectionLatency(latency));
  EXPECT_EQ(latency, 0.0);
  Ticks(1, 5);
  EXPECT_TRUE(client_->CheckTeleopConnectionLatency(latency));
  EXPECT_DOUBLE_EQ(latency, 1.25);
}

TEST_F(WanStep, VerboseLinkWarningsComeOnceEveryThousandCycles) {
  Make(qov::WAN_TELEOP_LEADER, /*verbose=*/true);
  LogCapture log;
  Ticks(2500);  // never heard
  EXPECT_EQ(log.Count("warning|Network connection is not established. Possible reasons:\n1.The local PC is unable to "
                      "establish a stable connection to the Internet.\n2.Leader-follower serial number or role "
                      "mismatched on both sides.\n3.Teleop service is currently unavailable."),
            2u);
  client_->SetTeleopLatencyLimit(300.0);
  Ticks(500, 250);
  EXPECT_EQ(log.Count("warning|WAN connection delay: 250 ms"), 1u);
  Ticks(1000, 330);
  EXPECT_EQ(log.Count("warning|Teleop is forced to disengage. Message latency: 330 ms, exceeded threshold: 300 ms"),
            1u);
}

// Init and Stop hand the cycle over: a step never runs while they touch the
// cycle state, and after Stop returns no command goes out.
TEST(WanStepThreads, InitAndStopNeverOverlapAStep) {
  struct WatchedArm : FakeArm {
    void ReadStates(mox::RobotStates& out) override {
      if (readers.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      FakeArm::ReadStates(out);
      readers.fetch_sub(1);
    }
    std::atomic<int> readers{0};
    std::atomic<bool> overlapped{false};
  };
  auto arm = std::make_unique<WatchedArm>();
  WatchedArm* watched = arm.get();
  std::atomic<uint64_t> streamed{0};
  watched->on_stream = [&] { streamed.fetch_add(1); };
  TransparentWANClient client({"Kappa1-L", "Kappa1-F"}, qov::WAN_TELEOP_LEADER, std::move(arm),
                              std::make_unique<FakePeerChannel>(), false);
  std::atomic<bool> done{false};
  std::thread task([&] {
    while (!done) client.Step();
  });
  for (int round = 0; round < 200; ++round) {
    client.InitCycle(true);
    client.Start();
    if (round % 2 == 0) client.Engage(true);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    client.Stop();
    const uint64_t after_stop = streamed.load();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_EQ(streamed.load(), after_stop) << "a command went out after Stop returned";
  }
  done = true;
  task.join();
  EXPECT_FALSE(watched->overlapped.load());
  EXPECT_GT(streamed.load(), 0u);
}

TEST_F(WanStep, StepAllocatesNothingOnceWarm) {
  for (qov::Role role : {qov::WAN_TELEOP_LEADER, qov::WAN_TELEOP_FOLLOWER}) {
    Make(role);
    arm_->states.ext_wrench_in_world_raw = {2, 1, 0, 0, 0.3, 0};
    Started(role == qov::WAN_TELEOP_LEADER);
    qov::AxisLock lock;
    if (role == qov::WAN_TELEOP_LEADER) {
      lock.coord = qov::CoordType::TCP;
      lock.lock_trans_axis = {false, true, false};
      client_->SetAxisLockCmd(lock);
    }
    CartTeleopData record = PeerRecord(true);
    record.wrench = {1, 0, 0, 0, 0, 0.2};
    Ticks(50, 12, record);
    const long before = test::ThreadAllocations();
    for (int i = 0; i < 900; ++i) {
      // Records on most cycles, a link failure now and then.
      if (i % 7 == 3) {
        Tick();
      } else {
        Tick(i % 97 == 5 ? 400 : 12, record);
      }
    }
    EXPECT_EQ(test::ThreadAllocations() - before, 0) << qov::RoleTypeStr[role];
    EXPECT_GT(arm_->commands.size(), 800u);
  }
}

}  // namespace
}  // namespace tavrel::qov_client
