// Connection life of the robot link and the request/reply client's handling
// of late, duplicate and stray replies, against the simulator over loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "middleware/nodes.h"
#include "middleware/rpc_client.h"
#include "robot_link/messages.h"
#include "robot_link/mox_client.h"
#include "robot_link/topics.h"
#include "common/capture.h"
#include "common/sim_process.h"
#include "common/wait.h"

namespace tavrel {
namespace {

using mox_impl::MOXClient;
using test::SimProcess;
using test::WaitFor;
using namespace std::chrono_literals;

// Counts the answer lines the simulator gives for the serial's "requests" command, so the result
// is zero when that command answers with nothing.
size_t RecordedRequests(SimProcess& sim, const std::string& serial) {
  return sim.Command(serial + " requests").size();
}

int Heartbeats(SimProcess& sim, const std::string& serial) {
  const auto lines = sim.Command(serial + " heartbeats");
  // Skips the "HEARTBEATS " prefix and parses the rest, so an answer "HEARTBEATS 57" gives 57; an
  // empty answer throws from at(0).
  return std::stoi(lines.at(0).substr(std::string("HEARTBEATS ").size()));
}

TEST(RobotLinkConnection, LosesTheLinkAfterASecondOfSilenceAndReconnects) {
  const std::string serial = test::UniqueSerial("CONN");
  SimProcess sim({serial});
  // Created before the client so the messages Init logs are captured.
  test::LogCapture log;
  MOXClient client({"lo"}, true);
  client.Init(serial, false);
  ASSERT_TRUE(client.connected.load());
  EXPECT_TRUE(log.Contains("info|[tavrel::mox::Robot] Searching for [" + serial + "] ..."));

  sim.Command(serial + " pause_states");
  std::this_thread::sleep_for(500ms);
  // The client must still count as connected after half a second without states.
  EXPECT_TRUE(client.connected.load()) << "half a second of silence is not yet a loss";
  ASSERT_TRUE(WaitFor([&] { return !client.connected.load(); }));
  EXPECT_EQ(log.Count("warning|[tavrel::mox::Robot] Disconnected from the robot, waiting for reconnection ..."), 1u);

  sim.Command(serial + " resume_states");
  ASSERT_TRUE(WaitFor([&] { return client.connected.load(); }));
  // Two: one from the first Init and one from the reconnection.
  EXPECT_EQ(log.Count("info|[tavrel::mox::Robot] Connected to the robot"), 2u);
  // The heartbeat went on the whole time.
  EXPECT_GT(Heartbeats(sim, serial), 50);
}

TEST(RobotLinkConnection, SurvivesAKilledControllerAndReconnectsToItsSuccessor) {
  const std::string serial = test::UniqueSerial("KILL");
  auto sim = std::make_unique<SimProcess>(std::vector<std::string>{serial});
  MOXClient client({"lo"}, false);
  client.Init(serial, false);
  ASSERT_TRUE(client.connected.load());

  // Kill9 sends no goodbye, so only the missing traffic can reveal the loss.
  sim->Kill9();
  ASSERT_TRUE(WaitFor([&] { return !client.connected.load(); }));

  // The new simulator is built before the old one is destroyed; Kill9 already set the old pid to
  // -1, so its destructor's Stop returns at once.
  sim = std::make_unique<SimProcess>(std::vector<std::string>{serial});
  ASSERT_TRUE(WaitFor([&] { return client.connected.load(); }));
  std::string version;
  EXPECT_EQ(client.operations_rpc.RequestServerVersion(version).code, 100000);
  EXPECT_EQ(version, "v1.9.3");
}

TEST(RobotLinkConnection, InitWithoutARobotThrowsTheConnectionAdvice) {
  const std::string serial = test::UniqueSerial("NONE");
  // Outlives the client's scope so the monitor-exit lines logged while the client is destroyed are
  // still readable at the end.
  test::LogCapture log;
  {
    MOXClient client({"lo"}, false);
    try {
      client.Init(serial, false);
      FAIL() << "Init must throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "[tavrel::mox::Robot] Failed to connect to [" + serial +
                    "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) "
                    "Ethernet connection with the target robot is established; c) The specified serial "
                    "number of the target robot is correct; d) No firewall is active or this MOX program "
                    "is whitelisted; e) MOX version is compatible with the target robot's software version");
    }
    EXPECT_FALSE(client.connected.load());
    EXPECT_TRUE(log.Contains("debug|[tavrel::mox::Robot] Middleware topic suffix: [" +
                             mox_impl::TopicSuffix(serial) + "]"));
    // Init is called again after it failed, and must throw a logic_error rather than retry.
    EXPECT_THROW(client.Init(serial, false), std::logic_error) << "a second Init is refused";
  }
  // The monitors ran until the client went.
  EXPECT_TRUE(log.Contains("debug|Connection monitor thread exited"));
  EXPECT_TRUE(log.Contains("debug|Timeliness monitor thread exited"));
}

TEST(RobotLinkConnection, LiteClientCreatesOnlyItsEndpointsOnAnotherSerialOfTheSameController) {
  const std::string full_serial = test::UniqueSerial("FULL");
  const std::string lite_serial = test::UniqueSerial("LITE");
  SimProcess sim({full_serial, lite_serial});
  MOXClient full({"lo"}, false);
  full.Init(full_serial, false);
  // Created after the full client's Init, so it holds only what the lite client logs and what
  // follows.
  test::LogCapture log;
  {
    MOXClient lite({"127.0.0.1"}, false);
    // The "_" form of a serial reaches the same topics as the "-" form.
    std::string underscored = lite_serial;
    for (char& c : underscored) c = c == '-' ? '_' : c;
    // The second Init argument, true, selects the lite client, whose endpoints are checked below.
    lite.Init(underscored, true);
    EXPECT_FALSE(lite.heartbeat_pub);
    EXPECT_FALSE(lite.motion_cmds_pub.publisher);
    EXPECT_FALSE(lite.data_stream.basic_subscriber);
    EXPECT_FALSE(lite.data_stream.extra_subscriber);
    EXPECT_FALSE(lite.log_event.subscriber);
    ASSERT_TRUE(lite.rt_states_sub.subscriber);
    ASSERT_TRUE(lite.operations_rpc.rpc_client);
    ASSERT_TRUE(lite.data_rpc.rpc_client);

    // More than ten state messages must arrive, to show that the real-time states do reach the
    // lite client.
    ASSERT_TRUE(WaitFor([&] { return lite.rt_states_sub.message_count.load() > 10; }));
    EXPECT_FALSE(lite.connected.load()) << "a lite client never counts as connected";
    std::string version;
    EXPECT_EQ(lite.data_rpc.RequestJEBVersion(version).code, 100000);
    EXPECT_EQ(lite.operations_rpc.GeneralCall(2, "", {}, {}, {}).code, 100000);
    EXPECT_EQ(Heartbeats(sim, lite_serial), 0);
    // Two recorded requests, one for each of the two calls just made.
    EXPECT_EQ(RecordedRequests(sim, lite_serial), 2u);
    EXPECT_EQ(RecordedRequests(sim, full_serial), 0u) << "serials never share a topic";
  }
  // The lite client is gone by now, yet it logged no monitor exit.
  EXPECT_FALSE(log.Contains("debug|Connection monitor thread exited"));
  EXPECT_FALSE(log.Contains("debug|Timeliness monitor thread exited"));

  // Motion commands of one serial never reach the other.
  mox_msgs::msg::CartesianCommands cart;
  // A command published by the full client must be recorded under its own serial only.
  full.motion_cmds_pub.SetCartesianCommands(cart, 1);
  full.motion_cmds_pub.Publish();
  ASSERT_TRUE(WaitFor([&] { return sim.Command(full_serial + " motions").size() == 1; }));
  EXPECT_TRUE(sim.Command(lite_serial + " motions").empty());
}

// The request/reply client on its own, with short time-outs.
class RpcClientTest : public ::testing::Test {
 protected:
  using Client = middleware2::FastDDSRpcClient<mox_msgs::msg::RPCRequestPubSubType,
                                               mox_msgs::msg::RPCReplyPubSubType>;
  void SetUp() override {
    serial_ = test::UniqueSerial("RPC");
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{serial_});
    node_ = std::make_unique<middleware2::DefaultNode>("rpc_test_node", 0, 10, std::vector<std::string>{"lo"});
    // The client's topic is built from the RPC prefix and the serial's suffix, so it reaches only
    // this test's simulator.
    client_ = std::make_unique<Client>(node_->participant, mox_impl::kRpcTopicPrefix + mox_impl::TopicSuffix(serial_));
    // Wait until the request reaches the simulator: discovery runs in the background.
    ASSERT_TRUE(WaitFor([&] { return Call(3, 0.2); }));
    // Clears the warm-up requests so tests that count recorded requests start from zero.
    Sim("clear_records");
  }
  void TearDown() override {
    // Released in reverse order of creation: the client before the node whose participant it uses,
    // and the simulator last.
    client_.reset();
    node_.reset();
    sim_.reset();
  }
  // Passes a fresh local reply to the client and copies it into out even when the call fails, so
  // out shows exactly what the client wrote.
  bool Call(uint16_t id, double timeout, mox_msgs::msg::RPCReply* out = nullptr) {
    mox_msgs::msg::RPCRequest req;
    req.procedure_id(id);
    mox_msgs::msg::RPCReply reply;
    const bool ok = client_->SendRequestAndGetReply(req, reply, timeout);
    if (out) *out = reply;
    return ok;
  }
  void Sim(const std::string& command) { sim_->Command(serial_ + " " + command); }

  std::string serial_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<middleware2::DefaultNode> node_;
  std::unique_ptr<Client> client_;
};

TEST_F(RpcClientTest, LateReplyOfAnAbandonedCallNeverCompletesTheNextCall) {
  Sim("fault late_reply 1 400");
  // This reply is delayed past the 0.2 s time-out, so the call fails and leaves a reply in flight.
  EXPECT_FALSE(Call(23, 0.2));
  // This call's own reply never comes; the late one arrives while it waits.
  Sim("fault no_reply 1");
  mox_msgs::msg::RPCReply reply;
  reply.procedure_id(777);
  // 777 is overwritten by the fresh local reply, so reading 0 afterwards shows the client wrote no
  // reply into it.
  EXPECT_FALSE(Call(23, 0.6, &reply));
  EXPECT_EQ(reply.procedure_id(), 0u) << "the reply argument stays untouched";
  // Nothing stale is left behind for the call after.
  ASSERT_TRUE(Call(23, 1.0, &reply));
  // The call now gets its own answer with its own id.
  EXPECT_EQ(reply.procedure_id(), 23u);
  EXPECT_EQ(reply.string_container(), (std::vector<std::string>{"PlanA", "PlanB"}));
}

TEST_F(RpcClientTest, DuplicateReplyCompletesOnlyItsOwnCall) {
  Sim("fault duplicate_reply 1");
  EXPECT_TRUE(Call(3, 1.0));
  // Gives the duplicate reply time to arrive before the next call starts.
  std::this_thread::sleep_for(50ms);
  Sim("fault no_reply 1");
  // The duplicate must not answer this call, so it has to time out.
  EXPECT_FALSE(Call(3, 0.3));
}

TEST_F(RpcClientTest, ReplyNamingThisRequestAnswersItWhateverItsId) {
  // The simulator echoes the request's identity with another id: that is this
  // request's answer, and judging the id is the caller's business.
  Sim("fault wrong_id 1");
  mox_msgs::msg::RPCReply reply;
  EXPECT_TRUE(Call(3, 1.0, &reply));
  // The reply's id differs from the request's, yet the call still succeeds.
  EXPECT_EQ(reply.procedure_id(), 4u);
  EXPECT_TRUE(Call(3, 1.0, &reply));
  // The second call is answered normally.
  EXPECT_EQ(reply.procedure_id(), 3u);
}

TEST_F(RpcClientTest, TimeOutArgument) {
  // Zero, a negative value and NaN are refused, and so is 1e-17 even though it is above zero.
  for (double bad : {0.0, -1.0, 1e-17, std::nan("")}) {
    try {
      Call(3, bad);
      FAIL() << "no exception for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timeout_sec must be greater than 0");
    }
  }
  EXPECT_EQ(RecordedRequests(*sim_, serial_), 0u) << "refused calls write nothing";
  // Below a millisecond: the request goes out but nobody waits for its reply.
  EXPECT_FALSE(Call(3, 0.0005));
  // The request arrives asynchronously, so the test polls until it is recorded.
  ASSERT_TRUE(WaitFor([&] { return RecordedRequests(*sim_, serial_) == 1u; }));
  // An infinite time-out waits for the reply.
  EXPECT_TRUE(Call(3, std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace tavrel
