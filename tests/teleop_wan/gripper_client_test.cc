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
#include "teleop_wan/gripper_remote_control_impl.h"

namespace tavrel {
namespace qov_client {
namespace {

using teleop_service::TeleopSession;
using test::ExpectThrowText;
using test::LogCapture;
using test::WaitFor;

// Prefix of the message in each exception and log line checked below; kFollowerFailed is what the
// leader puts before a failure text sent back by the follower, so such an expectation is this
// prefix followed by the follower's own message.
const std::string kTag = "[tavrel::qov::GripperRemoteControl]";
const std::string kFollowerFailed = kTag + " Follower failed to execute lifecycle command: ";

// Fixture whose simulator, two robots and two sessions are made once per suite and reached through
// the static s_, while each test builds its own clients on them. A test that changes the
// follower's robot or gripper has to put it back, because later tests get the same objects.
class GripperClients : public ::testing::Test {
 protected:
  // Order matters: the simulator starts with both serials, both robots are made ready, and the
  // follower's device is switched on before the robots are connected. If the operational wait
  // fails, the ASSERT returns from this function before any session exists.
  static void SetUpTestSuite() {
    s_ = new Shared;
    s_->leader_sn = test::UniqueSerial("GL");
    s_->follower_sn = test::UniqueSerial("GF");
    s_->sim = std::make_unique<test::SimProcess>(std::vector<std::string>{s_->leader_sn, s_->follower_sn});
    for (const std::string& sn : {s_->leader_sn, s_->follower_sn}) {
      s_->sim->Command(sn + " ready");
    }
    s_->sim->Command(s_->follower_sn + " device on");
    s_->leader_robot = Connect(s_->leader_sn);
    s_->follower_robot = Connect(s_->follower_sn);
    ASSERT_TRUE(WaitFor([] { return s_->follower_robot->operational(); }));
    teleop_service::NetworkCfgStd cfg;
    cfg.is_tcp_server = true;
    cfg.public_ipv4_address = "127.0.0.1";
    // cfg is used again for the follower, so its session gets the same loopback address and port
    // and differs only in is_tcp_server, taking the other end of the leader's listener.
    cfg.listening_port = wan_test::FreePort();
    s_->leader_site = std::make_shared<TeleopSession>(cfg);
    cfg.is_tcp_server = false;
    s_->follower_site = std::make_shared<TeleopSession>(cfg);
  }
  // A loaded machine can fail any step of a connection now and then, not only
  // the discovery that ConnectRobot retries.
  static std::shared_ptr<mox::Robot> Connect(const std::string& serial) {
    // At most three tries. The first two std::runtime_error failures are swallowed and the third
    // is rethrown; any other exception type leaves on the first try.
    for (int attempt = 1;; ++attempt) {
      try {
        return std::shared_ptr<mox::Robot>(test::ConnectRobot(serial));
      } catch (const std::runtime_error&) {
        if (attempt >= 3) throw;
      }
    }
  }
  // Deleting s_ runs ~Shared, which releases both sessions and then both robots; the simulator, a
  // member declared before them, is destroyed after that.
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  // Leader serial first and follower serial second, whichever side the client is built for; the
  // keys depend on this order.
  std::pair<std::string, std::string> Pair() const { return {s_->leader_sn, s_->follower_sn}; }

  // Parts default to empty; a test passes its own, for example a fake clock, only through this
  // overload.
  std::unique_ptr<GripperRemoteControlClient> Leader(GripperRemoteControlClient::Parts parts = {}) {
    return std::make_unique<GripperRemoteControlClient>(Pair(), s_->leader_robot, s_->leader_site,
                                                        qov::WAN_TELEOP_LEADER, false, std::move(parts));
  }
  std::unique_ptr<GripperRemoteControlClient> Follower() {
    return std::make_unique<GripperRemoteControlClient>(Pair(), s_->follower_robot, s_->follower_site,
                                                        qov::WAN_TELEOP_FOLLOWER, true);
  }

  // Each command is sent prefixed with the follower's serial, and the simulator's answer lines are
  // returned.
  std::vector<std::string> Sim(const std::string& command) { return s_->sim->Command(s_->follower_sn + " " + command); }
  // "<enabled or -> <initialized> <target> <velocity> <force limit>" of the simulated gripper.
  std::string SimGripper() {
    // rfind(..., 0) == 0 is a prefix test. For "GRIPPER Gripper 1 0.05 0.1 20" it returns "Gripper
    // 1 0.05 0.1 20", whose space-split fields 1, 2 and 4 the tests read as initialized, target
    // and force limit.
    for (const auto& line : Sim("device gripper")) {
      if (line.rfind("GRIPPER ", 0) == 0) return line.substr(8);
    }
    return "<no answer>";
  }

  // Enable over the link until the follower's lifecycle server is known.
  static void EnableWhenReachable(GripperRemoteControlClient& leader, const std::string& name) {
    // Keeps the last error text so that a failed wait reports why the follower never answered; an
    // exception that is not a std::runtime_error ends the wait at once.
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

  // Each pointer is reset by hand so that the sessions always go before the robots.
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

// The robot is checked first, then the session, then the role. The null robot case passes a bad
// session and a bad role as well, and only the robot's message may appear. The role 7 case checks
// that a value outside the enum is refused as well.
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
  // The follower's client is given the same invalid arguments a leader call could have, such as an
  // empty name; only the role message must come back, which proves the role check runs first.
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
  // The byte 0xFE never occurs in UTF-8, so this name fails the encoding check even though it is
  // not empty.
  ExpectThrowText<std::invalid_argument>([&] { leader->Enable("Grip\xfe"); },
                                         kTag + "::Enable Input parameter [gripper_name] is not valid UTF-8");
  // EnableLocal's empty-name message carries the bare tag, without the "::Enable" that the
  // leader's messages add.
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
  // The fake clock moves only on Advance, so the age of the record below stays fixed while the
  // test waits on the network.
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

  // The leader's subscription key combines the pair as "<leader>-<follower>", here "A-1-B-2", so
  // this publisher on the follower's session feeds the leader built above.
  auto far = std::make_shared<teleop_service::Publisher<GripperRemoteControlStates>>(
      s_->follower_site->session, "tavrel_qov/A-1-B-2/gripper/states");
  // A min_width other than the default 0.0 shows that the leader's params come from the record and
  // not from a local default.
  mox::GripperLimits sent_limits = test::ScriptedGripper::Limits();
  sent_limits.min_width = 0.001;
  GripperRemoteControlStates record =
      MakeStatesRecord(mox::GripperStates{0.03, 7.5, true}, sent_limits, clock->WallMs() - 1000);
  // The record is published on every poll because the first puts can go out before the leader's
  // subscription is matched.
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
  // A stamp 5000 ms ahead of the leader's clock gives a negative age, and the record is still
  // returned.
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
  // Both clients log in this process, so the capture sees the leader's messages and the
  // follower's.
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
  // Field 1 becomes "1" once Init has reached the simulated gripper.
  ASSERT_TRUE(WaitFor([&] { return test::Split(SimGripper(), ' ')[1] == "1"; })) << SimGripper();
  leader->Move(0.05, 0.1, 20);
  ASSERT_TRUE(WaitFor([&] { return test::Split(SimGripper(), ' ')[2].rfind("0.05", 0) == 0; })) << SimGripper();
  // The command reaching the simulator is not enough: the leader must also see, through the states
  // stream, the fingers standing still within 1 mm of 0.05.
  ASSERT_TRUE(WaitFor([&] {
    try {
      const mox::GripperStates s = leader->states();
      return !s.is_moving && std::abs(s.width - 0.05) < 1e-3;
    } catch (const std::runtime_error&) {
      return false;
    }
  })) << "the fingers did not reach 0.05 as seen from the leader";
  leader->Grasp(12);
  // Field 4, the force limit, starts with "12" after Grasp(12).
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

  // After Disable, each lifecycle request comes back as kFollowerFailed plus the follower's text;
  // for Disable and Enable that text is the gripper's own message.
  ExpectThrowText<std::runtime_error>([&] { leader->Init(); }, kFollowerFailed + "No gripper is enabled");
  ExpectThrowText<std::runtime_error>([&] { leader->Disable(); },
                                      kFollowerFailed + "[tavrel::mox::Gripper::Disable] No gripper enabled");
  ExpectThrowText<std::runtime_error>([&] { leader->Enable("Nope"); },
                                      kFollowerFailed +
                                          "[tavrel::mox::Gripper::Enable] The specified gripper [Nope] does not exist");
  // The follower logs the failed Disable as lifecycle command type 1.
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
  // The tag appears twice here: once in the follower's own text and once in the leader's prefix.
  ExpectThrowText<std::runtime_error>(
      [&] { leader->Enable("Gripper"); },
      kFollowerFailed + kTag + " E-stop of robot [" + s_->follower_sn + "] has not been released");
  // The e-stop is released and the robot made ready again, so that later tests find the shared
  // follower robot operational.
  Sim("estop 0");
  Sim("ready");
  ASSERT_TRUE(WaitFor([] { return s_->follower_robot->operational(); }));
}

// The follower's client stops an enabled gripper when it goes and leaves it
// enabled; afterwards the leader's requests fail within their time-out.
TEST_F(GripperClients, FollowerLeavesTheGripperStoppedAndEnabled) {
  // The leader is built first and outlives the follower in the inner scope, so the requests made
  // after that scope find no follower.
  auto leader = Leader();
  {
    auto follower = Follower();
    // The gripper is enabled on the follower's side only; the leader learns of it through the
    // published limits.
    follower->EnableLocal("Gripper2");
    EXPECT_EQ(SimGripper().substr(0, 8), "Gripper2");
    ASSERT_TRUE(WaitFor([&] {
      try {
        return leader->params().min_width > 0.0;  // Gripper2's own limits
      } catch (const std::runtime_error&) {
        return false;
      }
    }));
    // The command log is cleared just before the follower is destroyed, so any Gripper2 entry
    // found below comes from that destruction.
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
  // The failed Init must give up well within 15 s rather than hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Clean up for the other tests: a new follower disables what is left.
  auto follower = Follower();
  // Gripper2 is still enabled on the robot. The request is repeated until the new follower's
  // lifecycle server answers, and the Disable then leaves the simulated robot with no gripper.
  EnableWhenReachable(*leader, "Gripper2");
  leader->Disable();
}

// The class over the pairs of a WAN object: a session and a client per
// pair, in the WAN object's order, with the settings file read for each.
class GripperControlBuild : public GripperClients {
 protected:
  // Runs before every test and, called by hand, before each table case, so the file again holds
  // team-a after a source has rewritten it to team-b.
  void SetUp() override {
    dir_.Write("ca.pem", "ca");
    dir_.Write("client.pem", "cert");
    dir_.Write("client.key", "key");
    WriteConf("team-a");
  }
  // Overwrites client.conf in place; only namespace_prefix differs between calls, and conf_ keeps
  // the path that Cfg() hands on.
  void WriteConf(const std::string& name_space) {
    conf_ = dir_.Write("client.conf",
                       "root_ca_certificate = ca.pem\nclient_certificate = client.pem\nclient_private_key = "
                       "client.key\nservers = 127.0.0.1:7449\nnamespace_prefix = " +
                           name_space + "\n")
                .string();
  }

  // A source of `pairs` pairs on the given side; counts how often it is asked.
  GripperPairSource Source(unsigned int pairs, qov::Role role) {
    GripperPairSource source;
    // role_calls_ counts how often the role is asked, so a test can tell whether a failure came
    // before or after the source was consulted.
    source.role = [this, role] {
      ++role_calls_;
      return role;
    };
    source.robot_pair_sn = [this, pairs](unsigned int idx) -> std::pair<std::string, std::string> {
      // Index idx + 1 names the pair, so idx 0 gives ("L-1", "F-1").
      if (idx >= pairs) throw std::invalid_argument("[tavrel::qov::TransparentCartesianTeleopWAN] out of range");
      if (idx == 1) WriteConf("team-b");  // the second pair must see the file anew
      return {"L-" + std::to_string(idx + 1), "F-" + std::to_string(idx + 1)};
    };
    source.instance = [](unsigned int) { return s_->leader_robot; };
    return source;
  }

  // Opens a lone local session, remembering the settings each opening saw;
  // fails the opening numbered `fail_at` (from 1).
  GripperSessionOpener Opener(int fail_at = 0) {
    // The settings are recorded before the scripted failure, so a failed opening is counted in
    // opened_. The session opened here ignores cfg: a lone zenoh peer on this machine.
    return [this, fail_at](const teleop_service::NetworkCfgPro& cfg) -> std::shared_ptr<TeleopSession> {
      opened_.push_back(cfg.namespace_prefix);
      if (static_cast<int>(opened_.size()) == fail_at) {
        throw std::runtime_error("TeleopSession: failed to open session after 2 attempt(s).");
      }
      struct Local : TeleopSession {
        Local() { session = std::make_shared<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str("{ mode: 'peer' }"))); }
      };
      auto session = std::make_shared<Local>();
      // Only weak pointers are kept, so the expired() checks can tell whether the built object
      // released every session.
      sessions_.push_back(session);
      return session;
    };
  }

  qov::NetworkCfgPro Cfg() const {
    qov::NetworkCfgPro cfg;
    cfg.client_config_file = conf_;
    return cfg;
  }

  wan_test::ScratchDir dir_;
  std::string conf_;
  int role_calls_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::weak_ptr<TeleopSession>> sessions_;
};

// opened_ must read team-a then team-b, since the source rewrites the file while pair 1 is being
// read. Index 2 is refused, resetting the object logs the exit line, and every session expires.
TEST_F(GripperControlBuild, OneSessionAndClientPerPairInOrder) {
  LogCapture log;
  auto impl = MakeGripperRemoteControlImpl(Source(2, qov::WAN_TELEOP_LEADER), Cfg(), false, Opener());
  EXPECT_EQ(impl->num_pairs_, 2u);
  EXPECT_EQ(opened_, (std::vector<std::string>{"team-a", "team-b"})) << "the file is read for every pair";
  for (unsigned int idx = 0; idx < 2; ++idx) {
    EXPECT_EQ(impl->sessions_[idx], sessions_[idx].lock());
    EXPECT_EQ(impl->Client(idx).robot(), s_->leader_robot);
    EXPECT_EQ(impl->Client(idx).role(), qov::WAN_TELEOP_LEADER);
  }
  const std::string range = kTag + " Input parameter [idx] is outside the valid range";
  ExpectThrowText<std::invalid_argument>([&] { impl->Client(2); }, range);
  impl.reset();
  EXPECT_TRUE(log.Contains("info|>>>>> Tavrel QOV gripper teleop exited <<<<<"));
  for (const auto& session : sessions_) EXPECT_TRUE(session.expired()) << "a session outlived the object";

  // One pair: idx 1 is refused.
  opened_.clear();
  impl = MakeGripperRemoteControlImpl(Source(1, qov::WAN_TELEOP_LEADER), Cfg(), false, Opener());
  EXPECT_EQ(impl->num_pairs_, 1u);
  ExpectThrowText<std::invalid_argument>([&] { impl->Client(1); }, range);
}

// file "-" clears the path and "" keeps the fixture's. The counts show where each failure stops:
// an empty path stops before the role is asked; no pairs and an unreadable file stop after one
// role call with nothing opened. A failing second session stops after two openings, its text
// appended to the tag without a space.
TEST_F(GripperControlBuild, FailuresComeRetaggedAndReleaseWhatWasBuilt) {
  const struct {
    const char* what;
    unsigned int pairs;
    std::string file;  // empty: the fixture's
    int fail_at;
    std::string text;
    size_t openings;
    int role_calls;
  } cases[] = {
      {"empty client_config_file", 1, "-", 0, kTag + " client_config_file is empty.", 0, 0},
      {"no pairs: nothing read or opened", 0, "", 0,
       kTag + " The referenced TransparentCartesianTeleopWAN instance has no connected robot pair", 0, 1},
      {"unreadable client.conf", 1, "/nonexistent/client.conf", 0,
       kTag + ": cannot open config file: /nonexistent/client.conf", 0, 1},
      {"second session fails", 2, "", 2, kTag + "TeleopSession: failed to open session after 2 attempt(s).", 2, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    opened_.clear();
    sessions_.clear();
    role_calls_ = 0;
    qov::NetworkCfgPro cfg = Cfg();
    if (c.file == "-") cfg.client_config_file.clear();
    else if (!c.file.empty()) cfg.client_config_file = c.file;
    LogCapture log;
    try {
      MakeGripperRemoteControlImpl(Source(c.pairs, qov::WAN_TELEOP_LEADER), cfg, false, Opener(c.fail_at));
      ADD_FAILURE() << c.what << ": built";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
    }
    EXPECT_EQ(opened_.size(), c.openings) << c.what;
    EXPECT_EQ(role_calls_, c.role_calls) << c.what;
    // Whatever was opened before the failure must be released, and the exit line must never be
    // logged for an object that was never built.
    for (const auto& session : sessions_) EXPECT_TRUE(session.expired()) << c.what << ": not released";
    EXPECT_FALSE(log.Contains("info|>>>>> Tavrel QOV gripper teleop exited <<<<<")) << c.what;
  }
  // A client's own failure, retagged: a role the clients refuse.
  SetUp();
  ExpectThrowText<std::invalid_argument>(
      [&] { MakeGripperRemoteControlImpl(Source(1, qov::LAN_TELEOP), Cfg(), false, Opener()); },
      kTag + " Invalid role provided.");
}

}  // namespace
}  // namespace qov_client
}  // namespace tavrel
