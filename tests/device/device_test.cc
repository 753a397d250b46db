// Device client against the simulated controller: listing, status, enabling,
// typed command encoding, parameters and the failure paths.
#include <cmath>
#include <functional>
#include <limits>

#include <tavrel/mox/device.h>
#include <tavrel/mox/gripper.h>

#include "device/device_fixture.h"

namespace tavrel {
namespace test {
namespace {

using mox::Device;
using mox::DeviceCommands;

class DeviceClient : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    // Records are cleared after the Device is built, so a test's request log holds only what the
    // test itself caused and none of the construction's own traffic.
    device_ = std::make_unique<Device>(*robot_);
    Sim("clear_records");
  }

  // One client per test, built on the fixture's robot; it keeps the device list it fetched when it
  // was constructed.
  std::unique_ptr<Device> device_;
};

// The list keeps the controller's order, and exist matches names byte for byte: no case folding,
// no trimming, and an empty name is unknown.
TEST_F(DeviceClient, ListsTheControllersDevicesOnceAndLooksNamesUpExactly) {
  EXPECT_EQ(device_->list(), (std::vector<std::string>{"Gripper", "Gripper2", "Conveyor"}));
  EXPECT_TRUE(device_->exist("Gripper"));
  EXPECT_FALSE(device_->exist("gripper")) << "look-up is case-sensitive";
  EXPECT_FALSE(device_->exist("Gripper "));
  EXPECT_FALSE(device_->exist(""));
  // The records were cleared after construction, so an empty log here shows that list and exist
  // send no request and answer from the list fetched when the client was built.
  EXPECT_TRUE(OpIds().empty()) << "list and exist use the cached list";

  // A device attached later is unknown to this client, known to a new one.
  Sim("device add Camera");
  // The cached list is never refreshed, so enabled refuses "Camera" as unknown before it would ask
  // the controller about it.
  EXPECT_FALSE(device_->exist("Camera"));
  ExpectThrowText<std::invalid_argument>([&] { device_->enabled("Camera"); },
                                         "[tavrel::mox::Device::enabled] The specified device [Camera] does not exist");
  // A new client fetches the list again when it is constructed, and so it sees the added device.
  Device fresh(*robot_);
  EXPECT_TRUE(fresh.exist("Camera"));
}

TEST_F(DeviceClient, EnablesDisablesAndReportsStatus) {
  // Conveyor starts disabled and not connected, while Gripper is connected, so each status query
  // reports its own device.
  EXPECT_FALSE(device_->enabled("Conveyor"));
  EXPECT_FALSE(device_->connected("Conveyor"));
  EXPECT_TRUE(device_->connected("Gripper"));

  device_->Enable("Conveyor");
  // SimDeviceState reads "enabled connected": "1 0" shows that Enable changes only the enabled
  // flag and connection stays the controller's own state.
  EXPECT_EQ(SimDeviceState("Conveyor"), "1 0");
  EXPECT_TRUE(device_->enabled("Conveyor"));
  Sim("device connected Conveyor 1");
  EXPECT_TRUE(device_->connected("Conveyor"));
  device_->Disable("Conveyor");
  EXPECT_FALSE(device_->enabled("Conveyor"));

  // Each status query sends request 45 with the name in texts. Enable and Disable send request 41
  // with 1 or 0 in ints and the name in long_text. Traced in call order: enabled, connected,
  // connected(Gripper), Enable, enabled, connected, Disable, enabled gives the eight entries
  // below. The Sim calls and SimDeviceState add nothing to this list.
  const auto reqs = Requests();
  std::vector<std::string> seen;
  for (const auto& r : reqs) {
    seen.push_back(std::to_string(r.id) + " " + r.ints + " " + r.texts + " " + r.long_text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"45  Conveyor ", "45  Conveyor ", "45  Gripper ",
                                            "41 1  Conveyor", "45  Conveyor ", "45  Conveyor ",
                                            "41 0  Conveyor", "45  Conveyor "}));
}

// Every named operation refuses an unlisted name before sending anything.
TEST_F(DeviceClient, RefusesUnknownNamesWithoutARequest) {
  struct Case {
    const char* op;
    std::function<void()> call;
  };
  // The op field must match the method name exactly, because it is built into the expected error
  // prefix.
  const std::vector<Case> cases = {
      {"enabled", [&] { device_->enabled("Nope"); }},
      {"connected", [&] { device_->connected("Nope"); }},
      {"Enable", [&] { device_->Enable("Nope"); }},
      {"Disable", [&] { device_->Disable("Nope"); }},
      {"params", [&] { device_->params("Nope"); }},
      {"Command", [&] { device_->Command("Nope", {{"vel", 1}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ExpectThrowText<std::invalid_argument>(
        c.call, std::string("[tavrel::mox::Device::") + c.op + "] The specified device [Nope] does not exist");
  }
  // None of the six refusals reached the controller.
  EXPECT_TRUE(OpIds().empty());
}

// The three lists of one command request, and what the controller decoded.
TEST_F(DeviceClient, EncodesCommandsAsTypedKeysInKeyOrder) {
  // ints, floats and texts hold the request's three lists as the simulator writes them:
  // comma-separated numbers and "|"-separated "key<type>" tags.
  struct Case {
    const char* what;
    DeviceCommands commands;
    const char* ints;
    const char* floats;
    const char* texts;
  };
  // Each entry takes one slot in both number lists, and the unused slot is 0. For {"b", true} and
  // {"a", 2.5}, key order puts a first: ints "0,1", floats "2.5,0", texts "a<double>|b<bool>". "B"
  // sorts before "a" because upper-case letters come first in byte order.
  const std::vector<Case> cases = {
      {"a single int", {{"vel", 1}}, "1", "0", "vel<int>"},
      {"bool and double, ordered by key", {{"b", true}, {"a", 2.5}}, "0,1", "2.5,0", "a<double>|b<bool>"},
      {"false and a negative int", {{"on", false}, {"step", -7}}, "0,-7", "0,0", "on<bool>|step<int>"},
      // A double 0.1 travels as the float nearest to it.
      {"a double of 0.1", {{"x", 0.1}}, "0", "0.100000001", "x<double>"},
      {"byte-wise key order", {{"a", 2}, {"B", 1}}, "1,2", "0,0", "B<int>|a<int>"},
      {"an empty map", {}, "", "", ""},
  };
  // The controller takes commands only for an enabled device, so Conveyor is enabled once before
  // all the cases.
  device_->Enable("Conveyor");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim("clear_records");
    // Both the request log and the decoded commands are cleared, so the size checks below count
    // only this case's single request.
    Sim("device clear_commands");
    device_->Command("Conveyor", c.commands);
    const auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Commands go as request 42, with the device name in long_text. An empty map still sends one
    // request, with three empty lists.
    EXPECT_EQ(reqs[0].id, 42);
    EXPECT_EQ(reqs[0].long_text, "Conveyor");
    EXPECT_EQ(reqs[0].ints, c.ints);
    EXPECT_EQ(reqs[0].floats, c.floats);
    EXPECT_EQ(reqs[0].texts, c.texts);

    // The controller reads each entry back by its tag.
    const auto decoded = DecodedCommands();
    // Decoded entries are compared by position against the map's iteration, so both must run in
    // the same key order.
    ASSERT_EQ(decoded.size(), c.commands.size());
    size_t i = 0;
    for (const auto& entry : c.commands) {
      const auto& d = decoded[i++];
      EXPECT_EQ(d.device, "Conveyor");
      EXPECT_EQ(d.key, entry.first);
      // bool is tested before int. A bool arrives as int 0 or 1 but keeps its own "bool" tag.
      if (const bool* b = std::get_if<bool>(&entry.second)) {
        EXPECT_EQ(d.type, "bool");
        EXPECT_EQ(d.int_value, *b ? 1 : 0);
      } else if (const int* n = std::get_if<int>(&entry.second)) {
        EXPECT_EQ(d.type, "int");
        EXPECT_EQ(d.int_value, *n);
      } else {
        EXPECT_EQ(d.type, "double");
        // A double is compared after narrowing to float, because that is the width it travels at.
        EXPECT_EQ(d.float_value, static_cast<float>(std::get<double>(entry.second)));
      }
    }
  }
}

TEST_F(DeviceClient, RefusesDoublesThatAreNotFiniteFloatsBeforeSending) {
  device_->Enable("Conveyor");
  Sim("clear_records");
  // 1e39 is finite as a double but lies above the largest float, so it would turn into infinity if
  // narrowed. It is refused together with NaN and both infinities.
  const std::vector<double> bad = {std::nan(""), std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), 1e39};
  for (double v : bad) {
    SCOPED_TRACE(v);
    ExpectThrowText<std::invalid_argument>(
        [&] { device_->Command("Conveyor", {{"a", 1}, {"speed", v}}); },
        "[tavrel::mox::Device::Command] Input parameter [commands] holds a value [speed] that is not a "
        "finite 32-bit number");
  }
  // The empty log shows that none of the four refusals sent a request.
  EXPECT_TRUE(OpIds().empty());
  // The largest float still goes.
  device_->Command("Conveyor", {{"speed", static_cast<double>(std::numeric_limits<float>::max())}});
}

TEST_F(DeviceClient, FetchesParametersOfEveryKind) {
  // Two extra parameters are scripted on Conveyor. Neither appears in the expected map, and only
  // the unsupported one is checked for a warning.
  Sim("device param Conveyor ignored unsupported");
  Sim("device param Conveyor blank empty");
  // The capture is made before the call, so it collects the warning the call logs.
  LogCapture log;
  const mox::DeviceParams params = device_->params("Conveyor");
  const mox::DeviceParams expected = {
      {"speedSteps", 4},
      {"offsets", std::vector<double>{1.5, -2.25}},
      {"modes", std::vector<std::string>{"slow", "fast"}},
      {"firmware", std::string("2.1")},
      {"gain", 0.5},
  };
  // The whole map is compared, so the int, both vector kinds, the string and the double must each
  // arrive in their own kind.
  EXPECT_EQ(params, expected);
  EXPECT_TRUE(log.Contains(
      "warning|[tavrel::mox::Device::params] Data type of parameter [ignored] is not supported yet and will be "
      "omitted"));

  // A parameter name is the controller's text: it reaches the log without its control characters.
  Sim("device param Conveyor \x1b[2Jwipe unsupported");
  // A fresh capture holds only this call's log, so the match below cannot come from the earlier
  // call.
  LogCapture wiped;
  device_->params("Conveyor");
  // The escape byte is logged as the four characters of its \x1b escape, and the printable
  // characters after it stay as they were.
  EXPECT_TRUE(wiped.Contains("warning|[tavrel::mox::Device::params] Data type of parameter [\\x1b[2Jwipe] is not "
                             "supported yet and will be omitted"));

  // Gripper limits travel as floats and are widened.
  const auto gripper = device_->params("Gripper");
  // maxWidth travels as the float 0.1f and is widened, so it equals static_cast<double>(0.1f)
  // rather than 0.1.
  EXPECT_EQ(std::get<double>(gripper.at("maxWidth")), static_cast<double>(0.1f));
  EXPECT_EQ(std::get<std::string>(gripper.at("model")), "SimGripper");
}

// Failed requests, scripted per operation: the controller answers "failed".
TEST_F(DeviceClient, TurnsFailedRequestsIntoRuntimeErrors) {
  struct Case {
    const char* script;
    std::function<void()> call;
    const char* text;
  };
  // Status queries that fail report "No reply from the robot", while Enable, Disable, params and
  // Command report "Failed to deliver the request". A parameter of a kind the client cannot hold
  // fails params with the same text as a failed request.
  const std::vector<Case> cases = {
      {"device fail 45 1", [&] { device_->enabled("Gripper"); },
       "[tavrel::mox::Device::enabled] No reply from the robot"},
      {"device fail 45 1", [&] { device_->connected("Gripper"); },
       "[tavrel::mox::Device::connected] No reply from the robot"},
      {"device fail 41 1", [&] { device_->Enable("Gripper"); },
       "[tavrel::mox::Device::Enable] Failed to deliver the request"},
      {"device fail 41 1", [&] { device_->Disable("Gripper"); },
       "[tavrel::mox::Device::Disable] Failed to deliver the request"},
      {"device fail 43 1", [&] { device_->params("Gripper"); },
       "[tavrel::mox::Device::params] Failed to deliver the request"},
      // More than one int is a parameter kind the client cannot hold.
      {"device param Gripper counts ints 1,2", [&] { device_->params("Gripper"); },
       "[tavrel::mox::Device::params] Failed to deliver the request"},
      // The controller takes commands only for an enabled device.
      {"device fail 42 0", [&] { device_->Command("Gripper2", {{"targetForce", 20.0}}); },
       "[tavrel::mox::Device::Command] Failed to deliver the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The script is set just before each call, so the failure applies to that case's request.
    Sim(c.script);
    ExpectThrowText<std::runtime_error>(c.call, c.text);
  }
}

TEST_F(DeviceClient, StatusWithoutReplyIsNoReplyFromTheRobot) {
  // Three unanswered attempts of 2 s each.
  Sim("device no_reply 45 3");
  ExpectThrowText<std::runtime_error>([&] { device_->enabled("Gripper"); },
                                      "[tavrel::mox::Device::enabled] No reply from the robot");
  // One enabled call sent request 45 three times, once for each unanswered attempt, before giving
  // up.
  EXPECT_EQ(OpIds(), (std::vector<int>{45, 45, 45}));
  // Gripper is disabled, so the answered query returns false.
  EXPECT_FALSE(device_->enabled("Gripper")) << "the next request is answered again";
}

// This uses the base fixture, so no Device is built in SetUp and construction itself can be
// scripted to fail.
TEST_F(SimDeviceTest, ConstructionFailsWhenTheDeviceListCannotBeFetched) {
  // Two scripted failures, used by the two constructions below. The third construction succeeds.
  Sim("device fail 40 2");
  ExpectThrowText<std::runtime_error>([&] { Device d(*robot_); },
                                      "[tavrel::mox::Device] Failed to initialize device list");
  // The gripper client builds its device client first.
  ExpectThrowText<std::runtime_error>([&] { mox::Gripper g(*robot_); },
                                      "[tavrel::mox::Device] Failed to initialize device list");
  Device d(*robot_);
  // The recovered client holds all three listed devices.
  EXPECT_EQ(d.list().size(), 3u);
}

}  // namespace
}  // namespace test
}  // namespace tavrel
