// The 1 ms steps of joint and device teleoperation must not allocate once
// warmed up: the steps are run on this thread against the simulator, with
// settings and records changed between cycles, and every allocation of the
// stepping thread is counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/device_teleop_lan.h>
#include <tavrel/qov/joint_teleop_lan.h>

#include "common/thread_allocations.h"
#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "teleop/device_teleop_lan_impl.h"
#include "teleop/joint_teleop_lan_impl.h"


namespace tavrel::test {
namespace {

const std::vector<std::string> kWhitelist = {"127.0.0.1"};

std::string Pid() { return std::to_string(static_cast<long>(getpid())); }

// Runs `cycles` paced steps after a warm-up; `between` runs outside the count
// every 100 cycles. Returns the allocations counted.
template <typename Step, typename Between>
size_t AllocationsOfSteps(Step step, Between between, int cycles) {
  for (int i = 0; i < 50; ++i) step();
  long allocations = 0;
  for (int i = 0; i < cycles; ++i) {
    const long before = ThreadAllocations();
    step();
    allocations += ThreadAllocations() - before;
    if (i % 100 == 0) between(i);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return static_cast<size_t>(allocations);
}

TEST(TeleopStepAllocation, JointPairCoupledWithSettingsChanging) {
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
  qov::JointTeleopLAN::Impl& impl = *ImplAccess::Of(*teleop);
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
  EXPECT_NE(ImplAccess::Of(*teleop)->robot_pairs[0]->settings_seen, 0u);  // the settings reached the step
  teleop->Stop();
}

TEST(TeleopStepAllocation, DeviceRobotWithTheRecordRewritten) {
  const std::string sn = "Kappa1-ADV" + Pid();
  SimProcess sim({sn});
  sim.Command(sn + " ready");
  sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  auto teleop = WithConnectRetries(
      [&] { return std::make_unique<qov::DeviceTeleopLan>(std::vector<std::string>{sn}, kWhitelist); });
  qov::DeviceTeleopLan::Impl& impl = *ImplAccess::Of(*teleop);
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
