// Gripper client against the simulated controller: enabling one gripper at a
// time with its limits, the commands of each operation, range checks and
// clamping, the translated failures, and states that follow the fingers.
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <tavrel/mox/gripper.h>

#include "device/device_fixture.h"

namespace tavrel {
namespace test {
namespace {

using mox::Gripper;
using mox::GripperLimits;
using mox::GripperStates;

// NaN and infinity serve as inputs that every range check must refuse.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class GripperClient : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    // The Gripper builds its own Device client, so it fetches the device list here, before the
    // records are cleared.
    gripper_ = std::make_unique<Gripper>(*robot_);
    Sim("clear_records");
  }

  // Enables "Gripper" and forgets the requests it took.
  void EnableGripper(const std::string& name = "Gripper") {
    // Enable sends its own requests and may record commands, so both logs are cleared afterwards
    // and only the operation under test is seen.
    gripper_->Enable(name);
    Sim("clear_records");
    Sim("device clear_commands");
  }

  // "key<type>=value" of each entry the controller decoded since the last clear.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& c : DecodedCommands()) {
      std::ostringstream s;
      s << c.device << ":" << c.key << "<" << c.type << ">=";
      if (c.type == "double") {
        // Nine significant digits print any float exactly, so 0.1 shows as the float it travelled
        // as, 0.100000001.
        s.precision(9);
        s << c.float_value;
      } else {
        s << c.int_value;
      }
      out.push_back(s.str());
    }
    return out;
  }

  // Returns the float of the first decoded entry with the key. A missing key records a failure and
  // returns NaN, so any equality check on it fails as well.
  float SentValue(const std::string& key) {
    for (const auto& c : DecodedCommands()) {
      if (c.key == key) return c.float_value;
    }
    ADD_FAILURE() << "no command entry " << key;
    return kNaN;
  }

  std::unique_ptr<Gripper> gripper_;
};

// All fields empty or zero is what params returns while no gripper is enabled.
void ExpectNoLimits(const GripperLimits& l) {
  EXPECT_EQ(l.name, "");
  EXPECT_EQ(l.min_width, 0.0);
  EXPECT_EQ(l.max_width, 0.0);
  EXPECT_EQ(l.min_vel, 0.0);
  EXPECT_EQ(l.max_vel, 0.0);
  EXPECT_EQ(l.min_force, 0.0);
  EXPECT_EQ(l.max_force, 0.0);
}

TEST_F(GripperClient, EnablesOneGripperAtATimeWithItsLimits) {
  ExpectNoLimits(gripper_->params());
  gripper_->Enable("Gripper");
  // Gripper was already connected, so enabling gives "1 1".
  EXPECT_EQ(SimDeviceState("Gripper"), "1 1");
  const GripperLimits l = gripper_->params();
  EXPECT_EQ(l.name, "Gripper");
  // Limits travel as floats: 0.1, 0.2 and 0.01 come back as widened floats, while 0, 5 and 40 are
  // exact in float.
  EXPECT_EQ(l.max_width, static_cast<double>(0.1f));
  EXPECT_EQ(l.min_width, 0.0);
  EXPECT_EQ(l.max_force, 40.0);
  EXPECT_EQ(l.min_force, 5.0);
  EXPECT_EQ(l.max_vel, static_cast<double>(0.2f));
  EXPECT_EQ(l.min_vel, static_cast<double>(0.01f));
  // Enable sends the enable request, then reads the parameters one by one.
  const auto ids = OpIds();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], 41);
  EXPECT_EQ(ids[1], 43);
  // The total is pinned at nine requests for one Enable: the enable request, the first parameter
  // request and seven after it.
  EXPECT_EQ(ids.size(), 2u + 7u);

  for (const char* other : {"Gripper2", "Gripper"}) {
    SCOPED_TRACE(other);
    // Both another gripper and the enabled one itself are refused, and the message names the
    // gripper that is enabled.
    ExpectThrowText<std::logic_error>([&] { gripper_->Enable(other); },
                                      "[tavrel::mox::Gripper::Enable] Gripper [Gripper] is currently enabled and "
                                      "needs to be disabled before another gripper can be enabled");
  }
  gripper_->Disable();
  // Disable clears only the enabled flag, and the gripper stays connected.
  EXPECT_EQ(SimDeviceState("Gripper"), "0 1");
  ExpectNoLimits(gripper_->params());
  gripper_->Enable("Gripper2");
  EXPECT_EQ(gripper_->params().name, "Gripper2");
  // Gripper2 has its own limits, so params follows whichever gripper is enabled.
  EXPECT_EQ(gripper_->params().min_width, static_cast<double>(0.01f));
}

TEST_F(GripperClient, EnableRefusalsLeaveNoGripperEnabled) {
  // Unknown names get the gripper's own message, not the Device one.
  ExpectThrowText<std::invalid_argument>([&] { gripper_->Enable("Nope"); },
                                         "[tavrel::mox::Gripper::Enable] The specified gripper [Nope] does not exist");
  Sim("device fail 41 1");
  ExpectThrowText<std::runtime_error>([&] { gripper_->Enable("Gripper"); },
                                      "[tavrel::mox::Gripper::Enable] Failed to deliver the request");
  // After both refusals no gripper is recorded as enabled, so the next Enable is accepted.
  ExpectNoLimits(gripper_->params());
  gripper_->Enable("Gripper");
  EXPECT_EQ(gripper_->params().name, "Gripper");
}

// Limits that cannot be read: the gripper is disabled again on the controller,
// the client counts none as enabled, and another gripper can be enabled.
TEST_F(GripperClient, EnableWithUnusableLimitsDisablesTheGripperAgain) {
  struct Case {
    const char* what;
    const char* script;
    const char* text;
  };
  // "parse" cases got their parameters but could not turn them into limits. "fetch" cases failed
  // the parameter request itself, including a kind the client cannot hold.
  const std::vector<Case> cases = {
      {"a missing parameter", "device param Gripper minVel remove",
       "[tavrel::mox::Gripper::Enable] Failed to parse gripper parameters"},
      {"an int where a double is expected", "device param Gripper maxForce int 40",
       "[tavrel::mox::Gripper::Enable] Failed to parse gripper parameters"},
      {"an unsupported parameter", "device param Gripper maxVel unsupported",
       "[tavrel::mox::Gripper::Enable] Failed to parse gripper parameters"},
      {"a limit that is not finite", "device param Gripper maxWidth float inf",
       "[tavrel::mox::Gripper::Enable] Failed to parse gripper parameters"},
      {"a parameter the client cannot hold", "device param Gripper minWidth ints 0,1",
       "[tavrel::mox::Gripper::Enable] Failed to fetch gripper parameters"},
      {"the parameter request fails", "device fail 43 1",
       "[tavrel::mox::Gripper::Enable] Failed to fetch gripper parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a reset, so only its own script applies.
    Sim("device reset");
    Sim(c.script);
    ExpectThrowText<std::runtime_error>([&] { gripper_->Enable("Gripper"); }, c.text);
    // "0 1" shows the gripper was disabled again on the controller.
    EXPECT_EQ(SimDeviceState("Gripper"), "0 1");
    ExpectNoLimits(gripper_->params());
    // Init's refusal shows the client holds no enabled gripper.
    ExpectThrowText<std::logic_error>([&] { gripper_->Init(); },
                                      "[tavrel::mox::Gripper::Init] No gripper enabled");
    // Enabling Gripper2 proves the one-gripper slot is free. Disabling it again leaves the slot
    // free for the next case.
    gripper_->Enable("Gripper2");
    gripper_->Disable();
  }
}

TEST_F(GripperClient, OperationsNeedAnEnabledGripper) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"Disable", [&] { gripper_->Disable(); }},
      {"Init", [&] { gripper_->Init(); }},
      {"Grasp", [&] { gripper_->Grasp(20); }},
      {"Move", [&] { gripper_->Move(0.05, 0.1, 20); }},
      {"Stop", [&] { gripper_->Stop(); }},
  };
  for (const auto& c : cases) {
    ExpectThrowText<std::logic_error>(c.second,
                                      std::string("[tavrel::mox::Gripper::") + c.first + "] No gripper enabled");
  }
  // Each refusal came before any request, Disable's included.
  EXPECT_TRUE(OpIds().empty());
}

TEST_F(GripperClient, SendsTheCommandsOfEachOperation) {
  Sim("set gripper 0.0625 0 0");
  EnableGripper();
  gripper_->Init();
  // Init sends one bool entry, isInit set to true.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Gripper:isInit<bool>=1"}));
  EXPECT_EQ(Requests().at(0).long_text, "Gripper");

  Sim("device clear_commands");
  gripper_->Grasp(20);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Gripper:targetForce<double>=20"}));

  Sim("device clear_commands");
  gripper_->Move(0.05, 0.1, 20);
  // Move sends three entries in key order. 0.1 and 0.05 lie inside the limits, so they are sent
  // unclamped, as their nearest floats.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Gripper:targetForce<double>=20", "Gripper:targetVel<double>=0.100000001",
                                              "Gripper:targetWidth<double>=0.0500000007"}));
}

TEST_F(GripperClient, StopIsAMoveToTheMeasuredWidthAtTheLowestVelocity) {
  Sim("set gripper 0.0625 3 0");
  EnableGripper();
  // 0.0625 is exact in float and double, so the width read back can be compared exactly.
  WaitUntil([&] { return gripper_->states().width == 0.0625; });
  gripper_->Stop();
  const GripperLimits l = gripper_->params();
  EXPECT_EQ(SentValue("targetWidth"), 0.0625f);
  // Stop's velocity is min_vel plus the 0.0001 margin, and it sends no force: two entries in all.
  EXPECT_EQ(SentValue("targetVel"), static_cast<float>(l.min_vel + 0.0001));
  EXPECT_EQ(DecodedCommands().size(), 2u);
}

// Range checks refuse before anything is sent; accepted values go 0.0001
// inside their limits.
TEST_F(GripperClient, ChecksRangesAndClampsInsideTheLimits) {
  EnableGripper();
  const GripperLimits l = gripper_->params();
  struct Case {
    const char* what;
    double width, velocity, force;
    // A null error means the call is accepted. The sent values matter only for accepted cases.
    const char* error;  // nullptr: accepted
    double sent_width = 0, sent_velocity = 0, sent_force = 0;
  };
  const std::vector<Case> cases = {
      {"width at the maximum", l.max_width, 0.1, 20, nullptr, l.max_width - 0.0001, 0.1, 20},
      {"width at the minimum", l.min_width, 0.1, 20, nullptr, l.min_width + 0.0001, 0.1, 20},
      {"every value at a limit", l.max_width, l.min_vel, l.max_force, nullptr, l.max_width - 0.0001,
       l.min_vel + 0.0001, l.max_force - 0.0001},
      {"width 0.0001 above the maximum", l.max_width + 0.0001, 0.1, 20, "width"},
      {"width below the minimum", -0.001, 0.1, 20, "width"},
      {"all three outside: width first", 1.0, 1.0, 100, "width"},
      {"velocity and force outside: velocity first", 0.05, 0.0, 100, "velocity"},
      {"force below the minimum", 0.05, 0.1, 4.99, "force_limit"},
      {"width NaN", kNaN, 0.1, 20, "width"},
      {"width -inf", -kInf, 0.1, 20, "width"},
      {"velocity +inf", 0.05, kInf, 20, "velocity"},
      {"force NaN", 0.05, 0.1, kNaN, "force_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim("device clear_commands");
    if (c.error != nullptr) {
      ExpectThrowText<std::invalid_argument>(
          [&] { gripper_->Move(c.width, c.velocity, c.force); },
          std::string("[tavrel::mox::Gripper::Move] Input parameter [") + c.error + "] is outside the valid range");
      // A refused Move sends nothing.
      EXPECT_TRUE(DecodedCommands().empty());
      continue;
    }
    gripper_->Move(c.width, c.velocity, c.force);
    // max_width minus 0.0001 is about 0.0999, compared after narrowing to float as it travels.
    EXPECT_EQ(SentValue("targetWidth"), static_cast<float>(c.sent_width));
    EXPECT_EQ(SentValue("targetVel"), static_cast<float>(c.sent_velocity));
    EXPECT_EQ(SentValue("targetForce"), static_cast<float>(c.sent_force));
  }

  // 4.0 is below the minimum of 5, and 40.5 is above the maximum of 40.
  for (double force : {4.0, 40.5, kNaN, -kInf}) {
    SCOPED_TRACE(force);
    ExpectThrowText<std::invalid_argument>([&] { gripper_->Grasp(force); },
                                           "[tavrel::mox::Gripper::Grasp] Input parameter [force] is outside the valid range");
  }
  Sim("device clear_commands");
  gripper_->Grasp(l.max_force);
  // A force of 40 at the maximum is sent as 39.9999.
  EXPECT_EQ(SentValue("targetForce"), static_cast<float>(l.max_force - 0.0001));
}

// A range narrower than both margins: the value sent is its middle, never
// a value outside it.
TEST_F(GripperClient, ClampsANarrowRangeToItsMiddle) {
  // The velocity range is 0.00015 wide, narrower than the two 0.0001 margins together, and the
  // force range is a single value.
  Sim("device param Gripper2 minVel float 0.05");
  Sim("device param Gripper2 maxVel float 0.05015");
  Sim("device param Gripper2 minForce float 10");
  Sim("device param Gripper2 maxForce float 10");
  EnableGripper("Gripper2");
  const GripperLimits l = gripper_->params();
  // Clamping 0.05015 gives 0.05005, which would fall below min plus margin (0.0501). The middle,
  // about 0.050075, is sent instead.
  const float middle = static_cast<float>(l.min_vel + (l.max_vel - l.min_vel) / 2);
  gripper_->Move(0.05, l.max_vel, 10);
  EXPECT_EQ(SentValue("targetVel"), middle);
  EXPECT_EQ(SentValue("targetForce"), 10.0f) << "an empty range sends its only value";
  Sim("device clear_commands");
  gripper_->Stop();
  // Stop's minimum velocity plus margin lands in the same too-narrow range, so it also sends the
  // middle.
  EXPECT_EQ(SentValue("targetVel"), middle);
}

TEST_F(GripperClient, TranslatesFailedCommandsAndDisables) {
  EnableGripper();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"Init", [&] { gripper_->Init(); }},
      {"Grasp", [&] { gripper_->Grasp(20); }},
      {"Move", [&] { gripper_->Move(0.05, 0.1, 20); }},
      {"Stop", [&] { gripper_->Stop(); }},
  };
  for (const auto& c : cases) {
    // Set before each case, so each operation's one command request fails.
    Sim("device fail 42 1");
    ExpectThrowText<std::runtime_error>(c.second, std::string("[tavrel::mox::Gripper::") + c.first +
                                                      "] Failed to deliver the request");
  }
  // A failed disable leaves the gripper enabled.
  Sim("device fail 41 1");
  ExpectThrowText<std::runtime_error>([&] { gripper_->Disable(); },
                                      "[tavrel::mox::Gripper::Disable] Failed to deliver the request");
  // The failed Disable left the gripper enabled in the client and on the controller alike.
  EXPECT_EQ(gripper_->params().name, "Gripper");
  EXPECT_EQ(SimDeviceState("Gripper"), "1 1");
  gripper_->Disable();
  ExpectNoLimits(gripper_->params());
  // A controller that refuses commands for a disabled device: the request fails.
  gripper_->Enable("Gripper");
  // The client still counts Gripper as enabled, so the next Init is sent and the controller's
  // refusal comes back as a failed request.
  Sim("device remove Gripper");
  ExpectThrowText<std::runtime_error>([&] { gripper_->Init(); },
                                      "[tavrel::mox::Gripper::Init] Failed to deliver the request");
}

// Stop reads the width it moves to from the real-time states, so it refuses
// while there is no sample or the samples stopped coming.
TEST_F(GripperClient, StopNeedsCurrentRealtimeStates) {
  Sim("set gripper 0.05 0 0");
  EnableGripper();
  // States are paused before lite is built, so lite has never received a sample.
  Sim("pause_states");
  mox::Robot lite(serial_, {"lo"}, false, true);
  Gripper lite_gripper(lite);
  lite_gripper.Enable("Gripper2");
  Sim("device clear_commands");
  ExpectThrowText<std::logic_error>([&] { lite_gripper.Stop(); },
                                    "[tavrel::mox::Gripper::Stop] No real-time gripper states received yet");
  // The fixture's robot received samples earlier, so it fails for stale states once it reports not
  // connected, not for missing ones.
  WaitUntil([&] { return !robot_->connected(); });
  ExpectThrowText<std::logic_error>([&] { gripper_->Stop(); },
                                    "[tavrel::mox::Gripper::Stop] Real-time gripper states are not current");
  EXPECT_TRUE(DecodedCommands().empty());

  Sim("resume_states");
  // Both the robot's reconnection and lite's first sample are awaited, so both Stop calls below
  // have current states.
  WaitUntil([&] { return robot_->connected() && lite_gripper.states().width == static_cast<double>(0.05f); });
  lite_gripper.Stop();
  EXPECT_EQ(SentValue("targetWidth"), 0.05f);
  gripper_->Stop();
}

TEST_F(GripperClient, StatesFollowTheFingers) {
  Sim("set gripper 0.02 0 0");
  EnableGripper();
  const GripperLimits l = gripper_->params();
  // Widths travel as floats, so the target is compared as the widened float.
  WaitUntil([&] { return gripper_->states().width == static_cast<double>(0.02f); });

  // Init opens fully at full speed (0.08 m at 0.2 m/s).
  gripper_->Init();
  // The wait for is_moving comes first, so the next wait cannot pass on the state from before
  // Init.
  WaitUntil([&] { return gripper_->states().is_moving; });
  WaitUntil([&] {
    const GripperStates s = gripper_->states();
    return !s.is_moving && s.width == static_cast<double>(static_cast<float>(l.max_width));
  });

  gripper_->Move(0.05, 0.1, 20);
  WaitUntil([&] { return gripper_->states().is_moving; });
  const double mid = gripper_->states().width;
  // A sample strictly between the start and the target shows the states follow the fingers during
  // the motion.
  EXPECT_LT(mid, l.max_width);
  EXPECT_GT(mid, 0.05);
  WaitUntil([&] {
    const GripperStates s = gripper_->states();
    return !s.is_moving && s.width == static_cast<double>(0.05f);
  });
  EXPECT_EQ(gripper_->states().force, 0.0);

  // A grasp closes until the object holds the fingers, then holds the force.
  Sim("device object 0.03");
  gripper_->Grasp(20);
  WaitUntil([&] {
    const GripperStates s = gripper_->states();
    return !s.is_moving && s.force > 0.0;
  });
  EXPECT_EQ(gripper_->states().width, static_cast<double>(0.03f));
  EXPECT_EQ(gripper_->states().force, 20.0);

  // A stop during a slow opening keeps the fingers where they were.
  gripper_->Move(0.09, 0.02, 20);
  // The fingers open slowly from 0.03 toward 0.09, and Stop comes once they pass 0.032.
  WaitUntil([&] { return gripper_->states().width > 0.032; });
  gripper_->Stop();
  WaitUntil([&] { return !gripper_->states().is_moving; });
  const double stopped = gripper_->states().width;
  EXPECT_LT(stopped, 0.04);
  // Measured again after 100 ms, the width is unchanged, so the stop really held the fingers.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gripper_->states().width, stopped);
  EXPECT_FALSE(gripper_->states().is_moving);
}

TEST(GripperStatesPrint, WritesFiveLinesInFixedNotation) {
  struct Case {
    GripperStates states;
    bool boolalpha;
    const char* text;
  };
  // Fixed notation with three decimals rounds 12.3456 to 12.346. is_moving prints as 0 or true,
  // depending on the stream's boolalpha flag.
  const std::vector<Case> cases = {
      {{0.085, 10.0, false}, false, "{\n\"width\": 0.085, \n\"force\": 10.000, \n\"is_moving\": 0\n}"},
      {{0.05, 0.0, false}, false, "{\n\"width\": 0.050, \n\"force\": 0.000, \n\"is_moving\": 0\n}"},
      {{0.1, 12.3456, true}, true, "{\n\"width\": 0.100, \n\"force\": 12.346, \n\"is_moving\": true\n}"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    if (c.boolalpha) out << std::boolalpha;
    mox::operator<<(out, c.states);
    EXPECT_EQ(out.str(), c.text);
    // Fixed notation with three decimals remains set on the stream after the operator returns, so
    // 1.0 prints as 1.000.
    out << 1.0;  // the notation stays on the stream
    EXPECT_EQ(out.str().substr(out.str().size() - 5), "1.000");
  }
}

}  // namespace
}  // namespace test
}  // namespace tavrel
