// The robot link client against the simulator in a separate process, over
// real DDS on the loopback interface.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "robot_link/mox_client.h"
#include "robot_link/topics.h"
#include "common/capture.h"
#include "common/sim_process.h"
#include "common/text.h"
#include "common/wait.h"

namespace tavrel {
namespace {

using mox_impl::MOXClient;
using test::SimProcess;
using test::Split;
using test::WaitFor;
using namespace std::chrono_literals;

// Values of the .code field that every call returns: success and failure.
constexpr int32_t kOk = 100000;
constexpr int32_t kFault = 300000;

// One request as the simulator records it, read from one tab-separated line of its "requests"
// output.
struct Request {
  std::string channel;
  int id = 0;
  std::string ints, floats, texts, raw_bytes, tool_name, long_text;
};

class RobotLinkClientTest : public ::testing::Test {
 protected:
  // One simulator and one client for the whole suite, made by the first test
  // (inside SetUp, so a failure to start fails the test instead of skipping it).
  static void StartOnce() {
    // A non-null client means an earlier test already started the suite, so every later test
    // reuses the same simulator and client.
    if (client_ != nullptr) return;
    // The serial is part of every topic name, so a fresh serial keeps this suite's topics apart
    // from any other run.
    serial_ = test::UniqueSerial("LINK");
    sim_ = new SimProcess({serial_});
    client_ = new MOXClient({"lo"}, true);
    client_->Init(serial_, false);
  }
  // The client is deleted before the simulator. Both pointers are reset so that a later StartOnce
  // would start again.
  static void TearDownTestSuite() {
    delete client_;
    delete sim_;
    client_ = nullptr;
    sim_ = nullptr;
  }
  // Each test begins with faults cleared and the records emptied, so Requests() and the motion log
  // show only that test's traffic.
  void SetUp() override {
    ASSERT_NO_THROW(StartOnce());
    sim_->Command(serial_ + " fault clear");
    sim_->Command(serial_ + " clear_records");
  }

  static std::vector<Request> Requests() {
    std::vector<Request> out;
    for (const auto& line : sim_->Command(serial_ + " requests")) {
      auto f = Split(line, '\t');
      // Lines with fewer than nine fields are skipped, not parsed.
      if (f.size() < 9) continue;
      Request r;
      r.channel = f[1];
      // std::stoi throws on an id that is not a number, which fails the test.
      r.id = std::stoi(f[2]);
      r.ints = f[3];
      r.floats = f[4];
      r.texts = f[5];
      r.raw_bytes = f[6];
      r.tool_name = f[7];
      r.long_text = f[8];
      // Fields after the eighth are joined back with tabs, because the long text may itself hold
      // tabs; fields "a" and "b" become "a\tb".
      for (size_t i = 9; i < f.size(); ++i) r.long_text += "\t" + f[i];
      out.push_back(r);
    }
    return out;
  }

  static void Sim(const std::string& command) { sim_->Command(serial_ + " " + command); }

  static std::string serial_;
  static SimProcess* sim_;
  static MOXClient* client_;
};

// Out-of-class definitions of the static members. The pointers start null, and StartOnce relies on
// that.
std::string RobotLinkClientTest::serial_;
SimProcess* RobotLinkClientTest::sim_ = nullptr;
MOXClient* RobotLinkClientTest::client_ = nullptr;

TEST_F(RobotLinkClientTest, ConnectsOnEveryTopicOfTheSerialAndSendsTheHeartbeat) {
  EXPECT_TRUE(client_->connected.load());
  const std::string suffix = mox_impl::TopicSuffix(serial_);
  EXPECT_EQ(suffix.find('-'), std::string::npos);
  // Every topic starts with "rt/" and ends with the suffix, which has no dashes left.
  EXPECT_EQ(client_->rt_states_sub.subscriber->topic_name, "rt/tavrel_mox/rt_states/" + suffix);
  EXPECT_EQ(client_->heartbeat_pub->topic_name, "rt/tavrel_mox/heartbeat/" + suffix);
  EXPECT_EQ(client_->motion_cmds_pub.publisher->topic_name, "rt/tavrel_mox/motion_commands/" + suffix);
  EXPECT_EQ(client_->operations_rpc.rpc_client->request_pub->topic_name,
            "rt/tavrel_mox/RPC/" + suffix + "_request");
  EXPECT_EQ(client_->operations_rpc.rpc_client->reply_sub->topic_name, "rt/tavrel_mox/RPC/" + suffix + "_reply");
  EXPECT_EQ(client_->data_rpc.rpc_client->request_pub->topic_name,
            "rt/tavrel_jeb/non_stream_rpc/" + suffix + "_request");
  EXPECT_EQ(client_->data_stream.basic_subscriber->topic_name, "rt/tavrel_jeb/basic_stream_data/" + suffix);
  EXPECT_EQ(client_->data_stream.extra_subscriber->topic_name, "rt/tavrel_jeb/extra_stream_data/" + suffix);
  EXPECT_EQ(client_->log_event.subscriber->topic_name, "rt/tavrel_jeb/robot_log/" + suffix);

  // One every 10 ms, observed by the controller.
  sim_->Command(serial_ + " clear_records");
  // After the records are cleared, the simulator must report more than 15 heartbeats before the
  // wait runs out. The count is read after the "HEARTBEATS " prefix of its single line.
  EXPECT_TRUE(WaitFor([&] {
    const auto lines = sim_->Command(serial_ + " heartbeats");
    return lines.size() == 1 && std::stoi(lines[0].substr(std::string("HEARTBEATS ").size())) > 15;
  }));
}

// One operation to run, followed by the id and argument fields the simulator must record for it,
// as the simulator prints them.
struct OperationCase {
  std::string name;
  std::function<ZelSt(mox_impl::OperationsRPC&)> call;
  int id;
  std::string ints, floats, texts, tool_name, long_text, raw_bytes;
};

TEST_F(RobotLinkClientTest, EachOperationSendsItsIdAndArguments) {
  // 10005 characters, so the expected cut at 10000 actually removes something.
  const std::string long_text(10005, 'x');
  // The NUL is appended separately because a string literal would end at it.
  std::string with_nul = "abcd";
  with_nul += '\0';
  with_nul += "efgh";
  tavrel::mox::ToolParams tool;
  tool.mass = 1.5;
  tool.CoM = {0.1, 0.2, 0.3};
  // The last field of each case is what the simulator prints for the byte payload: "0" when none
  // is sent and "3" for the three bytes sent with the file.
  const std::vector<OperationCase> cases = {
      {"enable (no arguments)", [](auto& o) { return o.GeneralCall(1, "", {}, {}, {}); }, 1, "", "", "", "", "", "0"},
      {"digital outputs", [](auto& o) { return o.GeneralCall(8, "", {1, -1, 0}, {}, {}); }, 8, "1,-1,0", "", "", "", "", "0"},
      {"impedance floats", [](auto& o) { return o.GeneralCall(70, "", {}, {1.5f, 2.25f}, {}); }, 70, "", "1.5,2.25", "", "", "", "0"},
      {"force frame texts", [](auto& o) { return o.GeneralCall(81, "", {}, {}, {"TCP"}); }, 81, "", "", "TCP", "", "", "0"},
      {"long text cut at 10000", [&](auto& o) { return o.GeneralCall(21, long_text, {}, {}, {}); }, 21, "", "", "", "",
       std::string(10000, 'x'), "0"},
      {"long text cut at its NUL", [&](auto& o) { return o.GeneralCall(21, with_nul, {}, {}, {}); }, 21, "", "", "", "",
       "abcd", "0"},
      {"control mode", [](auto& o) { return o.SwitchCtrlMode(zel::ExtCtrlMode::RT_CARTESIAN_MOTION_FORCE); }, 7, "9",
       "", "", "", "", "0"},
      {"current tool, no name", [](auto& o) {
         std::string n;
         tavrel::mox::ToolParams p;
         return o.RequestToolParams("", n, p);
       }, 34, "", "", "", "", "", "0"},
      {"named tool", [](auto& o) {
         std::string n;
         tavrel::mox::ToolParams p;
         return o.RequestToolParams("Flange", n, p);
       }, 35, "", "", "", "Flange", "", "0"},
      {"update tool", [&](auto& o) { return o.UpdateTool(36, "Probe", tool); }, 36, "", "", "", "Probe", "", "0"},
      {"send file", [](auto& o) { return o.SendFile(60, "a.txt", 7, {1, 2, 3}); }, 60, "7", "", "", "", "a.txt", "3"},
      {"reachability", [](auto& o) {
         std::pair<bool, std::vector<double>> r;
         return o.RequestReachability({1, 2, 3, 1, 0, 0, 0}, {0.5, 0.25}, true, r);
       }, 10, "1", "1,2,3,1,0,0,0,0.5,0.25", "", "", "", "0"},
      {"device status", [](auto& o) {
         std::pair<bool, bool> s;
         return o.RequestDeviceStatus("Gripper", s);
       }, 45, "", "", "Gripper", "", "", "0"},
      {"work coordinate", [](auto& o) {
         std::array<double, 7> p{};
         return o.RequestWorkCoordPose("W1", p);
       }, 53, "", "", "W1", "", "", "0"},
  };
  // After each clear, the call must succeed and leave exactly one request on the operations
  // channel, with every field as expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim("clear_records");
    EXPECT_EQ(c.call(client_->operations_rpc).code, kOk);
    const auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].channel, "op");
    EXPECT_EQ(reqs[0].id, c.id);
    EXPECT_EQ(reqs[0].ints, c.ints);
    EXPECT_EQ(reqs[0].floats, c.floats);
    EXPECT_EQ(reqs[0].texts, c.texts);
    EXPECT_EQ(reqs[0].tool_name, c.tool_name);
    EXPECT_EQ(reqs[0].long_text, c.long_text);
    EXPECT_EQ(reqs[0].raw_bytes, c.raw_bytes);
  }
}

// Each reply must be decoded into its output record; the expected values are the ones the
// simulator serves.
TEST_F(RobotLinkClientTest, OperationRepliesFillTheRecords) {
  auto& ops = client_->operations_rpc;
  tavrel::mox::RobotInfo info;
  ASSERT_EQ(ops.RequestRobotInfo(info).code, kOk);
  EXPECT_EQ(info.server_text, "SIM-" + serial_);
  EXPECT_EQ(info.DoF_e, 0u);
  EXPECT_EQ(info.DoF_m, 7u);
  EXPECT_EQ(info.DoF, 7u);
  EXPECT_TRUE(info.has_ft_sensor);
  ASSERT_EQ(info.joint_pos_upper.size(), 7u);
  // Upper limits travel first, lower second.
  EXPECT_DOUBLE_EQ(info.joint_pos_upper[0], 2.8f);
  EXPECT_DOUBLE_EQ(info.joint_pos_lower[0], -2.8f);
  EXPECT_DOUBLE_EQ(info.joint_vel_max[6], 2.0f);
  EXPECT_DOUBLE_EQ(info.joint_torque_max[0], 120.0f);

  std::string version;
  ASSERT_EQ(ops.RequestServerVersion(version).code, kOk);
  EXPECT_EQ(version, "v1.9.3");

  std::vector<uint8_t> file;
  ASSERT_EQ(ops.RequestFile(5, serial_ + ".urdf", file).code, kOk);
  // The simulator serves the 7-joint arm fixture unless told otherwise.
  EXPECT_NE(std::string(file.begin(), file.end()).find("<robot name=\"arm7\">"), std::string::npos);

  // Starts as {false, true} so that the expected {true, false} shows the reply overwrote both
  // members.
  std::pair<bool, bool> status{false, true};
  ASSERT_EQ(ops.RequestDeviceStatus("Gripper", status).code, kOk);
  EXPECT_EQ(status, std::make_pair(true, false));

  std::vector<std::string> plans;
  ASSERT_EQ(ops.RequestStringList(23, plans).code, kOk);
  EXPECT_EQ(plans, (std::vector<std::string>{"PlanA", "PlanB"}));

  std::string tool_name;
  tavrel::mox::ToolParams tool;
  ASSERT_EQ(ops.RequestToolParams("", tool_name, tool).code, kOk);
  EXPECT_EQ(tool_name, "Flange");
  EXPECT_DOUBLE_EQ(tool.mass, 0.5);
  EXPECT_DOUBLE_EQ(tool.tcp_location[2], 0.1f);

  std::pair<bool, std::vector<double>> reach;
  ASSERT_EQ(ops.RequestReachability({0, 0, 0, 1, 0, 0, 0}, {0.5, 0.25}, false, reach).code, kOk);
  EXPECT_TRUE(reach.first);
  EXPECT_EQ(reach.second, (std::vector<double>{0.5, 0.25}));

  tavrel::mox::DeviceParams params;
  {
    // The capture is scoped so that it holds only the warning about the parameter whose type is
    // not supported.
    test::LogCapture log;
    ASSERT_EQ(ops.RequestDeviceParams("Gripper", params).code, kOk);
    EXPECT_TRUE(log.Contains(
        "warning|[tavrel::mox::Device::params] Data type of parameter [unknown] is not supported yet and will be omitted"));
  }
  // The unsupported parameter is left out; each of the six that remain keeps its own variant type.
  EXPECT_EQ(params.size(), 6u);
  EXPECT_EQ(std::get<double>(params.at("minWidth")), 0.0);
  // maxWidth travels as float, so the expected value is 0.1f widened to double.
  EXPECT_EQ(std::get<double>(params.at("maxWidth")), static_cast<double>(0.1f));
  EXPECT_EQ(std::get<std::string>(params.at("name")), "SimGripper");
  EXPECT_EQ(std::get<std::vector<double>>(params.at("offsets")), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(std::get<std::vector<std::string>>(params.at("modes")), (std::vector<std::string>{"soft", "hard"}));
  EXPECT_EQ(std::get<int>(params.at("count")), 3);
  EXPECT_EQ(params.count("unknown"), 0u);
}

TEST_F(RobotLinkClientTest, DataServiceQueriesFillTheirOutputs) {
  auto& data = client_->data_rpc;
  std::string version;
  ASSERT_EQ(data.RequestJEBVersion(version).code, kOk);
  EXPECT_EQ(version, "tavrel_jeb:v1.4");
  std::vector<std::string> states;
  ASSERT_EQ(data.RequestPtStates(states).code, kOk);
  EXPECT_EQ(states.size(), 2u);
  tavrel::mox::PlanInfo plan;
  ASSERT_EQ(data.RequestPlanInfo(plan).code, kOk);
  EXPECT_EQ(plan.plan_text[0], "PlanA");
  EXPECT_DOUBLE_EQ(plan.plan_value, 1.5);
  EXPECT_TRUE(plan.plan_flag);
  std::array<double, 3> a{}, b{};
  ASSERT_EQ(data.RequestManipulability(a, b).code, kOk);
  EXPECT_DOUBLE_EQ(a[0], 0.1f);
  EXPECT_DOUBLE_EQ(b[2], 0.6f);

  // The four queries above leave four requests on the data channel, the first with id 1 and the
  // last with id 8.
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].channel, "data");
  EXPECT_EQ(reqs[0].id, 1);
  EXPECT_EQ(reqs[3].id, 8);
}

// Each failing call must return kFault and leave its outputs exactly as they were before the call.
TEST_F(RobotLinkClientTest, RefusedAndShortRepliesFailWithoutTouchingOutputs) {
  auto& ops = client_->operations_rpc;
  auto& data = client_->data_rpc;
  test::LogCapture log;

  Sim("fault fail 1");
  EXPECT_EQ(ops.GeneralCall(2, "", {}, {}, {}).code, kFault);
  // A single recorded request shows the client did not send again after the refusal.
  EXPECT_EQ(Requests().size(), 1u) << "a refused reply is not retried";
  EXPECT_TRUE(log.Contains("debug|Remote procedure failed"));

  tavrel::mox::RobotInfo info;
  info.server_text = "before";
  Sim("fault short 1");
  EXPECT_EQ(ops.RequestRobotInfo(info).code, kFault);
  // The short reply leaves the earlier text, and DoF keeps its default of 0.
  EXPECT_EQ(info.server_text, "before");
  EXPECT_EQ(info.DoF, 0u);
  EXPECT_TRUE(log.Contains("error|[tavrel::mox::Robot] Reply to operation [6] carries fewer entries than expected"));

  std::pair<bool, bool> status{true, true};
  Sim("fault short 1");
  EXPECT_EQ(ops.RequestDeviceStatus("Gripper", status).code, kFault);
  EXPECT_EQ(status, std::make_pair(true, true));

  std::vector<uint8_t> file = {9};
  Sim("fault short 1");
  EXPECT_EQ(ops.RequestFile(5, "x.urdf", file).code, kFault);
  EXPECT_EQ(file, std::vector<uint8_t>{9});

  std::string version = "old";
  Sim("fault short 1");
  EXPECT_EQ(ops.RequestServerVersion(version).code, kFault);
  Sim("fault short 1");
  EXPECT_EQ(data.RequestJEBVersion(version).code, kFault);
  EXPECT_EQ(version, "old");

  std::array<double, 3> a{7, 7, 7}, b{};
  Sim("fault short 1");
  EXPECT_EQ(data.RequestManipulability(a, b).code, kFault);
  EXPECT_EQ(a[0], 7);
  EXPECT_TRUE(log.Contains("error|[tavrel::mox::Robot] Reply to data request [8] carries fewer entries than expected"));

  // Plan information: wrong count, then numbers that do not read.
  tavrel::mox::PlanInfo plan;
  plan.plan_text[0] = "kept";
  Sim("set plan_info a|b|c|d|e|f|1.5");
  EXPECT_EQ(data.RequestPlanInfo(plan).code, kFault);
  EXPECT_TRUE(log.Contains("error|[tavrel::mox::Robot] Size of plan info container is incorrect"));
  Sim("set plan_info a|b|c|d|e|f|letters|1");
  EXPECT_EQ(data.RequestPlanInfo(plan).code, kFault);
  Sim("set plan_info a|b|c|d|e|f|1.5|3000000000");
  EXPECT_EQ(data.RequestPlanInfo(plan).code, kFault);
  EXPECT_EQ(plan.plan_text[0], "kept");
  // Spaces around the value, and the trailing " m", still read as 1.5; the flag -1 reads as true.
  Sim("set plan_info a|b|c|d|e|f|\\x201.5\\x20m|-1");
  ASSERT_EQ(data.RequestPlanInfo(plan).code, kOk);
  EXPECT_EQ(plan.plan_text[0], "a");
  EXPECT_DOUBLE_EQ(plan.plan_value, 1.5);
  EXPECT_TRUE(plan.plan_flag);
  // Restores the plan info that the data service test expects, since the simulator is shared by
  // the whole suite.
  Sim("set plan_info PlanA|Main|node1||||1.5|1");

  // The answer to this request carrying another id is a failed call.
  Sim("fault wrong_id 1");
  EXPECT_EQ(data.RequestJEBVersion(version).code, kFault);
  EXPECT_TRUE(log.Contains("debug|Remote procedure failed"));
}

TEST_F(RobotLinkClientTest, OperationRetriesAfterAnUnansweredAttempt) {
  // The first attempt gets no reply; the second succeeds.
  Sim("fault no_reply 1");
  // The call still returns kOk, because the client sends the request again when the first attempt
  // is not answered.
  EXPECT_EQ(client_->operations_rpc.GeneralCall(1, "", {}, {}, {}).code, kOk);
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].id, 1);
  EXPECT_EQ(reqs[1].id, 1);
}

TEST_F(RobotLinkClientTest, AnswerWithAnotherOperationIdFailsWithoutARetry) {
  // The controller ran the request: sending it again could run an enable, a
  // primitive or a plan start twice.
  test::LogCapture log;
  Sim("fault wrong_id 1");
  EXPECT_EQ(client_->operations_rpc.GeneralCall(1, "", {}, {}, {}).code, kFault);
  EXPECT_TRUE(log.Contains("debug|Remote procedure failed"));
  // The timeout line is missing because a reply did arrive; the client therefore took no retry
  // path.
  EXPECT_FALSE(log.Contains("debug|Failed to send remote call or server reply timeout"));
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].id, 1);
}

TEST_F(RobotLinkClientTest, MotionCommandsArriveInOrderWithTheirSequenceNumbers) {
  auto& pub = client_->motion_cmds_pub;
  mox_msgs::msg::JointCommands joint;
  joint.position() = std::vector<float>(7, 0.0f);
  // 300 joint commands, 1 ms apart. Each one's first position is its sequence number times 0.5, so
  // every recorded sample can be checked against its own number.
  constexpr int kCount = 300;
  for (int i = 1; i <= kCount; ++i) {
    joint.position()[0] = static_cast<float>(i) * 0.5f;
    pub.SetJointCommands(joint, static_cast<uint64_t>(i));
    ASSERT_EQ(pub.Publish().code, kOk);
    std::this_thread::sleep_for(1ms);
  }
  // A starved simulator loses best-effort samples, which says nothing of the
  // publisher: the test is about order and numbering, so it waits for a
  // marker sent after the stream (again until it lands) and bounds no loss.
  constexpr uint64_t kMarker = kCount + 1;
  const std::string marker_line = "MOTION " + std::to_string(kMarker);
  // Keeps the text up to the first space after the 7-character "MOTION " prefix, so "MOTION 301
  // ..." becomes "MOTION 301".
  auto seq_text = [](const std::string& line) { return line.substr(0, line.find(' ', 7)); };
  joint.position()[0] = static_cast<float>(kMarker) * 0.5f;
  pub.SetJointCommands(joint, kMarker);
  ASSERT_EQ(pub.Publish().code, kOk);
  std::vector<std::string> lines;
  // Each poll that does not yet see the marker as the last recorded line publishes the held marker
  // command once more.
  ASSERT_TRUE(WaitFor([&] {
    lines = sim_->Command(serial_ + " motions");
    if (!lines.empty() && seq_text(lines.back()) == marker_line) return true;
    pub.Publish();  // best effort: a lost marker is sent again
    return false;
  }, test::kWaitLimit, 250ms));
  uint64_t last = 0;
  size_t of_the_stream = 0;
  for (const auto& l : lines) {
    test::SimMotion m;
    ASSERT_TRUE(test::ParseMotion(l, m)) << l;
    // Stops at the first marker, because the lines after it may only repeat the marker.
    if (m.seq == kMarker) break;  // sent again, it may come more than once
    ++of_the_stream;
    // A strictly rising number catches duplicates and reordering but allows gaps from dropped
    // samples.
    EXPECT_GT(m.seq, last) << "a duplicate, or out of order";
    EXPECT_EQ(m.joint_positions, 7u);
    EXPECT_FLOAT_EQ(m.first_value, static_cast<float>(m.seq) * 0.5f);
    last = m.seq;
  }
  EXPECT_GT(of_the_stream, 0u) << "best effort may drop some, not the whole stream";

  // Publish twice without a setter: the same number goes out twice. One
  // writer to one reader arrives in order, so once the marker command has
  // arrived nothing of the stream above is still in flight to be recorded
  // after the clear.
  Sim("clear_records");
  // With no setter in between, both publishes send the held message, which still carries kMarker.
  pub.Publish();
  pub.Publish();
  ASSERT_TRUE(WaitFor([&] {
    lines = sim_->Command(serial_ + " motions");
    return lines.size() >= 2;
  }));
  EXPECT_EQ(seq_text(lines[0]), marker_line);
  EXPECT_EQ(seq_text(lines[1]), marker_line);
}

TEST_F(RobotLinkClientTest, RealtimeStatesReachTheAccessors) {
  auto& rt = client_->rt_states_sub;
  // 40000 is above 32767, so this mode value checks that it is zero-extended, not sign-extended.
  Sim("set ctrl_mode 40000");
  Sim("set program_running 1");
  Sim("set gripper 0.1 12.5 1");
  // The settings reach the stream one by one: wait for all of them.
  ASSERT_TRUE(WaitFor([&] {
    return static_cast<uint32_t>(rt.CurrExtCtrlMode()) == 40000u && rt.ProgramRunning() && rt.GripperStates().is_moving;
  })) << "a control mode above 32767 is zero-extended";
  EXPECT_TRUE(rt.ProgramRunning());
  const auto g = rt.GripperStates();
  // The width 0.1 travels as float, so the double read back is 0.1f widened, 0.10000000149011612.
  EXPECT_EQ(g.width, 0.10000000149011612);
  EXPECT_EQ(g.force, 12.5);
  EXPECT_TRUE(g.is_moving);
  const uint64_t count = rt.message_count.load();
  // More than ten further messages show the stream keeps flowing after the settings arrive.
  ASSERT_TRUE(WaitFor([&] { return rt.message_count.load() > count + 10; }));
  // Restores the control mode and program state for the later tests that share the simulator.
  Sim("set ctrl_mode 1");
  Sim("set program_running 0");
}

TEST_F(RobotLinkClientTest, StateStreamsBuildRobotStatesWithWorldWrenches) {
  auto& ds = client_->data_stream;
  // The last four values are the quaternion 0,0,0,1, which is a rotation of pi about z.
  Sim("set tcp_pose 0.1 0.2 0.3 0 0 0 1");
  Sim("set ext_wrench 1 2 3 4 5 6");
  Sim("set ext_wrench_raw 10 20 30 40 50 60");
  Sim("set system_state 65535");
  Sim("set safety_state -1");
  Sim("set safety_input 7 1");
  Sim("set digital_input 17 1");
  // Waits until every setting is visible, because they reach the streams one at a time.
  ASSERT_TRUE(WaitFor([&] {
    const auto st = ds.GetRobotStates();
    return ds.GetSystemState() == 65535 && ds.SafetyBoardState() == -1 && ds.SafetyInputs()[7] &&
           ds.GetDigitalInput()[17] && st.ext_wrench_in_tcp_raw[5] == 60.0 && st.tcp_pose[6] == 1.0;
  }));
  const auto s = ds.GetRobotStates();
  EXPECT_EQ(s.link_position.size(), 7u);
  EXPECT_EQ(s.temperature.size(), 7u);
  EXPECT_DOUBLE_EQ(s.torque_ext[0], 0.5);
  EXPECT_DOUBLE_EQ(s.tcp_pose[0], 0.1f);
  // Rotation of pi about z: x and y change sign.
  const std::array<double, 6> world = {-1, -2, 3, -4, -5, 6};
  const std::array<double, 6> world_raw = {-10, -20, 30, -40, -50, 60};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(s.ext_wrench_in_world[i], world[i], 1e-9) << i;
    EXPECT_NEAR(s.ext_wrench_in_world_raw[i], world_raw[i], 1e-9) << i;
  }
  EXPECT_EQ(ds.SafetyBoardState(), -1);
  const auto safety = ds.SafetyInputs();
  EXPECT_TRUE(safety[7]);
  EXPECT_FALSE(safety[5]);
  EXPECT_TRUE(ds.GetDigitalInput()[17]);
  const auto a = ds.GetRobotActions();
  EXPECT_EQ(a.torque_des.size(), 7u);
  EXPECT_EQ(a.position_des.size(), 7u);
  EXPECT_DOUBLE_EQ(a.tcp_pose_des[6], 1.0);
  // Puts the pose, safety input and system state back for the later tests.
  Sim("set tcp_pose 0.5 0 0.5 1 0 0 0");
  Sim("set safety_input 7 0");
  Sim("set system_state 3");
}

TEST_F(RobotLinkClientTest, EventsAreKeptInOrderAndLoggedAtTheirLevel) {
  test::LogCapture log;
  // Events from earlier tests stay in the list, so the new ones are checked from this offset.
  const size_t before = client_->log_event.Events().size();
  Sim("event 0 10 quiet");
  Sim("event 1 11 info-event");
  Sim("event 2 42 abc");
  Sim("event 3 43 error-event");
  Sim("event 4 44 critical-event");
  Sim("event 5 45 unknown-level");
  Sim("event 2 42 abc");
  // The event text carries a newline and an escape sequence. The record keeps them as they are,
  // while the log line escapes them, so the text cannot start a line of its own in the log.
  Sim("event 2 46 forged\\n[warning]\\x20line\\x1b[31m");
  std::vector<tavrel::mox::RobotEvent> events;
  ASSERT_TRUE(WaitFor([&] {
    events = client_->log_event.Events();
    return events.size() >= before + 8;
  }));
  ASSERT_EQ(events.size(), before + 8);
  const std::vector<int> ids = {10, 11, 42, 43, 44, 45, 42, 46};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(events[before + i].id, ids[i]);
  EXPECT_EQ(events[before + 2].level, 2);
  EXPECT_EQ(events[before + 2].description, "abc");
  EXPECT_EQ(events[before + 2].probable_causes, "simulated");
  EXPECT_EQ(events[before + 7].description, "forged\n[warning] line\x1b[31m") << "the record keeps the text";
  // The timestamp must be less than 5 s old on the system clock.
  const auto age = std::chrono::system_clock::now() - events[before].timestamp;
  EXPECT_LT(age, std::chrono::seconds(5));

  // The line follows the append, on the listener thread: wait for the last one.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("warning|[Event Log] [46] forged\\x0a[warning] line\\x1b[31m"); },
                      3000ms));
  // Both copies of event 42 are recorded and logged; duplicates are not dropped.
  EXPECT_EQ(log.Count("warning|[Event Log] [42] abc"), 2u);
  EXPECT_TRUE(log.Contains("info|[Event Log] [11] info-event"));
  EXPECT_TRUE(log.Contains("error|[Event Log] [43] error-event"));
  EXPECT_TRUE(log.Contains("critical|[Event Log] [44] critical-event"));
  // Levels 0 and 5 are recorded as events but produce no log line.
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find("[10]"), std::string::npos) << "level 0 logs nothing";
    EXPECT_EQ(l.find("[45]"), std::string::npos) << "level 5 logs nothing";
  }
}

TEST_F(RobotLinkClientTest, BadBoolBytesDoNotStopTheLink) {
  auto& rt = client_->rt_states_sub;
  Sim("set program_running 1");
  ASSERT_TRUE(WaitFor([&] { return rt.ProgramRunning(); }));
  // Sends samples with invalid bool bytes. The short sleep lets them pass before the message count
  // is taken.
  Sim("fault bad_bool 20");
  std::this_thread::sleep_for(100ms);
  const uint64_t count = rt.message_count.load();
  ASSERT_TRUE(WaitFor([&] { return rt.message_count.load() > count + 50; }))
      << "good samples after the bad ones still arrive";
  // The link must stay connected and keep the last good value of ProgramRunning.
  EXPECT_TRUE(client_->connected.load());
  const bool running = rt.ProgramRunning();
  EXPECT_TRUE(running);
  const auto s = client_->data_stream.GetRobotStates();
  EXPECT_EQ(s.link_position.size(), 7u);
  Sim("set program_running 0");
}

TEST_F(RobotLinkClientTest, TimelinessFlagFollowsTheFailureRate) {
  EXPECT_FALSE(client_->timeliness_limit_reached.load()) << "no false limit on a fresh link";
  // 21 failures within a second exceed 2 % of 1000.
  Sim("timeliness_burst 3 7");
  ASSERT_TRUE(WaitFor([&] { return client_->timeliness_limit_reached.load(); }));
  // The window forgets the burst after one second.
  ASSERT_TRUE(WaitFor([&] { return !client_->timeliness_limit_reached.load(); }));

  // A controller restart makes the count go backwards: that is no failure burst.
  Sim("set timeliness_failures 5");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(client_->timeliness_limit_reached.load());

  // Exactly 20 within the window stay below the limit; with limit 0 one is enough.
  Sim("timeliness_burst 2 10");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(client_->timeliness_limit_reached.load());
  std::this_thread::sleep_for(1000ms);
  // With a limit of 0, a single failure raises the flag. The limit is then set back to 2.0 because
  // the client is shared by the rest of the suite.
  client_->timeliness_failure_limit.store(0.0);
  Sim("timeliness_burst 1 1");
  EXPECT_TRUE(WaitFor([&] { return client_->timeliness_limit_reached.load(); }));
  client_->timeliness_failure_limit.store(2.0);
}

}  // namespace
}  // namespace tavrel
