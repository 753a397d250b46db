// WAN teleoperation end to end: a leader site (the public class in this
// process) and a follower site (the same class in a program of its own),
// each driving an arm of the simulator (a separate process, real DDS on
// loopback), coupled by a peer session over loopback TCP: the leader's site
// listens, the follower's connects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/transparent_wan.h>

#include "common/capture.h"
#include "common/expect.h"
#include "common/thread_allocations.h"
#include "common/sim_process.h"
#include "common/threads.h"
#include "common/wait.h"
#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "teleop_service/pubsub.h"
#include "teleop_service/support.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/transparent_wan_impl.h"


namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using qov::TeleopIssueCode;
using qov::TeleopIssueSide;
using qov::TransparentCartesianTeleopWAN;
using qov_client::CartTeleopData;

const char* const kStartJoints = "0 -0.4 0 1.2 0 0.8 0";
const std::string kTag = "[tavrel::qov::TransparentCartesianTeleopWAN]";

std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

qov::NetworkCfgStd SiteConfig(bool server, uint32_t port) {
  qov::NetworkCfgStd cfg;
  cfg.is_tcp_server = server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

std::unique_ptr<TransparentCartesianTeleopWAN> MakeSite(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                        qov::Role role, const qov::NetworkCfgStd& cfg) {
  return WithConnectRetries(
      [&] { return std::make_unique<TransparentCartesianTeleopWAN>(pairs, role, cfg, /*verbose=*/false); });
}

Eigen::Vector3d Position(const mox::Robot& robot) {
  const auto p = robot.states().tcp_pose;
  return Eigen::Vector3d(p[0], p[1], p[2]);
}

// The TCP position the simulator streams for `serial`.
Eigen::Vector3d Position(SimProcess& sim, const std::string& serial) {
  for (const auto& line : sim.Command(serial + " pose")) {
    const size_t at = line.find("tcp=");
    if (at == std::string::npos) continue;
    std::istringstream in(line.substr(at + 4));
    Eigen::Vector3d p;
    char comma = 0;
    in >> p.x() >> comma >> p.y() >> comma >> p.z();
    return p;
  }
  throw std::runtime_error("no pose of " + serial);
}

// What a site program says of a pair.
struct SiteStatus {
  bool initialized = false, started = false, engaged = false;
  std::set<std::string> issues;  // "CODE SIDE"
  bool Has(const std::string& code, const std::string& side) const { return issues.count(code + " " + side) > 0; }
};

SiteStatus StatusOf(SimProcess& site) {
  SiteStatus s;
  for (const auto& line : site.Command("status 0")) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "STATUS") {
      s.initialized = line.find("initialized=1") != std::string::npos;
      s.started = line.find("started=1") != std::string::npos;
      s.engaged = line.find("engaged=1") != std::string::npos;
    } else if (tag == "ISSUE") {
      std::string code, side;
      in >> code >> side;
      s.issues.insert(code + " " + side);
    }
  }
  return s;
}

bool HasIssue(const qov::TeleopStatus& status, TeleopIssueCode code, TeleopIssueSide side) {
  for (const auto& i : status.issues) {
    if (i.code == code && i.side == side) return true;
  }
  return false;
}

bool NetworkHealthy(const qov::TeleopStatus& status) {
  for (const auto& i : status.issues) {
    if (i.side == TeleopIssueSide::NETWORK) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Two sites, one pair
// ---------------------------------------------------------------------------

class WanSites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    leader_sn_ = "Kappa1-WL" + Pid();
    follower_sn_ = "Kappa1-WF" + Pid();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{leader_sn_, follower_sn_});
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      Sim(sn, "ready");
      Sim(sn, std::string("joints ") + kStartJoints);
    }
    port_ = wan_test::FreePort();
    leader_site_ = MakeSite({{leader_sn_, follower_sn_}}, qov::WAN_TELEOP_LEADER, SiteConfig(true, port_));
    leader_ = leader_site_->instance(0);
    follower_site_ = StartFollowerSite();
    ASSERT_TRUE(WaitFor([] { return NetworkHealthy(leader_site_->GetTeleopStatus(0)); }, 30s * kSlowBuild))
        << "no link";
  }
  static void TearDownTestSuite() {
    follower_site_.reset();
    leader_.reset();
    leader_site_.reset();
    sim_.reset();
  }

  void SetUp() override {
    for (const auto& sn : {leader_sn_, follower_sn_}) {
      Sim(sn, "operator_wrench 0 0 0 0 0 0");
      Sim(sn, "env off");
      Sim(sn, std::string("joints ") + kStartJoints);
    }
    leader_site_->Init(true, qov::ZeroFTSensor::Disable);
    leader_site_->Start();
    leader_site_->Engage(0, false);
    follower_site_->Command("init");
    follower_site_->Command("start");
  }
  void TearDown() override {
    if (!leader_site_->stopped(0)) leader_site_->Engage(0, false);
    leader_site_->Stop();
    follower_site_->Command("stop");
    SetLatencyLimits(kDefaultLatencyLimitMs);
  }

  static constexpr double kDefaultLatencyLimitMs = 200.0;
  // The largest limit a site takes.
  static constexpr double kMostLatencyLimitMs = 350.0;
  static void SetLatencyLimits(double ms) {
    leader_site_->SetTeleopLatencyLimit(0, ms);
    follower_site_->Command("limit 0 " + std::to_string(ms));
  }

  static std::unique_ptr<SimProcess> StartFollowerSite() {
    SimOptions options;
    options.program = TAVREL_WAN_SITE_PROGRAM;
    options.whitelist = {};
    options.extra_args = {"--role", "follower", "--server", "0", "--port", std::to_string(port_)};
    options.start_timeout = 60s * kSlowBuild;
    return std::make_unique<SimProcess>(std::vector<std::string>{leader_sn_, follower_sn_}, options);
  }
  static std::vector<std::string> Sim(const std::string& sn, const std::string& command) {
    return sim_->Command(sn + " " + command);
  }
  static qov_client::TransparentWANClient& LeaderClient() { return ImplAccess::Of(*leader_site_)->Client(0); }
  static Eigen::Vector3d FollowerPosition() { return Position(*sim_, follower_sn_); }

  // Waits until both arms stand still (TCP steady over four 50 ms looks in a
  // row, so one stalled simulator tick on a loaded machine does not pass).
  static void Settle() {
    Eigen::Vector3d l = Position(*leader_), f = FollowerPosition();
    Eigen::Vector3d l_step = Eigen::Vector3d::Zero(), f_step = Eigen::Vector3d::Zero();
    int still_looks = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::this_thread::sleep_for(50ms);
          const Eigen::Vector3d l2 = Position(*leader_), f2 = FollowerPosition();
          l_step = l2 - l;
          f_step = f2 - f;
          const bool still = l_step.norm() < 1e-5 && f_step.norm() < 1e-5;
          still_looks = still ? still_looks + 1 : 0;
          l = l2;
          f = f2;
          return still_looks >= 4;
        },
        15s * kSlowBuild))
        << "the arms never settled; in the last 50 ms look the leader moved " << l_step.transpose()
        << ", the follower " << f_step.transpose();
  }
  // Engaged, the follower pushed into a wall 2 cm ahead by the leader's
  // operator; returns once both rest there.
  static void PushIntoWall() {
    ASSERT_NO_FATAL_FAILURE(EngageBothSides());
    const Eigen::Vector3d f0 = FollowerPosition();
    Sim(follower_sn_, "env wall y " + std::to_string(f0.y() + 0.02) + " 3000");
    Sim(leader_sn_, "operator_wrench 0 4 0 0 0 0");
    // Both arms rest before they start to move, so stillness alone proves nothing yet.
    ASSERT_TRUE(WaitFor([&] { return FollowerPosition().y() > f0.y() + 0.015; }, 15s * kSlowBuild))
        << "the follower never reached the wall";
    ASSERT_NO_FATAL_FAILURE(Settle());
  }
  static void EngageBothSides() {
    leader_site_->Engage(0, true);
    ASSERT_TRUE(WaitFor([] { return StatusOf(*follower_site_).engaged; }, kWaitLimit * kSlowBuild))
        << "the follower never engaged";
  }

  static std::string leader_sn_, follower_sn_;
  static uint32_t port_;
  static std::unique_ptr<SimProcess> sim_;
  static std::unique_ptr<TransparentCartesianTeleopWAN> leader_site_;
  static std::unique_ptr<SimProcess> follower_site_;
  static std::shared_ptr<mox::Robot> leader_;
};

std::string WanSites::leader_sn_, WanSites::follower_sn_;
uint32_t WanSites::port_ = 0;
std::unique_ptr<SimProcess> WanSites::sim_;
std::unique_ptr<TransparentCartesianTeleopWAN> WanSites::leader_site_;
std::unique_ptr<SimProcess> WanSites::follower_site_;
std::shared_ptr<mox::Robot> WanSites::leader_;

// Every cycle of each side sends one record, and the other side receives
// them all (best effort on loopback: next to no loss while the link is not
// congested); the latency both measure is small and under the limit.
TEST_F(WanSites, RecordsArriveEveryMillisecond) {
  qov_client::TransparentWANClient& client = LeaderClient();
  // (records received, cycles) of the follower's site.
  auto follower_counts = [&] {
    std::istringstream in(follower_site_->Command("records 0").at(0));
    std::string tag;
    uint64_t received = 0, cycles = 0;
    in >> tag >> received >> cycles;
    return std::make_pair(received, cycles);
  };
  // A record is dropped rather than waited for under congestion, and a loaded
  // machine congests the link now and then: some window of 2000 cycles must
  // show next to no loss both ways. A side that skips cycles or loses records
  // by itself never gets one.
  std::string counts;
  EXPECT_TRUE(WaitFor(
      [&] {
        const uint64_t cycles0 = client.cycle_count(), received0 = client.peer_records_received();
        const auto follower0 = follower_counts();
        if (!WaitFor([&] { return client.cycle_count() >= cycles0 + 2000; })) return false;
        const auto follower1 = follower_counts();
        const uint64_t cycles = client.cycle_count() - cycles0;
        const uint64_t received = client.peer_records_received() - received0;
        const uint64_t follower_cycles = follower1.second - follower0.second;
        const uint64_t follower_received = follower1.first - follower0.first;
        counts = "leader received " + std::to_string(received) + " of " + std::to_string(follower_cycles) +
                 ", follower " + std::to_string(follower_received) + " of " + std::to_string(cycles);
        // The windows of the two counts differ by the few ms a command takes.
        return received * 100 >= follower_cycles * 95 && follower_received * 100 >= cycles * 95;
      },
      60s))
      << "in the last window: " << counts;
  // On one machine the whole-ms stamps may differ by nothing at all. A loaded
  // machine can hold one record back past the link's limits for a moment:
  // the state expected is waited for, not sampled once.
  double latency = -1;
  EXPECT_TRUE(WaitFor([&] {
    const bool timely = leader_site_->CheckTeleopConnectionLatency(0, latency);
    return (timely || latency == 0.0) && latency >= 0.0 && latency < 200.0;
  })) << latency;
  EXPECT_TRUE(WaitFor([] { return NetworkHealthy(leader_site_->GetTeleopStatus(0)); }));
  std::set<std::string> follower_issues;
  EXPECT_TRUE(WaitFor([&] {
    follower_issues = StatusOf(*follower_site_).issues;
    return std::none_of(follower_issues.begin(), follower_issues.end(),
                        [](const std::string& issue) { return issue.find("NETWORK") != std::string::npos; });
  })) << ::testing::PrintToString(follower_issues);
}

// Engaged, the follower's displacement is the leader's once both settle.
TEST_F(WanSites, EngagedFollowerFollowsTheLeader) {
  // A record late past the limit disengages the follower while the leader
  // moves on, and the two keep the offset: right, but not what is judged
  // here. A loaded machine delays records past 200 ms now and then.
  SetLatencyLimits(kMostLatencyLimitMs);
  ASSERT_NO_FATAL_FAILURE(EngageBothSides());
  ASSERT_NO_FATAL_FAILURE(Settle());
  const Eigen::Vector3d l0 = Position(*leader_), f0 = FollowerPosition();
  Sim(leader_sn_, "operator_wrench 0 3 0 0 0 0");
  ASSERT_TRUE(WaitFor([&] { return (Position(*leader_) - l0).y() > 0.02; }));
  Sim(leader_sn_, "operator_wrench 0 0 0 0 0 0");
  ASSERT_NO_FATAL_FAILURE(Settle());
  // Both arms at rest is not yet the end: a follower site starved for a
  // moment holds its arm still until it runs again. It must come to where
  // the leader went.
  Eigen::Vector3d dl, df;
  EXPECT_TRUE(WaitFor(
      [&] {
        dl = Position(*leader_) - l0;
        df = FollowerPosition() - f0;
        return (df - dl).norm() < 0.003;
      },
      30s))
      << "leader moved " << dl.transpose() << ", follower " << df.transpose();
  EXPECT_GT(dl.y(), 0.02);

  // Disengaged, the follower holds while the leader moves on.
  leader_site_->Engage(0, false);
  ASSERT_TRUE(WaitFor([] { return !StatusOf(*follower_site_).engaged; }));
  const Eigen::Vector3d f1 = FollowerPosition();
  Sim(leader_sn_, "operator_wrench 0 -3 0 0 0 0");
  const Eigen::Vector3d l1 = Position(*leader_);
  ASSERT_TRUE(WaitFor([&] { return (l1 - Position(*leader_)).y() > 0.02; }));
  Sim(leader_sn_, "operator_wrench 0 0 0 0 0 0");
  EXPECT_LT((FollowerPosition() - f1).norm(), 1e-3);
}

// The follower meets a wall: its contact force, fed back through its
// records, holds the leader against the operator's push.
TEST_F(WanSites, ContactForceOnTheFollowerReachesTheLeader) {
  // Without the feedback the leader would drift at about 0.18 m/s for as
  // long as the operator pushes; with it, both come to rest at the wall.
  // A record late past the limit zeroes the contact force the leader uses
  // and disengages the follower, as it must, and the leader drifts on until
  // records come in time again: right, but not what is judged here, and a
  // loaded machine (a sanitizer build most of all) delays records past
  // 200 ms now and then.
  SetLatencyLimits(kMostLatencyLimitMs);
  ASSERT_NO_FATAL_FAILURE(PushIntoWall());
  const Eigen::Vector3d rest = Position(*leader_);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT((Position(*leader_) - rest).norm(), 2e-3);
  const std::string contact = Sim(follower_sn_, "contact").at(0);
  EXPECT_EQ(contact.rfind("CONTACT ", 0), 0u);
  EXPECT_LT(std::stod(contact.substr(contact.find(',') + 1)), -2.0) << contact;
}

// The follower's process dies in contact: the leader reports a lost link
// within the bound, and the stale contact force no longer holds it back.
// A new follower process reconnects and the pair engages again.
TEST_F(WanSites, KilledFollowerIsDisconnectedAndARestartedOneEngagesAgain) {
  ASSERT_NO_FATAL_FAILURE(PushIntoWall());
  const Eigen::Vector3d held = Position(*leader_);

  follower_site_->Kill9();
  ASSERT_TRUE(WaitFor([] {
    return HasIssue(leader_site_->GetTeleopStatus(0), TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK);
  }));
  const qov::TeleopStatus lost = leader_site_->GetTeleopStatus(0);
  EXPECT_FALSE(lost.engaged);  // reported so while the link is down
  EXPECT_TRUE(lost.started);
  // Only the operator's push drives the leader now.
  ASSERT_TRUE(WaitFor([&] { return (Position(*leader_) - held).y() > 0.02; }));
  Sim(leader_sn_, "operator_wrench 0 0 0 0 0 0");
  Sim(follower_sn_, "env off");

  follower_site_ = StartFollowerSite();
  ASSERT_TRUE(WaitFor([] { return NetworkHealthy(leader_site_->GetTeleopStatus(0)); }, 30s));
  follower_site_->Command("init");
  follower_site_->Command("start");
  // The leader never left the engaged state: the new follower follows it.
  ASSERT_TRUE(WaitFor([] { return StatusOf(*follower_site_).engaged; }));
  EXPECT_TRUE(WaitFor([] { return leader_site_->GetTeleopStatus(0).engaged; }));
}

// ---------------------------------------------------------------------------
// One site against a peer of another version
// ---------------------------------------------------------------------------

TEST(WanSitePeerVersion, OtherVersionDrivesButIsNotTrusted) {
  const std::string leader = "Kappa1-VL" + Pid(), follower = "Kappa1-VF" + Pid();
  SimProcess sim({leader});
  sim.Command(leader + " ready");
  const uint32_t port = wan_test::FreePort();
  LogCapture log(spdlog::level::info);
  auto site = MakeSite({{leader, follower}}, qov::WAN_TELEOP_LEADER, SiteConfig(true, port));

  // The other site, speaking through a session of its own.
  teleop_service::NetworkCfgStd peer_cfg;
  peer_cfg.public_ipv4_address = "127.0.0.1";
  peer_cfg.listening_port = port;
  auto peer = std::make_shared<teleop_service::TeleopSession>(peer_cfg);
  teleop_service::RealtimePublisher<CartTeleopData> publisher(
      peer->session, "tavrel_qov/" + leader + "-" + follower + "/follower_tx");
  CartTeleopData record;
  record.version = "v1.6.2";
  record.issue_bits = 0x04;
  const auto send_until = [&](auto&& done) {
    return WaitFor(
        [&] {
          for (int i = 0; i < 20; ++i) {
            record.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
            publisher.Publish(record);
            std::this_thread::sleep_for(1ms);
          }
          return done();
        },
        20s);
  };
  const std::string incompatible =
      "error|" + kTag + " Incompatible WAN teleop protocol: local QOV version 'v1.6.3', remote 'v1.6.2'";
  ASSERT_TRUE(send_until([&] { return log.Contains(incompatible); }));
  double latency = -1;
  // Its stamps are used: checked while it sends, as a link without records goes stale.
  EXPECT_TRUE(send_until([&] { return site->CheckTeleopConnectionLatency(0, latency); })) << latency;
  EXPECT_FALSE(HasIssue(site->GetTeleopStatus(0), TeleopIssueCode::SINGULARITY, TeleopIssueSide::FOLLOWER));

  record.version = "v1.6.3";
  EXPECT_TRUE(send_until(
      [&] { return HasIssue(site->GetTeleopStatus(0), TeleopIssueCode::SINGULARITY, TeleopIssueSide::FOLLOWER); }));
}

// ---------------------------------------------------------------------------
// Construction and the task of each pair
// ---------------------------------------------------------------------------

TEST(WanSiteConstruction, RefusalsComeBeforeWhatTheyWouldHaveOpened) {
  // Nobody listens here: a session that got that far would fail differently.
  const uint32_t closed = wan_test::FreePort();
  const qov::NetworkCfgStd client = SiteConfig(false, closed);
  ExpectThrowText<std::invalid_argument>(
      [&] {
        TransparentCartesianTeleopWAN({{"Kappa1-A1", "Kappa1-B1"}, {"Kappa1-A2", "Kappa1-B2"}, {"Kappa1-A3", "Kappa1-B3"}},
                                      qov::WAN_TELEOP_LEADER, client);
      },
      kTag + " size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2");
  qov::NetworkCfgStd bad = client;
  bad.listening_port = 0;
  ExpectThrowText<std::invalid_argument>(
      [&] { TransparentCartesianTeleopWAN({{"Kappa1-A1", "Kappa1-B1"}}, qov::WAN_TELEOP_LEADER, bad); },
      kTag + " Invalid listening_port.");
  bad = client;
  bad.public_ipv4_address = "10.0.0.01";
  ExpectThrowText<std::invalid_argument>(
      [&] { TransparentCartesianTeleopWAN({{"Kappa1-A1", "Kappa1-B1"}}, qov::WAN_TELEOP_LEADER, bad); },
      kTag + " Invalid public IPv4 address.");

  // The role is checked once the session is open, before any robot.
  const qov::NetworkCfgStd server = SiteConfig(true, wan_test::FreePort());
  for (qov::Role role : {qov::UNKNOWN, qov::LAN_TELEOP}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { TransparentCartesianTeleopWAN({{"Kappa1-A1", "Kappa1-B1"}}, role, server); },
        kTag + " Invalid role provided.");
  }
}

TEST(WanSiteConstruction, WithoutPairsEveryIndexIsRefused) {
  LogCapture log(spdlog::level::info);
  TransparentCartesianTeleopWAN site({}, qov::UNKNOWN, SiteConfig(true, wan_test::FreePort()));
  EXPECT_EQ(site.role(), qov::UNKNOWN);
  const std::string refused = kTag + " Input parameter [idx] is outside the valid range";
  qov::AxisLock lock;
  qov::TeleopStatus status;
  double latency = 0;
  const std::vector<std::function<void()>> calls = {
      [&] { site.stopped(0); },
      [&] { site.robot_pair_sn(0); },
      [&] { site.InitWithIdx(0); },
      [&] { site.StartWithIdx(0); },
      [&] { site.StopWithIdx(0); },
      [&] { site.Engage(0, true); },
      [&] { site.fault(0); },
      [&] { site.digital_inputs(0); },
      [&] { site.instance(0); },
      [&] { site.CheckTeleopConnectionLatency(0, latency); },
      [&] { site.SetTeleopLatencyLimit(0, 100.0); },
      [&] { site.SetAxisLockCmd(0, lock); },
      [&] { site.GetAxisLockState(0, lock); },
      [&] { site.GetAxisLockState(0); },
      [&] { site.GetTeleopStatus(0, status); },
      [&] { site.GetTeleopStatus(0); },
      [&] { site.SetMaxContactWrench(0, {}); },
      [&] { site.SetNullSpacePosture(0, {}); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectThrowText<std::invalid_argument>(calls[i], refused);
  }
  EXPECT_TRUE(site.ClearFault(0).empty());
  site.Init(true, qov::ZeroFTSensor::Disable);
  site.Start();
  site.Stop();
  site.HomeAll();
  EXPECT_EQ(log.Count("warning|[tavrel::qov::TransparentCartesianTeleopWAN::Init] Skipping force/torque sensor "
                      "calibration as per user request."),
            1u);
  const auto lines = log.Lines();
  EXPECT_EQ(lines.at(0), "info|| | | | | | | | Tavrel QOV v1.6.3 | | | | | | | |");
  EXPECT_TRUE(log.Contains("info|[tavrel::qov::TransparentCartesianTeleopWAN::HomeAll] All connected robots of the "
                           "current role homed"));
}

TEST(WanSiteTasks, OneTaskPerPairWithItsNameAndPriorityAndTeardownStopsTheRobots) {
  const std::vector<std::string> serials = {"Kappa1-TA" + Pid(), "Kappa1-TB" + Pid(), "Kappa1-TC" + Pid(),
                                            "Kappa1-TD" + Pid()};
  SimProcess sim({serials[0], serials[2]});  // this site's robots: the two leaders
  for (const auto& sn : {serials[0], serials[2]}) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints " + kStartJoints);
  }
  LogCapture log(spdlog::level::info);
  auto site = MakeSite({{serials[0], serials[1]}, {serials[2], serials[3]}}, qov::WAN_TELEOP_LEADER,
                       SiteConfig(true, wan_test::FreePort()));
  const int top = ImplAccess::Of(*site)->scheduler_->max_priority();
  const auto tasks = TaskPriorities();
  ASSERT_EQ(tasks.count("StepTeleop[0]"), 1u);
  ASSERT_EQ(tasks.count("StepTeleop[1]"), 1u);
  EXPECT_EQ(tasks.find("StepTeleop[0]")->second, top);
  EXPECT_EQ(tasks.find("StepTeleop[1]")->second, top - 1);
  EXPECT_EQ(site->robot_pair_sn(1), std::make_pair(serials[2], serials[3]));
  EXPECT_EQ(site->ClearFault(0).size(), 2u);

  // Both pairs tick from construction on, without a peer and before Init.
  auto* impl = ImplAccess::Of(*site);
  ASSERT_TRUE(WaitFor([&] { return impl->Client(0).cycle_count() > 100 && impl->Client(1).cycle_count() > 100; }));
  EXPECT_TRUE(HasIssue(site->GetTeleopStatus(1), TeleopIssueCode::NETWORK_DISCONNECTED, TeleopIssueSide::NETWORK));

  site->Init(true, qov::ZeroFTSensor::Disable);
  site->Start();
  ExpectThrowText<std::logic_error>(
      [&] { site->HomeAll(); },
      "[tavrel::qov::TransparentCartesianTeleopWAN::HomeAll] Cannot home robots while teleoperation is running, "
      "please call Stop() first");
  EXPECT_FALSE(site->stopped(0));
  site->Stop();
  EXPECT_TRUE(site->stopped(0) && site->stopped(1));
  site->HomeAll();  // both robots run "Home" and report it reached
  site->Init(true, qov::ZeroFTSensor::Disable);
  site->Start();
  site.reset();  // stops both pairs, then the tasks
  for (const auto& sn : {serials[0], serials[2]}) {
    EXPECT_EQ(sim.Command(sn + " status").at(0).rfind("MODE 1 ", 0), 0u) << sn;
  }
  const auto lines = log.Lines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto stopped_at =
      at("info|[tavrel::qov::TransparentCartesianTeleopWAN::Stop] Teleoperation control loop has stopped");
  const auto exited_at = at("info|>>>>> Tavrel QOV exited <<<<<");
  EXPECT_LT(stopped_at, exited_at);
  EXPECT_LT(exited_at, static_cast<std::ptrdiff_t>(lines.size()));
}

// The first pair's controller dies: its robot cannot be stopped, yet the
// second pair's robot is stopped and the tasks end.
TEST(WanSiteTasks, TeardownGoesOnWhenOneRobotCannotBeStopped) {
  const std::string first = "Kappa1-DA" + Pid(), second = "Kappa1-DC" + Pid();
  SimProcess dying({first});
  SimProcess living({second});
  for (auto* sim : {&dying, &living}) sim->Command((sim == &dying ? first : second) + " ready");
  auto site = MakeSite({{first, "Kappa1-DB" + Pid()}, {second, "Kappa1-DD" + Pid()}}, qov::WAN_TELEOP_LEADER,
                       SiteConfig(true, wan_test::FreePort()));
  site->Init(true, qov::ZeroFTSensor::Disable);
  site->Start();
  dying.Kill9();
  LogCapture log(spdlog::level::info);
  site.reset();
  size_t errors = 0;
  for (const auto& line : log.Lines()) errors += line.rfind("error|" + kTag, 0) == 0;
  EXPECT_GE(errors, 1u) << log.text();
  EXPECT_EQ(living.Command(second + " status").at(0).rfind("MODE 1 ", 0), 0u);
  EXPECT_TRUE(log.Contains("info|>>>>> Tavrel QOV exited <<<<<"));
}

// One stop says the loop stopped once: the class's Stop says it, and the
// teardown after it has nothing left to stop; without a Stop the teardown
// says it.
TEST(WanSiteTasks, OneStopSaysTheLoopStoppedOnce) {
  const std::string sn = "Kappa1-SA" + Pid();
  SimProcess sim({sn});
  sim.Command(sn + " ready");
  sim.Command(sn + " joints " + kStartJoints);
  const std::string line = "info|[tavrel::qov::TransparentCartesianTeleopWAN::Stop] Teleoperation control loop has "
                           "stopped";
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "Stop, then destruction" : "destruction alone");
    auto site = MakeSite({{sn, "Kappa1-SB" + Pid()}}, qov::WAN_TELEOP_LEADER, SiteConfig(true, wan_test::FreePort()));
    site->Init(true, qov::ZeroFTSensor::Disable);
    site->Start();
    LogCapture log(spdlog::level::info);
    if (stop_first) site->Stop();
    site.reset();
    EXPECT_EQ(log.Count(line), 1u) << log.text();
    EXPECT_EQ(log.Count("info|>>>>> Tavrel QOV exited <<<<<"), 1u);
    EXPECT_EQ(sim.Command(sn + " status").at(0).rfind("MODE 1 ", 0), 0u);
  }
}

// ---------------------------------------------------------------------------
// One side's client over a simulated robot, stepped by hand
// ---------------------------------------------------------------------------

class WanClientOverARobot : public ::testing::Test {
 protected:
  void SetUp() override {
    sn_ = "Kappa1-C" + Pid();
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{sn_});
    sim_->Command(sn_ + " ready");
    sim_->Command(sn_ + " joints " + kStartJoints);
    teleop_service::NetworkCfgStd cfg;
    cfg.is_tcp_server = true;
    cfg.public_ipv4_address = "127.0.0.1";
    cfg.listening_port = wan_test::FreePort();
    session_ = std::make_shared<teleop_service::TeleopSession>(cfg);
    client_ = WithConnectRetries([&] {
      return std::make_unique<qov_client::TransparentWANClient>(std::make_pair(sn_, std::string("Kappa1-X")),
                                                                session_, qov::WAN_TELEOP_LEADER,
                                                                SiteConfig(true, cfg.listening_port), false);
    });
  }
  std::string sn_;
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<teleop_service::TeleopSession> session_;
  std::unique_ptr<qov_client::TransparentWANClient> client_;
};

TEST_F(WanClientOverARobot, StepAllocatesNothingOnceWarm) {
  client_->Init(true);
  client_->Start();
  sim_->Command(sn_ + " operator_wrench 0 1 0 0 0 0");
  for (int i = 0; i < 100; ++i) {
    client_->Step();
    std::this_thread::sleep_for(1ms);
  }
  const long before = test::ThreadAllocations();
  for (int i = 0; i < 700; ++i) {
    client_->Step();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(test::ThreadAllocations() - before, 0);
  EXPECT_TRUE(client_->started()) << "the steps failed";
  client_->Stop();
}

TEST_F(WanClientOverARobot, BringUpSaysWhatItDoesInOrder) {
  const std::string init = "[tavrel::qov::TransparentCartesianTeleopWAN::Init] ";
  {
    LogCapture log(spdlog::level::info);
    client_->SendEnableSignal();
    client_->WaitForOperational();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"info|" + init + "Robot " + sn_ + " is already operational"});
  }
  sim_->Command(sn_ + " estop 1");
  ASSERT_TRUE(WaitFor([&] { return !client_->instance()->operational(); }));
  ExpectThrowText<std::runtime_error>([&] { client_->SendEnableSignal(); },
                                      init + "E-stop of robot [" + sn_ + "] has not been released");
  sim_->Command(sn_ + " estop 0");
  sim_->Command(sn_ + " minor_fault 200");
  ASSERT_TRUE(WaitFor([&] { return client_->instance()->fault(); }));
  {
    LogCapture log(spdlog::level::info);
    client_->SendEnableSignal();
    client_->WaitForOperational();
    const std::vector<std::string> expected = {
        "warning|" + init + "Fault occurred on robot " + sn_ + ", trying to clear ...",
        "info|" + init + "Fault on robot " + sn_ + " is cleared",
        "info|" + init + "Enabling robot " + sn_ + " ...",
    };
    std::vector<std::string> seen;
    for (const auto& l : log.Lines()) {
      if (l.find(init) != std::string::npos && seen.size() < expected.size()) seen.push_back(l);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(client_->instance()->operational());
  }
  // A zeroing that never ends is given up when the robot faults, naming it.
  sim_->Command(sn_ + " primitive ZeroFTSensor 100 never");
  client_->SendCaliSensorSignal();
  std::thread fault([&] {
    std::this_thread::sleep_for(300ms);
    sim_->Command(sn_ + " minor_fault 100");
  });
  try {
    client_->WaitForCaliSensorDone();
    ADD_FAILURE() << "the zeroing was waited out";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(kTag + " Robot " + sn_ + ": ", 0), 0u) << e.what();
  }
  fault.join();
  sim_->Command(sn_ + " primitive ZeroFTSensor 100 ok");
  client_->SendEnableSignal();  // clears the fault the primitive left
  client_->WaitForOperational();
  // Sensor zeroing, then Init, restore the level the application had set.
  spdlog::set_level(spdlog::level::warn);
  client_->SendCaliSensorSignal();
  client_->WaitForCaliSensorDone();
  client_->Init(true);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  spdlog::set_level(spdlog::level::info);
  EXPECT_TRUE(client_->initialized());

  // Stop leaves a robot in fault alone.
  sim_->Command(sn_ + " minor_fault -1");
  ASSERT_TRUE(WaitFor([&] { return client_->instance()->fault(); }));
  LogCapture log(spdlog::level::info);
  client_->Stop();
  EXPECT_TRUE(log.Contains("warning|[tavrel::qov::TransparentCartesianTeleopWAN::Stop] Robot " + sn_ +
                           " is in fault state, skipping Stop()"));
  EXPECT_FALSE(client_->initialized());
}

TEST(WanClientConstruction, UnreachableRobotIsRetaggedAndTheLogLevelRestored) {
  teleop_service::NetworkCfgStd cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = wan_test::FreePort();
  auto session = std::make_shared<teleop_service::TeleopSession>(cfg);
  spdlog::set_level(spdlog::level::warn);
  const std::string nobody = "Kappa1-N" + Pid();
  try {
    qov_client::TransparentWANClient client({"Kappa1-X", nobody}, session, qov::WAN_TELEOP_FOLLOWER,
                                            SiteConfig(true, cfg.listening_port), false);
    ADD_FAILURE() << "connected to nobody";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(kTag + " ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(nobody), std::string::npos) << e.what();
  }
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace tavrel::test
