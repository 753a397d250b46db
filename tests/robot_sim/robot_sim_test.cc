// The simulator as a program of one's own drives it: robots ready from the
// start with --ready, every Cartesian command it received, read in parts, and
// a brake release held until the test ends it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>

#include "common/expect.h"
#include "common/sim_process.h"
#include "common/text.h"
#include "common/wait.h"
#include "robot/robot_client_fixture.h"

namespace tavrel {
namespace test {
namespace {

std::unique_ptr<SimProcess> StartSim(const std::vector<std::string>& serials, bool ready) {
  SimOptions options;
  // Last on the command line: a flag without a value.
  if (ready) options.extra_args = {"--ready"};
  return std::make_unique<SimProcess>(serials, options);
}

TEST(RobotSimProgram, ReadyOptionMakesEveryRobotReadyAtStart) {
  const std::vector<std::string> serials = {UniqueSerial("RDA"), UniqueSerial("RDB")};
  auto sim = StartSim(serials, true);
  for (const auto& serial : serials) {
    EXPECT_EQ(sim->Command(serial + " status")[0].rfind("MODE 1 ", 0), 0u) << serial;
    auto robot = ConnectRobot(serial);
    EXPECT_TRUE(WaitFor([&] { return robot->operational(); })) << serial << " is not operational";
    EXPECT_EQ(robot->mode(), mox::Mode::IDLE);
    robot->Enable();  // nothing left to release: returns at once, still operational
    EXPECT_TRUE(robot->operational());
  }
  EXPECT_EQ(sim->End(), "");
}

TEST(RobotSimProgram, WithoutReadyARobotWaitsForTheControlChannel) {
  const std::string serial = UniqueSerial("RDN");
  auto sim = StartSim({serial}, false);
  auto robot = ConnectRobot(serial);
  EXPECT_FALSE(robot->operational());
  sim->Command(serial + " ready");
  EXPECT_TRUE(WaitFor([&] { return robot->operational(); }));
  robot.reset();  // leaves while its controller is still there
  EXPECT_EQ(sim->End(), "");
}

TEST(RobotSimProgram, CartesianLogListsEachCommandFromAnIndexOn) {
  const std::string serial = UniqueSerial("CLG");
  auto sim = StartSim({serial}, true);
  auto robot = ConnectRobot(serial);
  ASSERT_TRUE(WaitFor([&] { return robot->operational(); }));
  robot->SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE);
  sim->Command(serial + " clear_records");
  const std::array<double, 7> pose = {0.4, 0.1, 0.3, 1, 0, 0, 0};
  for (int i = 1; i <= 3; ++i) {
    robot->StreamCartesianMotionForce(pose, {0.5 * i, 0, -2, 0, 0, 0.25}, {0.01 * i, 0, 0, 0, 0, 0}, {});
    // Best effort: each command waits until it arrived, so the three are
    // recorded in order and none is replaced before it is sent.
    ASSERT_TRUE(WaitFor([&] { return sim->Command(serial + " cartesian_log").size() == static_cast<size_t>(i); }))
        << "command " << i << " did not arrive";
  }
  const std::vector<std::string> all = sim->Command(serial + " cartesian_log");
  ASSERT_EQ(all.size(), 3u);
  const char* const kParts[3][3] = {
      {"0.400000006,0.100000001,0.300000012,1,0,0,0", "0.00999999978,0,0,0,0,0", "0.5,0,-2,0,0,0.25"},
      {"0.400000006,0.100000001,0.300000012,1,0,0,0", "0.0199999996,0,0,0,0,0", "1,0,-2,0,0,0.25"},
      {"0.400000006,0.100000001,0.300000012,1,0,0,0", "0.0299999993,0,0,0,0,0", "1.5,0,-2,0,0,0.25"},
  };
  int64_t last_ns = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<std::string> f = Split(all[i], ' ');
    ASSERT_EQ(f.size(), 6u) << all[i];
    EXPECT_EQ(f[0], "CARTESIAN");
    EXPECT_EQ(f[1], std::to_string(i));
    EXPECT_GT(std::stoll(f[2]), last_ns) << "receive times rise";
    last_ns = std::stoll(f[2]);
    EXPECT_EQ(f[3], kParts[i][0]);
    EXPECT_EQ(f[4], kParts[i][1]);
    EXPECT_EQ(f[5], kParts[i][2]);
  }
  EXPECT_EQ(sim->Command(serial + " cartesian_log 2"), std::vector<std::string>{all[2]});
  EXPECT_TRUE(sim->Command(serial + " cartesian_log 3").empty());
  EXPECT_TRUE(sim->Command(serial + " cartesian_log 99999999999").empty());
  for (const char* bad : {"-1", "x", "1 2", "1.5"}) {
    ExpectThrowText<std::runtime_error>(
        [&] { sim->Command(serial + " cartesian_log " + bad); },
        "simulator: ERR usage: cartesian_log [<from index>] (for: " + serial + " cartesian_log " + bad + ")");
  }
  robot.reset();
  EXPECT_EQ(sim->End(), "");
}

// A robot whose drives stopped following: its commands are recorded, its arm
// stays; switched back, the next command is followed again.
TEST(RobotSimProgram, IgnoredMotionIsRecordedButNotFollowed) {
  const std::string serial = UniqueSerial("IGN");
  auto sim = StartSim({serial}, true);
  sim->Command(serial + " joints 0 -0.4 0 1.2 0 0.8 0");
  auto robot = ConnectRobot(serial);
  ASSERT_TRUE(WaitFor([&] { return robot->operational(); }));
  robot->SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE);
  std::array<double, 7> target = robot->states().tcp_pose;
  const double start_x = target[0];
  target[0] += 0.02;
  sim->Command(serial + " ignore_motion 1");
  sim->Command(serial + " clear_records");
  // Sent again until one is recorded (best effort).
  ASSERT_TRUE(WaitFor([&] {
    robot->StreamCartesianMotionForce(target, {}, {}, {});
    return !sim->Command(serial + " cartesian_log").empty();
  }));
  const std::string pose = sim->Command(serial + " pose").at(0);
  EXPECT_EQ(pose.rfind("POSE source=joints ", 0), 0u) << pose;
  EXPECT_NEAR(robot->states().tcp_pose[0], start_x, 1e-6);

  sim->Command(serial + " ignore_motion 0");
  EXPECT_TRUE(WaitFor([&] {
    robot->StreamCartesianMotionForce(target, {}, {}, {});
    return std::abs(robot->states().tcp_pose[0] - target[0]) < 1e-4;
  })) << "followed again";
  for (const char* bad : {"", " 2", " -1", " yes", " 1 1"}) {
    ExpectThrowText<std::runtime_error>(
        [&] { sim->Command(serial + " ignore_motion" + bad); },
        "simulator: ERR usage: ignore_motion <0|1> (for: " + serial + " ignore_motion" + bad + ")");
  }
  robot.reset();
  EXPECT_EQ(sim->End(), "");
}

// A brake release the test holds: the robot stays releasing however long the
// test takes to look, until release_brakes ends it; with no release under way
// that command is refused.
TEST(RobotSimProgram, HeldBrakeReleaseEndsOnlyWhenTold) {
  const std::string serial = UniqueSerial("BRK");
  auto sim = StartSim({serial}, true);
  auto robot = ConnectRobot(serial);
  ASSERT_TRUE(WaitFor([&] { return robot->operational(); }));
  const auto status_is = [&](mox::OperationalStatus status) {
    return WaitFor([&] { return robot->operational_status() == status; });
  };
  const auto safety = [&] { return sim->Command(serial + " model").at(0); };
  const std::string release = serial + " release_brakes";
  const std::string refused = "simulator: ERR no brake release under way (for: " + release + ")";
  ExpectThrowText<std::runtime_error>([&] { sim->Command(release); }, refused);  // ready already

  sim->Command(serial + " enable_time hold");
  sim->Command(serial + " estop 1");
  sim->Command(serial + " estop 0");
  ASSERT_TRUE(status_is(mox::OperationalStatus::NOT_ENABLED));
  ExpectThrowText<std::runtime_error>([&] { sim->Command(release); }, refused);  // not asked to enable
  robot->Enable();
  ASSERT_TRUE(status_is(mox::OperationalStatus::RELEASING_BRAKES));
  // Far past the default release time, still releasing: a longer pause only
  // makes this check stronger.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(safety(), "STATE system=4 safety=24 mode=1 program=0");
  EXPECT_EQ(robot->operational_status(), mox::OperationalStatus::RELEASING_BRAKES);
  sim->Command(release);
  EXPECT_EQ(safety(), "STATE system=4 safety=12 mode=1 program=0");
  EXPECT_TRUE(status_is(mox::OperationalStatus::READY));
  ExpectThrowText<std::runtime_error>([&] { sim->Command(release); }, refused);  // done

  // A timed release ends early when told.
  sim->Command(serial + " enable_time 600000");
  sim->Command(serial + " estop 1");
  sim->Command(serial + " estop 0");
  ASSERT_TRUE(status_is(mox::OperationalStatus::NOT_ENABLED));
  robot->Enable();
  ASSERT_TRUE(status_is(mox::OperationalStatus::RELEASING_BRAKES));
  sim->Command(release);
  EXPECT_TRUE(status_is(mox::OperationalStatus::READY));

  // An emergency stop ends a held release: nothing is left to end.
  sim->Command(serial + " enable_time hold");
  sim->Command(serial + " estop 1");
  sim->Command(serial + " estop 0");
  ASSERT_TRUE(status_is(mox::OperationalStatus::NOT_ENABLED));
  robot->Enable();
  ASSERT_TRUE(status_is(mox::OperationalStatus::RELEASING_BRAKES));
  sim->Command(serial + " estop 1");
  ExpectThrowText<std::runtime_error>([&] { sim->Command(release); }, refused);
  EXPECT_TRUE(status_is(mox::OperationalStatus::ESTOP_NOT_RELEASED));

  for (const char* bad : {"", " -1", " x", " 1 2", " 3600001", " 99999999999"}) {
    ExpectThrowText<std::runtime_error>(
        [&] { sim->Command(serial + " enable_time" + bad); },
        "simulator: ERR usage: enable_time <ms>|hold (for: " + serial + " enable_time" + bad + ")");
  }
  ExpectThrowText<std::runtime_error>([&] { sim->Command(release + " now"); },
                                      "simulator: ERR usage: release_brakes (for: " + release + " now)");
  robot.reset();
  EXPECT_EQ(sim->End(), "");
}

}  // namespace
}  // namespace test
}  // namespace tavrel
