// Both sites' clients of remote gripper control over two zenoh peer sessions
// on loopback, the follower's on a simulated robot with its gripper: what
// each side accepts, every text the leader can see, the states and their
// age, and what the follower's client leaves behind when it goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <tavrel/mox/robot.h>

#include "common/capture.h"
#include "common/expect.h"
#include "common/sim_process.h"
#include "common/text.h"
#include "common/wait.h"
#include "robot/robot_client_fixture.h"
#include "teleop_service/support.h"
#include "teleop_wan/gripper_fakes.h"
#include "teleop_wan/gripper_remote_client.h"

namespace tavrel {
namespace qov_client {
namespace {

using teleop_service::TeleopSession;
using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;

const std::string kTag = "[tavrel::qov::GripperRemoteControl]";
const std::string kFollowerFailed = kTag + " Follower failed to execute lifecycle command: ";

class GripperClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared;
    s_->leader_sn = test::UniqueSerial("GL");
    s_->follower_sn = test::UniqueSerial("GF");
    s_->sim = std::make_unique<test::SimProcess>(std::vector<std::string>{s_->leader_sn, s_->follower_sn});
    for (const std::string& sn : {s_->leader_sn, s_->follower_sn}) {
      s_->sim->Command(sn + " ready");
    }
    s_->sim->Command(s_->follower_sn + " device on");
    s_->leader_robot = std::shared_ptr<mox::Robot>(test::ConnectRobot(s_->leader_sn));
    s_->follower_robot = std::shared_ptr<mox::Robot>(test::ConnectRobot(s_->follower_sn));
    ASSERT_TRUE(WaitFor([] { return s_->follower_robot->operational(); }));
    teleop_service::NetworkCfgStd cfg;
    cfg.is_tcp_server = true;
    cfg.public_ipv4_address = "127.0.0.1";
    cfg.listening_port = wan_test::FreePort();
    s_->leader_site = std::make_shared<TeleopSession>(cfg);
    cfg.is_tcp_server = false;
    s_->follower_site = std::make_shared<TeleopSession>(cfg);
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  std::pair<std::string, std::string> Pair() const { return {s_->leader_sn, s_->follower_sn}; }

  std::unique_ptr<GripperRemoteControlClient> Leader(GripperRemoteControlClient::Parts parts = {}) {
    return std::make_unique<GripperRemoteControlClient>(Pair(), s_->leader_robot, s_->leader_site,
                                                        qov::WAN_TELEOP_LEADER, false, std::move(parts));
  }
  std::unique_ptr<GripperRemoteControlClient> Follower() {
    return std::make_unique<GripperRemoteControlClient>(Pair(), s_->follower_robot, s_->follower_site,
                                                        qov::WAN_TELEOP_FOLLOWER, true);
  }

  std::vector<std::string> Sim(const std::string& command) { return s_->sim->Command(s_->follower_sn + " " + command); }
  // "<enabled or -> <initialized> <target> <velocity> <force limit>" of the simulated gripper.
  std::string SimGripper() {
    for (const auto& line : Sim("device gripper")) {
      if (line.rfind("GRIPPER ", 0) == 0) return line.substr(8);
    }
    return "<no answer>";
  }

  // Enable over the link until the follower's lifecycle server is known.
  static void EnableWhenReachable(GripperRemoteControlClient& leader, const std::string& name) {
    std::string last;
    const bool done = WaitFor([&] {
      try {
        leader.Enable(name);
        return true;
      } catch (const std::runtime_error& e) {
        last = e.what();
        return false;
      }
    });
    ASSERT_TRUE(done) << last;
  }

  struct Shared {
    std::string leader_sn, follower_sn;
    std::unique_ptr<test::SimProcess> sim;
    std::shared_ptr<mox::Robot> leader_robot, follower_robot;
    std::shared_ptr<TeleopSession> leader_site, follower_site;
    ~Shared() {
      follower_site.reset();
      leader_site.reset();
      follower_robot.reset();
      leader_robot.reset();
    }
  };
  static Shared* s_;
};
GripperClients::Shared* GripperClients::s_ = nullptr;

TEST_F(GripperClients, ConstructionChecksInOrder) {
  const auto make = [&](std::shared_ptr<mox::Robot> robot, std::shared_ptr<TeleopSession> session, qov::Role role) {
    GripperRemoteControlClient client(Pair(), std::move(robot), std::move(session), role, false);
  };
  ExpectThrowText<std::invalid_argument>([&] { make(nullptr, nullptr, qov::UNKNOWN); },
                                         kTag + " Null mox::Robot instance from the arm teleop instance");
  ExpectThrowText<std::invalid_argument>([&] { make(s_->leader_robot, nullptr, qov::UNKNOWN); },
                                         kTag + " Null TeleopSession");
  for (qov::Role role : {qov::UNKNOWN, qov::LAN_TELEOP, static_cast<qov::Role>(7)}) {
    ExpectThrowText<std::invalid_argument>([&] { make(s_->leader_robot, s_->leader_site, role); },
                                           kTag + " Invalid role provided.");
  }
}

// Leader operations on the follower's client and the follower's on the
// leader's: the role check comes before any argument check.
TEST_F(GripperClients, EachSideRefusesTheOthersOperations) {
  auto leader = Leader();
  auto follower = Follower();
  const struct {
    const char* operation;
    std::function<void(GripperRemoteControlClient&)> call;
  } leader_only[] = {
      {"Move", [](GripperRemoteControlClient& c) { c.Move(0.05, 0.1, 20); }},
      {"Grasp", [](GripperRemoteControlClient& c) { c.Grasp(10); }},
      {"Stop", [](GripperRemoteControlClient& c) { c.Stop(); }},
      {"Enable", [](GripperRemoteControlClient& c) { c.Enable(""); }},
      {"Disable", [](GripperRemoteControlClient& c) { c.Disable(); }},
      {"Init", [](GripperRemoteControlClient& c) { c.Init(); }},
  };
  for (const auto& op : leader_only) {
    ExpectThrowText<std::logic_error>([&] { op.call(*follower); },
                                      kTag + "::" + op.operation + " This instance is not initialized as leader robot.");
  }
  ExpectThrowText<std::logic_error>([&] { leader->EnableLocal("Gripper"); },
                                    kTag + "::EnableLocal This instance is not initialized as follower robot.");
  ExpectThrowText<std::invalid_argument>([&] { leader->Enable(""); },
                                         kTag + "::Enable Input parameter [gripper_name] is empty");
  ExpectThrowText<std::invalid_argument>([&] { leader->Enable("Grip\xfe"); },
                                         kTag + "::Enable Input parameter [gripper_name] is not valid UTF-8");
  ExpectThrowText<std::invalid_argument>([&] { follower->EnableLocal(""); },
                                         kTag + " Input parameter [gripper_name] is empty");
  // Nothing is enabled on the follower's site yet.
  ExpectThrowText<std::logic_error>([&] { follower->states(); }, kTag + " No gripper is enabled");
  ExpectThrowText<std::logic_error>([&] { follower->params(); }, kTag + " No gripper is enabled");
  EXPECT_EQ(leader->robot(), s_->leader_robot);
  EXPECT_EQ(follower->robot(), s_->follower_robot);
}

// The leader's stored states: none yet, then the newest record whatever its
// stamp, aged against the leader's own wall clock; malformed payloads never
// reach it.
TEST_F(GripperClients, LeaderStatesAndTheirAge) {
  auto clock = std::make_shared<test::FakeClock>();
  GripperRemoteControlClient::Parts parts;
  parts.clock = clock;
  GripperRemoteControlClient leader({"A-1", "B-2"}, s_->leader_robot, s_->leader_site, qov::WAN_TELEOP_LEADER, false,
                                    parts);
  const std::string none = kTag +
                           " No gripper states received from follower, please check the WAN connection and that the "
                           "gripper is enabled on the follower";
  ExpectThrowText<std::runtime_error>([&] { leader.states(); }, none);
  ExpectThrowText<std::runtime_error>([&] { leader.params(); }, none);

  auto far = std::make_shared<teleop_service::Publisher<GripperRemoteControlStates>>(
      s_->follower_site->session, "tavrel_qov/A-1-B-2/gripper/states");
  GripperRemoteControlStates record;
  record.width = 0.03;
  record.force = 7.5;
  record.is_moving = true;
  record.min_width = 0.001;
  record.max_width = 0.1;
  record.min_vel = 0.01;
  record.max_vel = 0.2;
  record.min_force = 5;
  record.max_force = 40;
  record.timestamp_ms = clock->WallMs() - 1000;
  ASSERT_TRUE(WaitFor([&] {
    far->Publish(record);
    try {
      leader.states();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  const mox::GripperStates states = leader.states();  // exactly 1000 ms old
  EXPECT_EQ(states.width, 0.03);
  EXPECT_EQ(states.force, 7.5);
  EXPECT_TRUE(states.is_moving);
  const mox::GripperLimits limits = leader.params();
  EXPECT_EQ(limits.name, "");
  EXPECT_EQ(std::vector<double>({limits.min_width, limits.max_width, limits.min_vel, limits.max_vel,
                                 limits.min_force, limits.max_force}),
            std::vector<double>({0.001, 0.1, 0.01, 0.2, 5, 40}));
  clock->Advance(std::chrono::milliseconds(1));
  const std::string stale = kTag + " Gripper states are stale (age 1001 ms), the follower side may have stopped";
  ExpectThrowText<std::runtime_error>([&] { leader.states(); }, stale);
  ExpectThrowText<std::runtime_error>([&] { leader.params(); }, stale);

  // A record stamped in the future (the follower's clock ahead) is returned;
  // a 74-byte payload sent before it never replaces it.
  zenoh::Session::PublisherOptions options;
  options.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
  auto raw = s_->follower_site->session->declare_publisher(zenoh::KeyExpr("tavrel_qov/A-1-B-2/gripper/states"),
                                                           std::move(options));
  GripperRemoteControlStates bad = record;
  bad.width = 0.09;
  std::vector<uint8_t> long_payload = teleop_service::EncodeRecord(bad).vector();
  long_payload.push_back(0);
  raw.put(zenoh::Bytes(long_payload));
  record.width = 0.04;
  record.timestamp_ms = clock->WallMs() + 5000;
  far->Publish(record);
  ASSERT_TRUE(WaitFor([&] {
    try {
      return leader.states().width == 0.04;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
}

// Lifecycle requests and commands across the link to the simulated
// gripper, and every failure text the follower can send back.
TEST_F(GripperClients, LeaderDrivesTheFollowersGripper) {
  auto follower = Follower();
  auto leader = Leader();
  LogCapture log;

  // A stop before anything is enabled reaches the follower and is ignored.
  ASSERT_TRUE(WaitFor([&] {
    leader->Stop();
    return log.Contains("warning|" + kTag +
                        " Received gripper command but no gripper is enabled, issue an Enable RPC first");
  }));

  EnableWhenReachable(*leader, "Gripper");
  EXPECT_EQ(SimGripper().substr(0, 7), "Gripper");
  EXPECT_TRUE(log.Contains("info|" + kTag + " Enabled gripper [Gripper]")) << log.text();
  leader->Enable("Gripper");  // already enabled: success, nothing sent
  EXPECT_TRUE(log.Contains("info|" + kTag + " Gripper [Gripper] is already enabled, skip enable"));

  // States arrive every 10 ms from now on.
  ASSERT_TRUE(WaitFor([&] {
    try {
      return leader->params().max_force == 40.0;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  EXPECT_EQ(follower->params().name, "Gripper");

  leader->Init();
  ASSERT_TRUE(WaitFor([&] { return test::Split(SimGripper(), ' ')[1] == "1"; })) << SimGripper();
  leader->Move(0.05, 0.1, 20);
  ASSERT_TRUE(WaitFor([&] { return test::Split(SimGripper(), ' ')[2].rfind("0.05", 0) == 0; })) << SimGripper();
  ASSERT_TRUE(WaitFor([&] {
    try {
      const mox::GripperStates s = leader->states();
      return !s.is_moving && std::abs(s.width - 0.05) < 1e-3;
    } catch (const std::runtime_error&) {
      return false;
    }
  })) << "the fingers did not reach 0.05 as seen from the leader";
  leader->Grasp(12);
  ASSERT_TRUE(WaitFor([&] { return test::Split(SimGripper(), ' ')[4].rfind("12", 0) == 0; })) << SimGripper();
  leader->Stop();

  leader->Disable();
  EXPECT_EQ(SimGripper().substr(0, 1), "-");
  // No states are published any more: the stored ones age until stale.
  ASSERT_TRUE(WaitFor([&] {
    try {
      leader->states();
      return false;
    } catch (const std::runtime_error& e) {
      return test::Contains(e.what(), "Gripper states are stale (age ");
    }
  }));

  ExpectThrowText<std::runtime_error>([&] { leader->Init(); }, kFollowerFailed + "No gripper is enabled");
  ExpectThrowText<std::runtime_error>([&] { leader->Disable(); },
                                      kFollowerFailed + "[tavrel::mox::Gripper::Disable] No gripper enabled");
  ExpectThrowText<std::runtime_error>([&] { leader->Enable("Nope"); },
                                      kFollowerFailed +
                                          "[tavrel::mox::Gripper::Enable] The specified gripper [Nope] does not exist");
  EXPECT_TRUE(log.Contains("error|" + kTag +
                           " Failed to execute lifecycle command type 1: [tavrel::mox::Gripper::Disable] No gripper "
                           "enabled"));

  // A request type the follower does not know, sent by hand.
  teleop_service::RpcClient<GripperRpcRequest, GripperRpcReply> raw(s_->leader_site->session,
                                                                     MakeGripperKeys(Pair().first, Pair().second).rpc);
  GripperRpcRequest seven;
  seven.type = static_cast<GripperRpcCmdType>(7);
  GripperRpcReply reply;
  ASSERT_TRUE(raw.Call(seven, reply, 5.0));
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "Unknown RPC command type: 7");

  // With the e-stop pressed an enable fails before the gripper is touched.
  Sim("estop 1");
  ASSERT_TRUE(WaitFor([] { return !s_->follower_robot->estop_released(); }));
  ExpectThrowText<std::runtime_error>(
      [&] { leader->Enable("Gripper"); },
      kFollowerFailed + kTag + " E-stop of robot [" + s_->follower_sn + "] has not been released");
  Sim("estop 0");
  Sim("ready");
  ASSERT_TRUE(WaitFor([] { return s_->follower_robot->operational(); }));
}

// The follower's client stops an enabled gripper when it goes and leaves it
// enabled; afterwards the leader's requests fail within their time-out.
TEST_F(GripperClients, FollowerLeavesTheGripperStoppedAndEnabled) {
  auto leader = Leader();
  {
    auto follower = Follower();
    follower->EnableLocal("Gripper2");
    EXPECT_EQ(SimGripper().substr(0, 8), "Gripper2");
    ASSERT_TRUE(WaitFor([&] {
      try {
        return leader->params().min_width > 0.0;  // Gripper2's own limits
      } catch (const std::runtime_error&) {
        return false;
      }
    }));
    Sim("device clear_commands");
  }
  EXPECT_EQ(SimGripper().substr(0, 8), "Gripper2") << "left enabled";
  bool stop_sent = false;
  for (const auto& line : Sim("device commands")) stop_sent = stop_sent || test::Contains(line, "Gripper2");
  EXPECT_TRUE(stop_sent) << "no command reached the gripper at the end";
  const auto start = std::chrono::steady_clock::now();
  ExpectThrowText<std::runtime_error>([&] { leader->Init(); },
                                      kTag +
                                          " Gripper lifecycle RPC timed out or failed, please check the WAN "
                                          "connection and the follower side status");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Clean up for the other tests: a new follower disables what is left.
  auto follower = Follower();
  EnableWhenReachable(*leader, "Gripper2");
  leader->Disable();
}

}  // namespace
}  // namespace qov_client
}  // namespace tavrel
