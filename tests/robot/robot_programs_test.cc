// Settings, plans, primitives and global variables as the simulated
// controller receives and answers them.
#include <thread>

#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "robot/robot_impl.h"

namespace tavrel {
namespace test {
namespace {

using mox::Mode;
using mox::ParamMap;

class RobotSettings : public SimRobotTest {};

// Each case calls one setter and then checks that exactly one request reached the simulator, with
// the expected request id and the integer, float and text fields as the simulator records them,
// comma-joined.
TEST_F(RobotSettings, RequestsCarryTheirArguments) {
  const std::string seven_half = "0.5,0.5,0.5,0.5,0.5,0.5,0.5";
  // what labels the case in SCOPED_TRACE output; call makes the request; id, ints, floats and
  // texts are what the single recorded request must show.
  struct Case {
    const char* what;
    std::function<void()> call;
    int id;
    std::string ints, floats, texts;
  };
  // The lambdas in this list are only built here, not called; they capture robot_ by reference and
  // run later, after the switch back to this mode.
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  // For the digital-output case, the map {3: true, 17: false} becomes 18 integers, one per port
  // from 0 to 17: port 3 is 1, port 17 is 0 and every port not in the map is -1.
  const std::vector<Case> cartesian = {
      {"impedance", [&] { robot_->SetCartesianImpedance({10000, 10000, 10000, 1500, 1500, 1500},
                                                         {0.5, 0.5, 0.5, 0.75, 0.75, 0.75}); },
       70, "", "10000,10000,10000,1500,1500,1500,0.5,0.5,0.5,0.75,0.75,0.75", ""},
      {"contact wrench", [&] { robot_->SetMaxContactWrench({}); }, 72, "", "0,0,0,0,0,0", ""},
      {"posture", [&] { robot_->SetNullSpacePosture(std::vector<double>(7, 0.5)); }, 73, "",
       seven_half, ""},
      {"objectives", [&] { robot_->SetNullSpaceObjectives(0, 1, 0.5); }, 74, "", "0,1,0.5", ""},
      {"force axes", [&] { robot_->SetForceControlAxis({true, false, false, false, false, true},
                                                       {0.5, 1, 2}); },
       80, "1,0,0,0,0,1", "0.5,1,2", ""},
      {"force frame", [&] { robot_->SetForceControlFrame(mox::CoordType::TCP, {0, 0, 0.5, 1, 0, 0, 0}); },
       81, "", "0,0,0.5,1,0,0,0", "TCP"},
      {"digital outputs in any mode", [&] { robot_->SetDigitalOutputs({{3, true}, {17, false}}); },
       8, "-1,-1,-1,1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,0", "", ""},
      {"positioner in any mode", [&] { robot_->SyncWithPositioner(true); }, 14, "1", "", ""},
  };
  // This switch is the mode the joint cases run under, since run(joint) is the next call that
  // makes requests.
  robot_->SwitchMode(Mode::RT_JOINT_IMPEDANCE);
  (void)cartesian;
  // Giving SetJointImpedance only a stiffness sends a damping of 0.7 for each of the seven joints;
  // it shows as 0.699999988 because the value travels as a float.
  const std::vector<Case> joint = {
      {"joint impedance with default damping",
       [&] { robot_->SetJointImpedance(mox::kNominalJointStiffnessKappa1to5); }, 71, "",
       "6000,6000,4200,4200,1500,1500,1500,0.699999988,0.699999988,0.699999988,0.699999988,"
       "0.699999988,0.699999988,0.699999988",
       ""},
      {"inertia", [&] { robot_->SetJointInertiaScale(std::vector<double>(7, 0.75)); }, 75, "",
       "0.75,0.75,0.75,0.75,0.75,0.75,0.75", ""},
      {"contact torque at the limits",
       [&] { robot_->SetMaxContactTorque({120, 120, 120, 120, 40, 40, 40}); }, 76, "",
       "120,120,120,120,40,40,40", ""},
  };
  // Clearing the record before each call makes Requests() hold only that call's traffic. An ASSERT
  // failure returns from this lambda, so the remaining cases of that list are skipped.
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Sim("clear_records");
      c.call();
      const auto requests = Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].id, c.id);
      EXPECT_EQ(requests[0].ints, c.ints);
      EXPECT_EQ(requests[0].floats, c.floats);
      EXPECT_EQ(requests[0].texts, c.texts);
    }
  };
  // Runs under RT_JOINT_IMPEDANCE, the last mode switched to.
  run(joint);
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  run(cartesian);
  // Passive force control and locking external axes are refused outside IDLE, as
  // ModeAndArgumentGuards shows, so this pair needs IDLE.
  robot_->SwitchMode(Mode::IDLE);
  run({{"passive force control", [&] { robot_->SetPassiveForceControl(true); }, 82, "1", "", ""},
       {"lock external axes", [&] { robot_->LockExternalAxes(false); }, 13, "0", "", ""}});
  robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  // 100 is accepted here, while ModeAndArgumentGuards shows 101 refused, so 100 is the top of the
  // allowed range.
  run({{"velocity scale 100", [&] { robot_->SetVelocityScale(100); }, 20, "100", "", ""}});
}

// Checks that the mode guard is tested before the arguments, so a call that is wrong on both
// counts reports the mode.
TEST_F(RobotSettings, ModeAndArgumentGuards) {
  const std::string mode_text = " Robot is not in an applicable control mode";
  ExpectThrowText<std::logic_error>([&] { robot_->SetCartesianImpedance({}); },
                                    "[tavrel::mox::Robot::SetCartesianImpedance]" + mode_text);
  // 101 is also out of range, yet the mode text wins here; after the switch to plan execution, the
  // same call reports the range instead.
  ExpectThrowText<std::logic_error>([&] { robot_->SetVelocityScale(101); },
                                    "[tavrel::mox::Robot::SetVelocityScale]" + mode_text);
  // Port 18 is refused for its index even in the starting mode, so no mode guard stops this call
  // first; the valid ports are 0 to 17.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetDigitalOutputs({{18, true}}); },
      "[tavrel::mox::Robot::SetDigitalOutputs] Input map contains port index outside the valid range");
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  // Operations that need IDLE give their own text, which differs from the general mode text.
  ExpectThrowText<std::logic_error>([&] { robot_->LockExternalAxes(true); },
                                    "[tavrel::mox::Robot::LockExternalAxes] Robot is not in IDLE mode");
  ExpectThrowText<std::logic_error>(
      [&] { robot_->SetPassiveForceControl(true); },
      "[tavrel::mox::Robot::SetPassiveForceControl] Robot is not in IDLE mode");
  // Joint settings are refused in a Cartesian mode, just as Cartesian settings are refused in
  // IDLE.
  ExpectThrowText<std::logic_error>([&] { robot_->SetJointImpedance({}); },
                                    "[tavrel::mox::Robot::SetJointImpedance]" + mode_text);
  // A stiffness of -1 in the first element is reported under the name K_x.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetCartesianImpedance({-1, 0, 0, 0, 0, 0}, {0.9, 0.5, 0.5, 0.5, 0.5, 0.5}); },
      "[tavrel::mox::Robot::SetCartesianImpedance] Input parameter [K_x] contains value outside the "
      "valid range");
  // A CoordType built by cast from a plain integer is refused as invalid, not passed on to the
  // controller.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetForceControlFrame(static_cast<mox::CoordType>(5)); },
      "[tavrel::mox::Robot::SetForceControlFrame] Input parameter [root_coord] is invalid");
  // Plan execution accepts SetVelocityScale, so 101 now reaches the range check.
  robot_->SwitchMode(Mode::NRT_PLAN_EXECUTION);
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetVelocityScale(101); },
      "[tavrel::mox::Robot::SetVelocityScale] Input parameter [velocity_scale] cannot exceed 100%");
  Sim("clear_records");
  // Makes the simulator fail the next request, so a call that passes every client-side check still
  // fails; the client reports that as a delivery failure.
  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->SyncWithPositioner(false); },
      "[tavrel::mox::Robot::SyncWithPositioner] Failed to deliver the request");
  // The record holds id 14 once: the failed request was sent a single time and nothing else went
  // out.
  EXPECT_EQ(OpIds(), std::vector<int>({14}));  // only the refused request went out
}

// Each of the 17 operations is called in a mode where it is not allowed. Its guard must throw
// before anything is sent, whatever the arguments are.
TEST_F(RobotSettings, EveryModeGuardRefusesBeforeSending) {
  const std::vector<double> seven(7, 0.9);
  struct Case {
    const char* op;
    std::function<void()> call;
    bool idle_only;  // refused outside IDLE with the IDLE text; else refused in IDLE
  };
  const std::vector<Case> cases = {
      {"SetCartesianImpedance", [&] { robot_->SetCartesianImpedance({}); }, false},
      {"SetJointImpedance", [&] { robot_->SetJointImpedance(seven); }, false},
      {"SetMaxContactWrench", [&] { robot_->SetMaxContactWrench({}); }, false},
      {"SetNullSpacePosture", [&] { robot_->SetNullSpacePosture(seven); }, false},
      {"SetNullSpaceObjectives", [&] { robot_->SetNullSpaceObjectives(); }, false},
      {"SetJointInertiaScale", [&] { robot_->SetJointInertiaScale(seven); }, false},
      {"SetMaxContactTorque", [&] { robot_->SetMaxContactTorque(seven); }, false},
      {"SetForceControlAxis", [&] { robot_->SetForceControlAxis({}); }, false},
      {"SetForceControlFrame", [&] { robot_->SetForceControlFrame(mox::CoordType::WORLD); }, false},
      {"SetVelocityScale", [&] { robot_->SetVelocityScale(10); }, false},
      {"PausePlan", [&] { robot_->PausePlan(true); }, false},
      {"StopPlan", [&] { robot_->StopPlan(); }, false},
      {"SetBreakpointMode", [&] { robot_->SetBreakpointMode(true); }, false},
      {"StepBreakpoint", [&] { robot_->StepBreakpoint(); }, false},
      {"plan_info", [&] { robot_->plan_info(); }, false},
      {"SetPassiveForceControl", [&] { robot_->SetPassiveForceControl(true); }, true},
      {"LockExternalAxes", [&] { robot_->LockExternalAxes(true); }, true},
  };
  // The first pass runs in the starting mode, where the 15 non-IDLE operations must give the
  // general mode text.
  for (const auto& c : cases) {
    if (c.idle_only) continue;
    SCOPED_TRACE(c.op);
    ExpectThrowText<std::logic_error>(
        c.call, std::string("[tavrel::mox::Robot::") + c.op + "] Robot is not in an applicable control mode");
  }
  // NRT_SUPER_PRIMITIVE is not IDLE, so only the two IDLE-only operations are tried here; they
  // give the IDLE text.
  robot_->SwitchMode(Mode::NRT_SUPER_PRIMITIVE);
  for (const auto& c : cases) {
    if (!c.idle_only) continue;
    SCOPED_TRACE(c.op);
    ExpectThrowText<std::logic_error>(
        c.call, std::string("[tavrel::mox::Robot::") + c.op + "] Robot is not in IDLE mode");
  }
  // This test never clears the record, so a lone id 7 means every refusal above happened on the
  // client side.
  EXPECT_EQ(OpIds(), std::vector<int>({7}));  // only the mode switch went out
}

TEST_F(RobotSettings, MountedToolAsTheControllerReportsIt) {
  // Model, Gripper and Device reach the link through the implementation object.
  ASSERT_NE(ImplAccess::Of(*robot_), nullptr);
  // Queries the tool over the link object held by the implementation, bypassing Robot's public
  // methods.
  auto client = ImplAccess::Of(*robot_)->client;
  // The simulator mounts a tool named Gripper with mass 1.25, which the reply must echo.
  Sim("tool Gripper 1.25");
  std::string name;
  mox::ToolParams params;
  // The call fills name and params from the reply; only a kZelOk code counts as success.
  ASSERT_EQ(client->operations_rpc.RequestToolParams("", name, params).code, kZelOk);
  EXPECT_EQ(name, "Gripper");
  EXPECT_DOUBLE_EQ(params.mass, 1.25);
  // tcp_location is a float field, so it is compared with 0.1f through EXPECT_FLOAT_EQ.
  EXPECT_FLOAT_EQ(params.tcp_location[2], 0.1f);
  // The tool query is the last recorded request, with id 34.
  EXPECT_EQ(Requests().back().id, 34);
}

class RobotPrograms : public SimRobotTest {};

TEST_F(RobotPrograms, PrimitiveCommandText) {
  // ExecutePrimitive is refused in the starting mode before any text is built.
  ExpectThrowText<std::logic_error>(
      [&] { robot_->ExecutePrimitive("Home"); },
      "[tavrel::mox::Robot::ExecutePrimitive] Robot is not in an applicable control mode");
  robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  Sim("clear_records");
  // No parameters give the text "Home()".
  robot_->ExecutePrimitive("Home", {}, false);
  ParamMap params;
  params["b"] = 2;
  params["a"] = 1.5;
  // Although b was inserted first, the text lists "a = 1.5, b = 2": parameters come out in key
  // order.
  robot_->ExecutePrimitive("MoveJ", params, false);
  // Exactly 10000 characters travel; one more does not.
  ParamMap long_params{{"x", std::string(9993, 'y')}};
  // "P(" is 2 characters, "x = " is 4, the value is 9993 and ")" is 1, which totals 10000 and is
  // sent.
  robot_->ExecutePrimitive("P", long_params, false);
  // One more character gives 10001, which the length check refuses with std::length_error, quoting
  // 10001/10000.
  long_params["x"] = std::string(9994, 'y');
  ExpectThrowText<std::length_error>(
      [&] { robot_->ExecutePrimitive("P", long_params, false); },
      "[tavrel::mox::Robot::ExecutePrimitive] Input map [input_params] is too long to transmit "
      "(requires 10001/10000 bytes of bandwidth)");
  // The value "1),Home(" holds a parenthesis and a comma that would close the call and start
  // another, so it is refused and the message names the key.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->ExecutePrimitive("MoveJ", {{"target", std::string("1),Home(")}}, false); },
      "[tavrel::mox::Robot::ExecutePrimitive] Input map [input_params] holds a character that would "
      "change the command's structure in [target]");
  // A name that contains parentheses is refused before any text is built.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->ExecutePrimitive("Home()", {}, false); },
      "[tavrel::mox::Robot::ExecutePrimitive] Input parameter [primitive_name] is invalid");

  // Only the three accepted calls reached the simulator; none of the refused ones did.
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].long_text, "Home()");
  EXPECT_EQ(requests[1].long_text, "MoveJ(a = 1.5, b = 2)");
  EXPECT_EQ(requests[2].long_text.size(), 10000u);
}

TEST_F(RobotPrograms, PrimitiveStatesAndWaits) {
  robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  Sim("primitive Home 1000 ok");
  robot_->ExecutePrimitive("Home");  // waits 300 ms for the start
  // Right after the start, reachedTarget is still 0; the later wait is what sees it change.
  EXPECT_EQ(std::get<int>(robot_->primitive_states().at("reachedTarget")), 0);
  robot_->WaitForPrimitive("reachedTarget", 5.0);
  const ParamMap states = robot_->primitive_states();
  EXPECT_EQ(std::get<int>(states.at("terminated")), 1);

  // Two corrupted replies are asked again; six in a row give up.
  Sim("corrupt_states 2");
  EXPECT_EQ(std::get<int>(robot_->primitive_states().at("reachedTarget")), 1);
  // Six in a row exhaust the retries, and the call throws rather than returning partial states.
  Sim("corrupt_states 6");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->primitive_states(); },
      "[tavrel::mox::Robot::primitive_states] Still received corrupted data after several attempts");
  // Restores clean replies so the waits below read real states.
  Sim("corrupt_states 0");

  Sim("primitive Slow 100000 never");
  robot_->ExecutePrimitive("Slow", {}, false);
  // The timeout message quotes the limit passed in, 0.5 s.
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->WaitForPrimitive("reachedTarget", 0.5); },
      "[tavrel::mox::Robot::WaitForPrimitive] Primitive did not report [reachedTarget] within 0.5 s");

  Sim("primitive Crash 200 fault");
  robot_->ExecutePrimitive("Crash", {}, false);
  // A fault during the wait ends it early with its own message, well before the 5 s limit.
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->WaitForPrimitive("reachedTarget", 5.0); },
      "[tavrel::mox::Robot::WaitForPrimitive] Robot faulted while waiting for [reachedTarget]");
}

TEST_F(RobotPrograms, PrimitiveWaitEndsWhenTheModeChanges) {
  robot_->SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
  Sim("primitive Slow 100000 never");
  robot_->ExecutePrimitive("Slow", {}, false);
  // The mode changes on the simulator side, not through the client; the wait that follows confirms
  // the client has seen IDLE.
  Sim("set ctrl_mode 1");
  WaitUntil([&] { return robot_->mode() == Mode::IDLE; });
  // Called with no timeout, WaitForPrimitive still returns at once, because leaving primitive
  // execution ends the wait.
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->WaitForPrimitive("terminated"); },
      "[tavrel::mox::Robot::WaitForPrimitive] Robot left the primitive execution mode while waiting "
      "for [terminated]");
}

TEST_F(RobotPrograms, Plans) {
  // Two plans are listed, so the valid indices are 0 and 1.
  EXPECT_EQ(robot_->plan_list(), std::vector<std::string>({"PlanA", "PlanB"}));
  Sim("clear_records");
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->ExecutePlan(2); },
      "[tavrel::mox::Robot::ExecutePlan] Input parameter [index] is outside the valid range");
  // The index check fetched the list once (id 23) and sent no execute request.
  EXPECT_EQ(OpIds(), std::vector<int>({23}));
  ExpectThrowText<std::logic_error>(
      [&] { robot_->ExecutePlan("PlanA"); },
      "[tavrel::mox::Robot::ExecutePlan] Robot is not in an applicable control mode");

  robot_->SwitchMode(Mode::NRT_PLAN_EXECUTION);
  // A name the link would cut short must never start another plan.
  Sim("clear_records");
  // Each bad name is refused: empty, with an embedded NUL, with a newline, and 10001 characters
  // long.
  for (const std::string& bad : {std::string(), std::string("PlanA\0x", 7), std::string("PlanA\nPlanB"),
                                 std::string(10001, 'P')}) {
    ExpectThrowText<std::invalid_argument>(
        [&] { robot_->ExecutePlan(bad, false, false); },
        "[tavrel::mox::Robot::ExecutePlan] Input parameter [name] is not a valid plan name");
  }
  EXPECT_TRUE(Requests().empty());

  Sim("clear_records");
  // Index 1 resolves to PlanB, the second listed name. The execute request (id 22) carries that
  // name as text, after a first request made by the same call.
  robot_->ExecutePlan(1, true, false);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].id, 22);
  EXPECT_EQ(requests[1].long_text, "PlanB");
  EXPECT_EQ(requests[1].ints, "1");
  // Plan info is read only once the client reports busy, so that the plan has started.
  WaitUntil([&] { return robot_->busy(); });

  mox::PlanInfo info = robot_->plan_info();
  EXPECT_EQ(info.plan_text[0], "PlanB");
  EXPECT_EQ(info.plan_text[3], "RUNNING");
  EXPECT_TRUE(info.plan_flag);

  // Pause and resume show up in plan_text[3], the state field.
  robot_->PausePlan(true);
  EXPECT_EQ(robot_->plan_info().plan_text[3], "PAUSED");
  robot_->PausePlan(false);
  EXPECT_EQ(robot_->plan_info().plan_text[3], "RUNNING");
  // A failed resume is reported as its own failure, not as a delivery failure.
  Sim("fault fail 1");
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->PausePlan(false); },
      "[tavrel::mox::Robot::PausePlan] Failed to execute resume request");

  robot_->SetBreakpointMode(true);
  robot_->StepBreakpoint();
  robot_->StepBreakpoint();
  // After breakpoint mode and two steps, plan_text[4] and plan_value read "1" and 2.0 as the
  // simulator reports them.
  info = robot_->plan_info();
  EXPECT_EQ(info.plan_text[4], "1");
  EXPECT_DOUBLE_EQ(info.plan_value, 2.0);
  robot_->StopPlan();
  // StopPlan clears plan_flag.
  EXPECT_FALSE(robot_->plan_info().plan_flag);

  // A plan the controller does not have is refused by the controller.
  ExpectThrowText<std::runtime_error>(
      [&] { robot_->ExecutePlan("NoSuchPlan", false, false); },
      "[tavrel::mox::Robot::ExecutePlan] Failed to deliver the request");
}

TEST_F(RobotPrograms, GlobalVariables) {
  // Starting values come from the simulator: counter 1, flag 0.
  ParamMap vars = robot_->global_variables();
  EXPECT_EQ(std::get<int>(vars.at("counter")), 1);
  EXPECT_EQ(std::get<int>(vars.at("flag")), 0);

  Sim("clear_records");
  // Two requests go out: id 11 reads the existing variables, then id 12 writes. The text joins
  // entries with ", " in key order and separates vector elements with spaces.
  robot_->SetGlobalVariables({{"counter", 5}, {"flag", std::vector<double>{0.5, 1.5}}});
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, 11);
  EXPECT_EQ(requests[1].id, 12);
  EXPECT_EQ(requests[1].long_text, "counter = 5, flag = 0.5 1.5");
  vars = robot_->global_variables();
  EXPECT_EQ(std::get<int>(vars.at("counter")), 5);
  // A vector written in is read back as std::vector<double>, not flattened to a single number.
  EXPECT_EQ(std::get<std::vector<double>>(vars.at("flag")), std::vector<double>({0.5, 1.5}));

  Sim("clear_records");
  // The unknown name is found after the read (id 11), so no write (id 12) is sent.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetGlobalVariables({{"counter", 1}, {"missing", 2}}); },
      "[tavrel::mox::Robot::SetGlobalVariables] The specified global variable [missing] does not "
      "exist");
  EXPECT_EQ(OpIds(), std::vector<int>({11}));
  Sim("clear_records");
  // An empty map is refused with std::length_error before any request is made.
  ExpectThrowText<std::length_error>(
      [&] { robot_->SetGlobalVariables({}); },
      "[tavrel::mox::Robot::SetGlobalVariables] Input map [global_vars] is empty");
  // A string holding a comma and an equals sign would add a second assignment, so it is refused by
  // key.
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetGlobalVariables({{"flag", std::string("1, counter = 9")}}); },
      "[tavrel::mox::Robot::SetGlobalVariables] Input map [global_vars] holds a character that "
      "would change the command's structure in [flag]");
  ExpectThrowText<std::invalid_argument>(
      [&] { robot_->SetGlobalVariables({{"flag", std::numeric_limits<double>::infinity()}}); },
      "[tavrel::mox::Robot::SetGlobalVariables] Input map [global_vars] holds a non-finite number "
      "in [flag]");
  // None of the last three calls sent anything, not even the read, so these checks run before the
  // existing variables are fetched.
  EXPECT_TRUE(OpIds().empty());
}

}  // namespace
}  // namespace test
}  // namespace tavrel
