// The device and joint teleoperation steps at 1 kHz against simulated arms
// (the simulator in another process, DDS on loopback): one device robot
// streaming a record the main thread keeps rewriting, and one activated
// joint pair whose leader is pushed back and forth. Each step runs in a task
// of the public scheduler, as in the classes. Measured in the same run:
//   - each step's time and its heap allocations (task thread),
//   - the reference: tasks that write the same messages with a raw DDS writer
//     of the same QoS and transport to a reader in another process (one
//     Cartesian command for the device robot, two joint commands for the pair).
//
//   joint_device_bench [--seconds N]      (default 20; needs real-time rights)
#include <cmath>
#include <cstring>

#include <spdlog/spdlog.h>

#include <tavrel/mox/robot.h>
#include <tavrel/mox/scheduler.h>
#include <tavrel/qov/device_teleop_lan.h>
#include <tavrel/qov/joint_teleop_lan.h>

#include "bench/common/bench_support.h"
#include "common/sim_process.h"
#include "foundation/impl_access.h"
#include "teleop/device_teleop_lan_impl.h"
#include "teleop/joint_teleop_lan_impl.h"

using namespace tavrel::bench;

namespace {

void PrintMetric(const char* name, const TaskRecord& step, const TaskRecord& ref) {
  const double p50 = Percentile(step.work_us, 50), p99 = Percentile(step.work_us, 99);
  const double ref50 = Percentile(ref.work_us, 50), ref99 = Percentile(ref.work_us, 99);
  std::printf("metric=%s_step_us p50=%.2f p99=%.2f max=%.2f ref_p50=%.2f ref_p99=%.2f ref_max=%.2f ratio=%.2f "
              "ratio_p99=%.2f\n",
              name, p50, p99, Percentile(step.work_us, 100), ref50, ref99, Percentile(ref.work_us, 100),
              ref50 > 0 ? p50 / ref50 : 0.0, ref99 > 0 ? p99 / ref99 : 0.0);
  std::printf("metric=%s_step_allocations total=%llu per_step=%.4f steps=%zu ref_total=%llu\n", name,
              static_cast<unsigned long long>(step.allocations),
              step.work_us.empty() ? 0.0 : static_cast<double>(step.allocations) / static_cast<double>(step.work_us.size()),
              step.work_us.size(), static_cast<unsigned long long>(ref.allocations));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw-subscriber") == 0 && i + 1 < argc) return RunRawSubscriber(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: joint_device_bench [--seconds 1..3600]\n");
    return 2;
  }
  if (!AllocationCounterWorks()) {
    std::fprintf(stderr, "allocation counter does not work\n");
    return 1;
  }
  setenv("SKIP_DEFAULT_XML_FILE", "1", 1);
  spdlog::set_level(spdlog::level::warn);

  const std::string pid = std::to_string(static_cast<long>(getpid()));
  const std::string device_sn = "Kappa1-BD" + pid, leader_sn = "Kappa1-BL" + pid, follower_sn = "Kappa1-BF" + pid;
  tavrel::test::SimProcess sim({device_sn, leader_sn, follower_sn});
  for (const auto& sn : {device_sn, leader_sn, follower_sn}) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  }
  const std::vector<std::string> whitelist = {"127.0.0.1"};

  // Both objects prepared as their Start does, with the steps then run by
  // this program's own tasks so they can be timed.
  tavrel::qov::DeviceTeleopLan device({device_sn}, whitelist);
  tavrel::qov::DeviceTeleopLan::Impl& device_impl = *tavrel::ImplAccess::Of(device);
  device.Init(tavrel::qov::ZeroFTSensor::Disable);
  auto record = std::make_shared<tavrel::qov::MotionControlCmds>();
  device_impl.PrepareStart({record});
  tavrel::qov::JointTeleopLAN joint({{leader_sn, follower_sn}}, whitelist);
  tavrel::qov::JointTeleopLAN::Impl& joint_impl = *tavrel::ImplAccess::Of(joint);
  joint.Init();
  joint.SyncPose(0, {});
  joint_impl.PrepareStart();
  joint.Activate(0, true);

  RawReference raw("joint_device_bench", "rt/joint_device_bench_raw/" + pid);
  if (!raw.ready()) {
    std::fprintf(stderr, "raw subscriber did not start\n");
    return 1;
  }
  // The messages the steps send: a Cartesian command, and a joint command per robot.
  mox_msgs::msg::MotionCommands cart_msg;
  cart_msg.cartesian_commands().pose() = {0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f};
  mox_msgs::msg::MotionCommands joint_msg;
  joint_msg.joint_commands().position().assign(7, 0.1f);
  joint_msg.joint_commands().velocity().assign(7, 0.0f);
  joint_msg.joint_commands().acceleration().assign(7, 0.0f);

  const size_t capacity = static_cast<size_t>(seconds) * 1000;
  TaskRecord device_rec(capacity), joint_rec(capacity), device_ref(capacity), joint_ref(capacity);
  tavrel::mox::Scheduler scheduler;
  const int top = scheduler.max_priority();
  scheduler.AddTask([&] { device_rec.Measure([&] { device_impl.StepTeleop(0); }); }, "StepTeleop[0]", 1, top, -1);
  scheduler.AddTask([&] { joint_rec.Measure([&] { joint_impl.StepTeleop(0); }); }, "StepTeleop[1]", 1, top - 1, -1);
  scheduler.AddTask([&] { device_ref.Measure([&] { raw.Write(cart_msg); }); }, "RawDevice", 1, top - 2, -1);
  scheduler.AddTask(
      [&] {
        joint_ref.Measure([&] {
          raw.Write(joint_msg);
          raw.Write(joint_msg);
        });
      },
      "RawJoint", 1, top - 3, -1);
  scheduler.Start();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (TaskRecord* r : {&device_rec, &joint_rec, &device_ref, &joint_ref}) r->measuring.store(true);
  tavrel::qov::MotionControlCmds::Pose pose = record->read().pose;
  for (int tick = 0; tick < seconds * 10; ++tick) {
    if (tick % 10 == 0) {
      sim.Command(leader_sn + (tick % 20 == 0 ? " ext_torque 0 0 0 2 0 0 0" : " ext_torque 0 0 0 -2 0 0 0"));
    }
    pose[1] = 0.01 * std::sin(tick * 0.1);
    record->write(pose, {}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (TaskRecord* r : {&device_rec, &joint_rec, &device_ref, &joint_ref}) r->measuring.store(false);
  scheduler.Stop();
  const bool device_ok = device_impl.initialized_.load();
  const bool joint_ok = joint_impl.initialized.load() && joint_impl.robot_pairs[0]->activated.load();
  joint.Stop();
  device.Stop();

  std::printf("seconds=%d device_still_streaming=%d joint_pair_still_coupled=%d\n", seconds, device_ok ? 1 : 0,
              joint_ok ? 1 : 0);
  PrintMetric("device", device_rec, device_ref);
  PrintMetric("joint_pair", joint_rec, joint_ref);
  return device_ok && joint_ok ? 0 : 1;
}
