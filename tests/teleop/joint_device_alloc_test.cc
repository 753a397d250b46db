// The 1 ms steps of joint and device teleoperation must not allocate once
// warmed up: the steps are run on this thread against the simulator, with
// settings and records changed between cycles, and every allocation of the
// stepping thread is counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <thread>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/device_teleop_lan.h>
#include <tavrel/qov/joint_teleop_lan.h>

#include "robot/robot_client_fixture.h"
#include "teleop/device_teleop_lan_impl.h"
#include "teleop/joint_teleop_lan_impl.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

// The sanitizer runtime brings its own allocation functions; the count is
// only taken in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVREL_COUNT_ALLOCATIONS 0
#else
#define TAVREL_COUNT_ALLOCATIONS 1
void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace tavrel::test {
namespace {

const std::vector<std::string> kWhitelist = {"127.0.0.1"};

std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

// Runs `cycles` paced steps after a warm-up; `between` runs outside the count
// every 100 cycles. Returns the allocations counted.
template <typename Step, typename Between>
size_t AllocationsOfSteps(Step step, Between between, int cycles) {
  for (int i = 0; i < 50; ++i) step();
  g_allocations = 0;
  for (int i = 0; i < cycles; ++i) {
    g_counting = true;
    step();
    g_counting = false;
    if (i % 100 == 0) between(i);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return g_allocations;
}

TEST(TeleopStepAllocation, JointPairCoupledWithSettingsChanging) {
  if (!TAVREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation count needs a plain build";
  const std::string leader = "Kappa1-AJL" + Pid(), follower = "Kappa1-AJF" + Pid();
  SimProcess sim({leader, follower});
  for (const auto& sn : {leader, follower}) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  }
  sim.Command(leader + " ext_torque 0 0 0.5 0 0 0 0");
  auto teleop = WithConnectRetries([&] {
    return std::make_unique<qov::JointTeleopLAN>(std::vector<std::pair<std::string, std::string>>{{leader, follower}},
                                                 kWhitelist);
  });
  qov::JointTeleopLAN::Impl& impl = *teleop->impl();
  teleop->Init();
  teleop->SyncPose(0, {});
  impl.PrepareStart();  // the robots in joint impedance; the step runs here instead of in a task
  teleop->Activate(0, true);
  std::vector<std::pair<bool, double>> shaping(7, {false, 1.0});
  shaping[2] = {true, 2.0};
  const size_t allocations = AllocationsOfSteps(
      [&] { impl.StepTeleop(0); },
      [&](int i) {
        teleop->SetSoftLimit(0, i % 200 == 0 ? 5.0 : 0.0);
        teleop->SetInertiaShaping(0, shaping);
      },
      900);
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(impl.initialized.load());  // every cycle worked
  EXPECT_TRUE(impl.robot_pairs[0]->activated.load());
  EXPECT_NE(teleop->impl()->robot_pairs[0]->settings_seen, 0u);  // the settings reached the step
  teleop->Stop();
}

TEST(TeleopStepAllocation, DeviceRobotWithTheRecordRewritten) {
  if (!TAVREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation count needs a plain build";
  const std::string sn = "Kappa1-ADV" + Pid();
  SimProcess sim({sn});
  sim.Command(sn + " ready");
  sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  auto teleop = WithConnectRetries(
      [&] { return std::make_unique<qov::DeviceTeleopLan>(std::vector<std::string>{sn}, kWhitelist); });
  qov::DeviceTeleopLan::Impl& impl = *teleop->impl();
  teleop->Init(qov::ZeroFTSensor::Disable);
  auto record = std::make_shared<qov::MotionControlCmds>();
  impl.PrepareStart({record});  // seeds the record with the robot's pose
  qov::MotionControlCmds::Pose pose = record->read().pose;
  const size_t allocations = AllocationsOfSteps(
      [&] { impl.StepTeleop(0); },
      [&](int i) {
        pose[0] += 0.0001;
        // Every third rewrite is refused by the step (not a unit quaternion).
        qov::MotionControlCmds::Pose written = pose;
        if (i % 300 == 0) written[3] = 2.0;
        record->write(written, {0.01, 0, 0, 0, 0, 0}, {});
      },
      900);
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(impl.initialized_.load());
  EXPECT_GT(impl.refused_records(0), 0u);
  teleop->Stop();
}

}  // namespace
}  // namespace tavrel::test
