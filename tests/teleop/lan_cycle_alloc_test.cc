// The 1 ms cycle must not allocate once warmed up: every allocation of the
// stepping thread is counted while pairs run, through scripted arms and
// against the simulator through the robot-backed client.
#include <gtest/gtest.h>

#include <thread>

#include "common/thread_allocations.h"
#include "robot/robot_client_fixture.h"
#include "teleop/fake_arm.h"
#include "teleop/transparent_lan_client.h"


namespace tavrel::qov_client {
namespace {

// Runs `cycles` steps after a warm-up and returns the allocations counted.
// A step that stops the pair (a robot failed) builds and logs its reason:
// it is no worked cycle, and its allocations do not count.
size_t AllocationsOfSteps(TransparentLANClient& client, int cycles, bool paced) {
  for (int i = 0; i < 50; ++i) client.Step();
  long allocations = 0;
  for (int i = 0; i < cycles; ++i) {
    const bool running = client.started();
    const long before = test::ThreadAllocations();
    client.Step();
    if (!running || client.started()) allocations += test::ThreadAllocations() - before;
    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(500));  // the sleep is not the cycle's
  }
  return static_cast<size_t>(allocations);
}

TEST(LanCycleAllocation, ScriptedArmsEngagedAndPushed) {
  auto leader = std::make_unique<testing::FakeArm>();
  auto follower = std::make_unique<testing::FakeArm>();
  testing::FakeArm* l = leader.get();
  testing::FakeArm* f = follower.get();
  TransparentLANClient client(std::move(leader), std::move(follower), "Kappa1-L", "Kappa1-F");
  l->states.ext_wrench_in_world_raw = {5.0, 1.0, 0, 0, 0, 0.3};
  f->states.ext_wrench_in_world = {-1.0, 0, 0, 0, 0, 0};
  f->states.link_position[1] = 2.7 - 0.05;  // a joint near its limit: issues and freezes too
  client.InitCycle(true);
  client.Start();
  client.Engage(true);
  client.SetRepulsiveForce({0.2, 0.0, 0.0}, false);
  EXPECT_EQ(AllocationsOfSteps(client, 900, false), 0u);  // cycle counts 50..949: no log cycle
  EXPECT_TRUE(client.started());

  // The counter itself works.
  const long before = test::ThreadAllocations();
  auto* probe = new std::vector<int>(3);
  const long after = test::ThreadAllocations();
  delete probe;
  EXPECT_GT(after, before);
}

TEST(LanCycleAllocation, RobotBackedPairAgainstTheSimulator) {
  const std::string pid = std::to_string(static_cast<long>(getpid()));
  const std::string leader = "Kappa1-AL" + pid, follower = "Kappa1-AF" + pid;
  test::SimProcess sim({leader, follower});
  for (const auto& sn : {leader, follower}) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  }
  sim.Command(leader + " operator_wrench 3 0 0 0 0 0");
  auto client = test::WithConnectRetries([&] {
    return std::make_unique<TransparentLANClient>(leader, follower, std::vector<std::string>{"127.0.0.1"});
  });
  // A loaded machine can hold the simulator's states back long enough for the
  // pair to stop (stale states); then it is started again until 900 worked
  // cycles were counted.
  size_t allocations = 0;
  uint32_t worked = 0;
  for (int attempt = 0; attempt < 5 && worked < 900; ++attempt) {
    client->Init(true);
    client->Start();
    client->Engage(true);
    const uint32_t before = client->cycle_count();
    allocations += AllocationsOfSteps(*client, 900, true);
    worked += client->cycle_count() - before;
  }
  EXPECT_GE(worked, 900u);
  EXPECT_EQ(allocations, 0u);
  client->Stop();
}

}  // namespace
}  // namespace tavrel::qov_client
