// The follower's side of remote gripper control with a scripted gripper, a
// scripted robot and a clock the test steps: which commands reach the
// gripper and when, every lifecycle reply, the robot bring-up within the
// leader's time-out, the states publisher's failures and recovery, and how
// the workers stop.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "common/wait.h"
#include "teleop_wan/gripper_fakes.h"
#include "teleop_wan/gripper_follower.h"

namespace tavrel {
namespace qov_client {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::GripperScript;
using test::LogCapture;
using test::RobotScript;
using test::ScriptedGripper;
using test::ScriptedRobot;
using test::WaitFor;
using Calls = std::vector<std::string>;

const std::string kTag = "[tavrel::qov::GripperRemoteControl]";

// Replies to posted requests, with the name of the thread that gave each.
class Answers {
 public:
  struct Answer {
    GripperRpcReply reply;
    std::string thread;
  };
  GripperFollower::ReplySink Sink() {
    return [this](const GripperRpcReply& reply) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back({reply, name});
    };
  }
  std::vector<Answer> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

class GripperFollowerTest : public ::testing::Test {
 public:  // the step tables reach in through a reference
  void SetUp() override { Reset(); }

  // Fresh scripts, clock and follower.
  void Reset() {
    follower_.reset();
    clock_ = std::make_shared<FakeClock>();
    gripper_ = std::make_shared<GripperScript>();
    robot_ = std::make_shared<RobotScript>();
    Make(clock_);
  }

  void Make(std::shared_ptr<const GripperClock> clock, std::chrono::milliseconds idle_wait = 200ms) {
    GripperFollowerSettings settings;
    settings.local_sn = "F-2";
    settings.pair_name = "L-1-F-2";
    settings.idle_wait = idle_wait;
    follower_.reset();
    follower_ = std::make_unique<GripperFollower>(std::make_unique<ScriptedGripper>(gripper_),
                                                  std::make_unique<ScriptedRobot>(robot_, clock_), std::move(clock),
                                                  settings);
  }

  GripperRemoteControlCmd Command(GripperCmdType type, double width = 0, double velocity = 0,
                                  double force_limit = 0, double grasp_force = 0, int64_t age_ms = 0) const {
    return test::MakeCmd(type, width, velocity, force_limit, grasp_force, clock_->WallMs() - age_ms);
  }
  GripperRemoteControlCmd Move(double width) const { return Command(GripperCmdType::MOVE, width, 0.1, 20); }
  GripperRemoteControlCmd Stop() const { return Command(GripperCmdType::STOP); }

  GripperRpcReply Request(GripperRpcCmdType type, const std::string& name = "") {
    GripperRpcRequest r;
    r.type = type;
    r.gripper_name = name;
    return follower_->HandleRpcRequest(r, clock_->SteadyNs() + LifecycleWorkBudget(type).count());
  }

  // Real clocks and running workers, with an enable request held in the
  // robot's Enable until block_enable is cleared.
  void StartWithAnEnableHeld(GripperFollower::ReplySink sink) {
    Make(std::make_shared<GripperClock>());
    robot_->operational = false;
    robot_->block_enable = true;
    follower_->Start([](const GripperRemoteControlStates&) {});
    GripperRpcRequest enable;
    enable.type = GripperRpcCmdType::ENABLE_GRIPPER;
    enable.gripper_name = "Gripper";
    follower_->PostRequest(enable, std::move(sink));
    ASSERT_TRUE(WaitFor([&] { return robot_->enable_entered == 1; }));
  }

  void EnableGripper(const std::string& name = "Gripper") {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    gripper_->enabled = name;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<GripperScript> gripper_ = std::make_shared<GripperScript>();
  std::shared_ptr<RobotScript> robot_ = std::make_shared<RobotScript>();
  std::unique_ptr<GripperFollower> follower_;
};

// Which commands reach the gripper: a repeat is dropped, except a STOP and
// except after a lifecycle request; a command the gripper refused or of an
// unknown type is not remembered.
TEST_F(GripperFollowerTest, RepeatsAreDroppedButNeverAStop) {
  EnableGripper();
  using Step = std::function<void(GripperFollowerTest&)>;
  const auto cmd = [](std::function<GripperRemoteControlCmd(const GripperFollowerTest&)> make) {
    return Step([make](GripperFollowerTest& t) {
      t.clock_->Advance(50ms);
      t.follower_->ExecuteCmd(make(t));
    });
  };
  const Step stop = cmd([](const GripperFollowerTest& t) { return t.Stop(); });
  const Step move5 = cmd([](const GripperFollowerTest& t) { return t.Move(0.05); });
  const Step move6 = cmd([](const GripperFollowerTest& t) { return t.Move(0.06); });
  const Step move_nan = cmd([](const GripperFollowerTest& t) { return t.Move(std::nan("")); });
  const Step grasp = cmd([](const GripperFollowerTest& t) { return t.Command(GripperCmdType::GRASP, 0, 0, 0, 15); });
  const Step unknown = cmd([](const GripperFollowerTest& t) { return t.Command(static_cast<GripperCmdType>(7)); });
  const Step init = [](GripperFollowerTest& t) { EXPECT_TRUE(t.Request(GripperRpcCmdType::INIT_GRIPPER).success); };
  const Step refuse_moves = [](GripperFollowerTest& t) {
    std::lock_guard<std::mutex> lock(t.gripper_->mutex);
    t.gripper_->fail["Move"] = "[tavrel::mox::Gripper::Move] Failed to deliver the request";
  };
  const Step accept_moves = [](GripperFollowerTest& t) {
    std::lock_guard<std::mutex> lock(t.gripper_->mutex);
    t.gripper_->fail.clear();
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
    Calls calls;
  } cases[] = {
      {"STOP, STOP: both sent", {stop, stop}, {"Stop", "Stop"}},
      {"STOP, MOVE, STOP", {stop, move5, stop}, {"Stop", "Move 0.05 0.1 20", "Stop"}},
      {"MOVE, MOVE: the repeat dropped", {move5, move5}, {"Move 0.05 0.1 20"}},
      {"MOVE, other MOVE, first MOVE", {move5, move6, move5},
       {"Move 0.05 0.1 20", "Move 0.06 0.1 20", "Move 0.05 0.1 20"}},
      {"GRASP, GRASP", {grasp, grasp}, {"Grasp 15"}},
      {"a NaN never equals", {move_nan, move_nan}, {"Move nan 0.1 20", "Move nan 0.1 20"}},
      {"MOVE, Init, MOVE: executed after the lifecycle request", {move5, init, move5},
       {"Move 0.05 0.1 20", "Init", "Move 0.05 0.1 20"}},
      {"unknown type not remembered, nothing sent", {unknown, unknown, move5}, {"Move 0.05 0.1 20"}},
      {"a refused MOVE is tried again", {refuse_moves, move5, accept_moves, move5},
       {"Move 0.05 0.1 20", "Move 0.05 0.1 20"}},
  };
  for (const auto& c : cases) {
    Reset();
    EnableGripper();
    LogCapture log;
    for (const Step& step : c.steps) step(*this);
    EXPECT_EQ(gripper_->Calls(), c.calls) << c.what;
    if (std::string(c.what).rfind("unknown", 0) == 0) {
      EXPECT_EQ(log.Count("warning|" + kTag + " Unknown gripper command type: 7"), 2u) << log.text();
    }
    if (std::string(c.what).rfind("a refused", 0) == 0) {
      EXPECT_TRUE(log.Contains("error|" + kTag +
                               " Failed to execute gripper command type 0: [tavrel::mox::Gripper::Move] Failed to "
                               "deliver the request"))
          << log.text();
    }
  }
}

TEST_F(GripperFollowerTest, CommandsOlderThan500MsAreDropped) {
  EnableGripper();
  const struct {
    int64_t age_ms;
    bool executed;
  } cases[] = {{501, false}, {500, true}, {0, true}, {-3000, true} /* the leader's clock ahead */};
  double width = 0.01;
  for (const auto& c : cases) {
    LogCapture log;
    clock_->Advance(100ms);
    width += 0.01;  // never a repeat
    const size_t before = gripper_->Calls().size();
    follower_->ExecuteCmd(Command(GripperCmdType::MOVE, width, 0.1, 20, 0, c.age_ms));
    EXPECT_EQ(gripper_->Calls().size() - before, c.executed ? 1u : 0u) << "age " << c.age_ms;
    EXPECT_EQ(log.Contains("warning|" + kTag + " Dropping stale gripper command (age 501 ms)"), !c.executed)
        << "age " << c.age_ms << "\n"
        << log.text();
  }
}

// A command stamped before the newest one carried out (replayed, or
// overtaken on the way) would take the fingers back to an older target: it
// is dropped with a warning, also after a lifecycle request and whatever its
// type. The same millisecond is not earlier; a repeat, though not sent
// again, counts as carried out.
TEST_F(GripperFollowerTest, CommandsStampedBeforeTheNewestCarriedOutAreDropped) {
  struct Sent {
    GripperCmdType type;
    double width;
    int64_t age_ms;  // when it is taken, 50 ms after the one before (no spacing wait)
    bool init_first = false;
  };
  const struct {
    const char* what;
    std::vector<Sent> sent;
    Calls calls;
    const char* warning;
  } cases[] = {
      {"two of one millisecond", {{GripperCmdType::MOVE, 0.05, 10}, {GripperCmdType::MOVE, 0.06, 60}},
       {"Move 0.05 0.1 20", "Move 0.06 0.1 20"}, nullptr},
      {"two swapped", {{GripperCmdType::MOVE, 0.06, 10}, {GripperCmdType::MOVE, 0.05, 61}}, {"Move 0.06 0.1 20"},
       " Dropping out-of-order gripper command (stamped 1 ms before the last one carried out)"},
      {"an older STOP", {{GripperCmdType::MOVE, 0.06, 10}, {GripperCmdType::STOP, 0, 70}}, {"Move 0.06 0.1 20"},
       " Dropping out-of-order gripper command (stamped 10 ms before the last one carried out)"},
      {"replayed after a lifecycle request",
       {{GripperCmdType::MOVE, 0.05, 10}, {GripperCmdType::MOVE, 0.06, 10}, {GripperCmdType::MOVE, 0.05, 110, true}},
       {"Move 0.05 0.1 20", "Move 0.06 0.1 20", "Init"},
       " Dropping out-of-order gripper command (stamped 50 ms before the last one carried out)"},
      {"overtaken by a repeat", {{GripperCmdType::MOVE, 0.05, 10}, {GripperCmdType::MOVE, 0.05, 0},
                                 {GripperCmdType::MOVE, 0.06, 55}},
       {"Move 0.05 0.1 20"}, " Dropping out-of-order gripper command (stamped 5 ms before the last one carried out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    EnableGripper();
    LogCapture log;
    for (const Sent& s : c.sent) {
      clock_->Advance(50ms);
      if (s.init_first) {
        EXPECT_TRUE(Request(GripperRpcCmdType::INIT_GRIPPER).success);
      }
      follower_->ExecuteCmd(Command(s.type, s.width, s.type == GripperCmdType::MOVE ? 0.1 : 0,
                                    s.type == GripperCmdType::MOVE ? 20 : 0, 0, s.age_ms));
    }
    EXPECT_EQ(gripper_->Calls(), c.calls);
    size_t dropped = 0;
    for (const std::string& l : log.Lines()) dropped += l.find("out-of-order") != std::string::npos;
    EXPECT_EQ(dropped, c.warning ? 1u : 0u) << log.text();
    if (c.warning) {
      EXPECT_EQ(log.Count("warning|" + kTag + c.warning), 1u) << log.text();
    }
  }
}

TEST_F(GripperFollowerTest, CommandsWithoutAnEnabledGripperAreDroppedWithAWarning) {
  LogCapture log;
  follower_->ExecuteCmd(Stop());
  follower_->ExecuteCmd(Move(0.05));
  EXPECT_EQ(gripper_->Calls(), Calls{});
  EXPECT_EQ(
      log.Count("warning|" + kTag + " Received gripper command but no gripper is enabled, issue an Enable RPC first"),
      2u);
}

// At least 30 ms lie between the end of one command and the next gripper
// call: the worker sleeps 30 ms less the whole milliseconds elapsed.
TEST_F(GripperFollowerTest, ThirtyMillisecondsBetweenCommands) {
  EnableGripper();
  const struct {
    std::chrono::microseconds elapsed;
    std::vector<std::chrono::nanoseconds> sleeps;
  } cases[] = {{10400us, {20ms}}, {0us, {30ms}}, {29900us, {1ms}}, {30000us, {}}, {250000us, {}}};
  double width = 0.01;
  for (const auto& c : cases) {
    follower_->ExecuteCmd(Move(width += 0.01));
    clock_->ClearSleeps();
    clock_->Advance(c.elapsed);
    follower_->ExecuteCmd(Move(width += 0.01));
    EXPECT_EQ(clock_->Sleeps(), c.sleeps) << "elapsed " << c.elapsed.count() << " us";
  }
  // The first command of all waits for nothing.
  Reset();
  EnableGripper();
  clock_->ClearSleeps();
  follower_->ExecuteCmd(Move(0.05));
  EXPECT_EQ(clock_->Sleeps(), std::vector<std::chrono::nanoseconds>{});
}

TEST_F(GripperFollowerTest, OnlyTheNewestCommandOfABurstIsTaken) {
  for (int i = 1; i <= 5; ++i) follower_->PostCommand(Move(0.01 * i));
  const auto taken = follower_->TakeCommand();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->width, 0.05);
  EXPECT_FALSE(follower_->TakeCommand().has_value());
}

// With its threads: while the worker is inside a gripper call, commands
// arrive every millisecond; when it comes back it carries out only the newest.
TEST_F(GripperFollowerTest, BusyWorkerCarriesOutOnlyTheNewestOfABurst) {
  Make(std::make_shared<GripperClock>());  // real clocks: the worker waits for real
  EnableGripper();
  {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    gripper_->hold = true;
  }
  follower_->Start([](const GripperRemoteControlStates&) {});
  GripperClock now;
  const auto move = [&](double width) {
    GripperRemoteControlCmd c = Move(width);
    c.timestamp_ms = now.WallMs();
    return c;
  };
  follower_->PostCommand(move(0.01));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    return gripper_->in_call == 1;
  }));
  for (int i = 2; i <= 20; ++i) {
    follower_->PostCommand(move(0.01 * i));
    std::this_thread::sleep_for(1ms);
  }
  gripper_->Release();
  // A STOP after the burst shows when the worker is through with it.
  ASSERT_TRUE(WaitFor([&] { return gripper_->Calls().size() == 2; }));
  GripperRemoteControlCmd stop = Stop();
  stop.timestamp_ms = now.WallMs();
  follower_->PostCommand(stop);
  ASSERT_TRUE(WaitFor([&] { return gripper_->Calls().size() == 3; }));
  EXPECT_EQ(gripper_->Calls(), (Calls{"Move 0.01 0.1 20", "Move 0.2 0.1 20", "Stop"}));
}

// Stop wakes every worker at once: with an idle wait of an hour, a missed
// notification would keep the command worker asleep. An enabled gripper is
// stopped and left enabled.
TEST_F(GripperFollowerTest, StopWakesTheWorkersAndStopsTheGripper) {
  Make(std::make_shared<GripperClock>(), std::chrono::hours(1));
  EnableGripper();
  std::atomic<int> published{0};
  LogCapture log;
  follower_->Start([&](const GripperRemoteControlStates&) { ++published; });
  ASSERT_TRUE(WaitFor([&] { return published > 0; }));
  auto stopped = std::async(std::launch::async, [&] { follower_->Stop(); });
  ASSERT_EQ(stopped.wait_for(test::kWaitLimit), std::future_status::ready) << "a worker slept through the stop";
  EXPECT_EQ(gripper_->Calls(), Calls{"Stop"});
  EXPECT_EQ(gripper_->enabled, "Gripper");
  for (const char* line : {" Cmd worker thread exiting.", " Lifecycle worker thread exiting.",
                           " States publishing thread exiting."}) {
    EXPECT_EQ(log.Count("info|" + kTag + line), 1u) << line;
  }
  // A second stop does nothing.
  follower_->Stop();
  EXPECT_EQ(gripper_->Calls(), Calls{"Stop"});
}

TEST_F(GripperFollowerTest, AGripperThatCannotBeStoppedAtTheEndIsOnlyWarnedAbout) {
  EnableGripper();
  {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    gripper_->fail["Stop"] = "[tavrel::mox::Gripper::Stop] Failed to deliver the request";
  }
  LogCapture log;
  follower_.reset();
  EXPECT_TRUE(log.Contains("warning|" + kTag +
                           " Failed to stop gripper on destruction: [tavrel::mox::Gripper::Stop] Failed to deliver "
                           "the request"));
  // Without an enabled gripper nothing is called.
  Reset();
  follower_.reset();
  EXPECT_EQ(gripper_->Calls(), Calls{});
}

// Every reply text a lifecycle request can bring back, and the gripper calls
// behind it. The robot is operational unless a case says otherwise.
TEST_F(GripperFollowerTest, LifecycleReplies) {
  const struct {
    const char* what;
    std::string enabled;  // gripper enabled before the request
    bool estop;
    std::string robot_enable_error;
    GripperRpcCmdType type;
    std::string name;
    bool success;
    std::string message;
    Calls calls;
  } cases[] = {
      {"init without a gripper", "", false, "", GripperRpcCmdType::INIT_GRIPPER, "", false, "No gripper is enabled",
       {}},
      {"init", "Gripper", false, "", GripperRpcCmdType::INIT_GRIPPER, "", true, "", {"Init"}},
      {"disable without a gripper", "", false, "", GripperRpcCmdType::DISABLE_GRIPPER, "", false,
       "[tavrel::mox::Gripper::Disable] No gripper enabled", {"Disable"}},
      {"disable", "Gripper", false, "", GripperRpcCmdType::DISABLE_GRIPPER, "", true, "", {"Disable"}},
      {"type 7", "", false, "", static_cast<GripperRpcCmdType>(7), "", false, "Unknown RPC command type: 7", {}},
      {"type -1", "", false, "", static_cast<GripperRpcCmdType>(-1), "", false, "Unknown RPC command type: -1", {}},
      {"enable", "", false, "", GripperRpcCmdType::ENABLE_GRIPPER, "Gripper", true, "", {"Enable Gripper"}},
      {"enable the enabled one: untouched", "Gripper", false, "", GripperRpcCmdType::ENABLE_GRIPPER, "Gripper", true,
       "", {}},
      {"enable another one: the enabled one disabled first", "Gripper", false, "",
       GripperRpcCmdType::ENABLE_GRIPPER, "Gripper2", true, "", {"Disable", "Enable Gripper2"}},
      {"enable with an empty name", "", false, "", GripperRpcCmdType::ENABLE_GRIPPER, "", false,
       kTag + " Input parameter [gripper_name] is empty", {}},
      {"enable with the e-stop pressed, even the enabled one", "Gripper", true, "",
       GripperRpcCmdType::ENABLE_GRIPPER, "Gripper", false, kTag + " E-stop of robot [F-2] has not been released",
       {}},
      {"robot error retagged", "", false, "[tavrel::mox::Robot::Enable] Failed to deliver the request",
       GripperRpcCmdType::ENABLE_GRIPPER, "Gripper", false, kTag + " Failed to deliver the request", {}},
  };
  for (const auto& c : cases) {
    Reset();
    EnableGripper(c.enabled);
    robot_->operational = !c.estop && c.robot_enable_error.empty();
    robot_->estop_released = !c.estop;
    robot_->enable_error = c.robot_enable_error;
    LogCapture log;
    const int64_t before = clock_->WallMs();
    const GripperRpcReply reply = Request(c.type, c.name);
    EXPECT_EQ(reply.success, c.success) << c.what;
    EXPECT_EQ(reply.message, c.message) << c.what;
    EXPECT_EQ(reply.timestamp_ms, before) << c.what;
    EXPECT_EQ(gripper_->Calls(), c.calls) << c.what;
    if (!c.success) {
      EXPECT_TRUE(log.Contains("error|" + kTag + " Failed to execute lifecycle command type " +
                               std::to_string(static_cast<int>(c.type)) + ": " + c.message))
          << c.what << "\n"
          << log.text();
    }
  }
}

// Bringing the robot up for a remote enable stays within the leader's
// 20 s; a local enable takes the full 30 s of fault clearing and 10 checks.
// Both say so in the log, the remote one at warning level naming the pair.
TEST_F(GripperFollowerTest, RobotBringUpIsBoundedByTheLeadersTimeout) {
  const std::string still_waiting =
      kTag + " Still waiting for robot F-2 to become operational, please check that the robot 1) has no fault, 2) is "
             "in [Auto (remote)] mode";
  const struct {
    const char* what;
    bool remote;
    bool fault;
    bool fault_clears;
    int64_t clear_takes_s;
    int operational_after;  // negative checks after the robot's enable; -1 never
    bool success;
    std::string message;
    std::vector<unsigned int> clear_fault_calls;
    int max_elapsed_s;
  } cases[] = {
      {"remote, fault never clears", true, true, false, 0, 0, false, kTag + " Fault on robot F-2 cannot be cleared.",
       {16}, 17},
      {"local, fault never clears", false, true, false, 0, 0, false, kTag + " Fault on robot F-2 cannot be cleared.",
       {30}, 30},
      {"remote, fault clears in 12 s, robot never ready", true, true, true, 12, -1, false, still_waiting, {16}, 17},
      {"remote, robot never ready", true, false, true, 0, -1, false, still_waiting, {}, 17},
      {"local, robot never ready: 10 checks", false, false, true, 0, -1, false, still_waiting, {}, 10},
      {"remote, fault clears, ready after 3 checks", true, true, true, 2, 3, true, "", {16}, 17},
  };
  for (const auto& c : cases) {
    Reset();
    robot_->operational = false;
    robot_->fault = c.fault;
    robot_->fault_clears = c.fault_clears;
    robot_->clear_takes_s = c.clear_takes_s;
    robot_->operational_after_checks = c.operational_after;
    LogCapture log;
    std::string message;
    bool success = true;
    if (c.remote) {
      const GripperRpcReply reply = Request(GripperRpcCmdType::ENABLE_GRIPPER, "Gripper");
      success = reply.success;
      message = reply.message;
    } else {
      try {
        follower_->EnableLocal("Gripper");
      } catch (const std::runtime_error& e) {
        success = false;
        message = e.what();
      }
    }
    EXPECT_EQ(success, c.success) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(robot_->clear_fault_calls, c.clear_fault_calls) << c.what;
    EXPECT_LE(clock_->SteadyElapsedNs(), c.max_elapsed_s * 1000000000LL) << c.what;
    EXPECT_EQ(gripper_->Calls(), c.success ? Calls{"Enable Gripper"} : Calls{}) << c.what;
    const bool clear_warned =
        log.Contains("warning|" + kTag + " Remote gripper enable request of pair [L-1-F-2] is clearing the fault of "
                                         "robot F-2");
    const bool enable_warned = log.Contains(
        "warning|" + kTag + " Remote gripper enable request of pair [L-1-F-2] is enabling robot F-2");
    EXPECT_EQ(clear_warned, c.remote && c.fault) << c.what << "\n" << log.text();
    EXPECT_EQ(enable_warned, c.remote && (!c.fault || c.fault_clears)) << c.what << "\n" << log.text();
    EXPECT_EQ(log.Contains("warning|" + kTag + " Fault occurred on robot F-2, trying to clear ..."), c.fault)
        << c.what;
  }
}

// A request that waited past its time in the queue does nothing and says why.
TEST_F(GripperFollowerTest, ARequestOutOfTimeIsNotStarted) {
  const std::string out_of_time = kTag + " Lifecycle request could not be completed within the leader's time-out";
  EnableGripper();
  robot_->operational = false;
  for (GripperRpcCmdType type : {GripperRpcCmdType::ENABLE_GRIPPER, GripperRpcCmdType::DISABLE_GRIPPER,
                                 GripperRpcCmdType::INIT_GRIPPER}) {
    GripperRpcRequest r;
    r.type = type;
    r.gripper_name = "Gripper2";
    const GripperRpcReply reply = follower_->HandleRpcRequest(r, clock_->SteadyNs());
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, out_of_time);
  }
  EXPECT_EQ(gripper_->Calls(), Calls{});
  EXPECT_EQ(robot_->enables, 0);
}

// Requests are handled on the lifecycle worker, one at a time, while the
// posting thread returns at once; a request beyond a full queue is refused
// at once.
TEST_F(GripperFollowerTest, RequestsRunOnTheLifecycleWorker) {
  Answers answers;
  StartWithAnEnableHeld(answers.Sink());
  GripperRpcRequest init;
  init.type = GripperRpcCmdType::INIT_GRIPPER;
  for (size_t i = 0; i < kMaxQueuedRequests + 1; ++i) follower_->PostRequest(init, answers.Sink());
  {
    const auto got = answers.Get();
    ASSERT_EQ(got.size(), 1u) << "only the request beyond the queue is answered at once";
    EXPECT_EQ(got[0].reply.message, kTag + " Follower side is busy with earlier lifecycle requests");
    EXPECT_NE(got[0].thread, "gripper-rpc");
  }
  robot_->block_enable = false;
  ASSERT_TRUE(WaitFor([&] { return answers.Get().size() == 2 + kMaxQueuedRequests; }));
  const auto got = answers.Get();
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].reply.success) << i << ": " << got[i].reply.message;
    EXPECT_EQ(got[i].thread, "gripper-rpc") << i;
  }
  Calls expected{"Enable Gripper"};
  expected.insert(expected.end(), kMaxQueuedRequests, "Init");
  EXPECT_EQ(gripper_->Calls(), expected);
}

// Requests still queued when the follower stops are answered with a failure,
// and so is every request after the stop.
TEST_F(GripperFollowerTest, StoppingAnswersWhatIsLeft) {
  Answers answers;
  StartWithAnEnableHeld(answers.Sink());
  GripperRpcRequest init;
  init.type = GripperRpcCmdType::INIT_GRIPPER;
  follower_->PostRequest(init, answers.Sink());
  follower_->PostRequest(init, answers.Sink());
  auto stopped = std::async(std::launch::async, [&] { follower_->Stop(); });
  // The request in progress finishes its step; the stop waits for it.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  robot_->block_enable = false;
  ASSERT_EQ(stopped.wait_for(test::kWaitLimit), std::future_status::ready);
  follower_->PostRequest(init, answers.Sink());
  const auto got = answers.Get();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].reply.success) << i;
    EXPECT_EQ(got[i].reply.message, kTag + " Follower side is shutting down") << i;
  }
}

TEST_F(GripperFollowerTest, StatesArePublishedOnlyWhileAGripperIsEnabled) {
  std::vector<GripperRemoteControlStates> published;
  const auto sink = [&](const GripperRemoteControlStates& s) { published.push_back(s); };
  follower_->PublishStatesOnce(sink);
  EXPECT_TRUE(published.empty());
  EnableGripper();
  follower_->PublishStatesOnce(sink);
  ASSERT_EQ(published.size(), 1u);
  const GripperRemoteControlStates& s = published[0];
  const mox::GripperLimits l = ScriptedGripper::Limits();
  EXPECT_EQ(s.width, 0.042);
  EXPECT_EQ(s.force, 3.5);
  EXPECT_TRUE(s.is_moving);
  EXPECT_EQ(std::vector<double>({s.min_width, s.max_width, s.min_vel, s.max_vel, s.min_force, s.max_force}),
            std::vector<double>({l.min_width, l.max_width, l.min_vel, l.max_vel, l.min_force, l.max_force}));
  EXPECT_EQ(s.timestamp_ms, clock_->WallMs());
  // A publisher that throws costs that record only.
  follower_->PublishStatesOnce([](const GripperRemoteControlStates&) { throw std::runtime_error("put refused"); });
  follower_->PublishStatesOnce(sink);
  EXPECT_EQ(published.size(), 2u);
}

// 500 failed readings in a row bring exactly one recovery (disable, enable
// the same gripper) and the count starts again; a good reading resets it.
// Warnings come at most once a second.
TEST_F(GripperFollowerTest, PersistentReadFailuresRecoverTheGripperOnce) {
  EnableGripper();
  const auto sink = [](const GripperRemoteControlStates&) {};
  const auto read = [&](int times) {
    for (int i = 0; i < times; ++i) {
      follower_->PublishStatesOnce(sink);
      clock_->Advance(10ms);  // the publisher's pause
    }
  };
  const auto fail_reads = [&](int n) {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    gripper_->read_failures_left = n;
  };
  fail_reads(499);
  read(499 + 1);
  EXPECT_EQ(gripper_->Calls(), Calls{}) << "499 failures, then a good reading";
  fail_reads(499);
  read(499);
  EXPECT_EQ(gripper_->Calls(), Calls{}) << "the good reading reset the count";
  fail_reads(1);
  read(1);
  EXPECT_EQ(gripper_->Calls(), (Calls{"Disable", "Enable Gripper"})) << "the 500th failure in a row";
  fail_reads(499);
  read(499);
  EXPECT_EQ(gripper_->Calls().size(), 2u) << "the count started again at 0";
  fail_reads(1);
  read(1);
  EXPECT_EQ(gripper_->Calls().size(), 4u);

  // 1200 failures: recoveries at the 500th and the 1000th.
  Reset();
  EnableGripper();
  LogCapture run;
  fail_reads(1200);
  read(1200);
  EXPECT_EQ(gripper_->Calls(), (Calls{"Disable", "Enable Gripper", "Disable", "Enable Gripper"}));
  EXPECT_EQ(run.Count("warning|" + kTag + " Re-enabling gripper [Gripper] after persistent states-read failure ..."),
            2u);
  EXPECT_EQ(run.Count("info|" + kTag + " Gripper [Gripper] recovered"), 2u);
  // 12 s of failures every 10 ms: one warning per second.
  EXPECT_EQ(run.Count("warning|" + kTag +
                      " Failed to read gripper states: [tavrel::mox::Gripper::states] Real-time gripper states are "
                      "not current"),
            12u);
}

TEST_F(GripperFollowerTest, RecoveryFailureIsLoggedAndTheCommandIsForgotten) {
  EnableGripper();
  follower_->ExecuteCmd(Move(0.05));
  const auto sink = [](const GripperRemoteControlStates&) {};
  {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    gripper_->read_failures_left = 500;
    gripper_->fail["Enable"] = "[tavrel::mox::Gripper::Enable] Failed to deliver the request";
  }
  LogCapture log;
  for (int i = 0; i < 500; ++i) follower_->PublishStatesOnce(sink);
  EXPECT_TRUE(log.Contains("error|" + kTag +
                           " Failed to recover gripper [Gripper]: [tavrel::mox::Gripper::Enable] Failed to deliver the "
                           "request"))
      << log.text();
  // The recovery left the gripper disabled; enable it again: the same MOVE
  // that came before the recovery is carried out once more.
  {
    std::lock_guard<std::mutex> lock(gripper_->mutex);
    gripper_->fail.clear();
    gripper_->enabled = "Gripper";
  }
  clock_->Advance(100ms);
  follower_->ExecuteCmd(Move(0.05));
  EXPECT_EQ(gripper_->Calls(), (Calls{"Move 0.05 0.1 20", "Disable", "Enable Gripper", "Move 0.05 0.1 20"}));
}

TEST_F(GripperFollowerTest, ApplicationStatesAndParamsNeedAnEnabledGripper) {
  for (const auto& call : std::vector<std::function<void()>>{[&] { follower_->states(); },
                                                              [&] { follower_->params(); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), kTag + " No gripper is enabled");
    }
  }
  EnableGripper();
  EXPECT_EQ(follower_->states().width, 0.042);
  EXPECT_EQ(follower_->params().name, "Gripper");
  EXPECT_EQ(follower_->params().max_force, 40.0);
}

}  // namespace
}  // namespace qov_client
}  // namespace tavrel
