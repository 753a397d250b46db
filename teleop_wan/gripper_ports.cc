/*
 * Binds the narrow gripper and robot interfaces to the robot library and supplies the real clocks.
 * RobotGripper owns a gripper client built on a robot reference and forwards every call to it
 * unchanged, while SharedFollowerRobot holds shared ownership of the robot and forwards its state
 * queries, fault clearing and enabling. The two factory functions hand these adapters out only
 * behind their interfaces, so callers can take scripted doubles instead.
 */
#include "teleop_wan/gripper_ports.h"

#include <thread>

#include <tavrel/mox/gripper.h>
#include <tavrel/mox/robot.h>

namespace tavrel {
namespace qov_client {

namespace {

class RobotGripper final : public GripperDevice {
 public:
  // The gripper client is constructed here, so anything its constructor throws leaves through
  // MakeRobotGripper.
  explicit RobotGripper(const mox::Robot& robot) : gripper_(robot) {}
  mox::GripperLimits params() const override { return gripper_.params(); }
  mox::GripperStates states() const override { return gripper_.states(); }
  void Enable(const std::string& name) override { gripper_.Enable(name); }
  void Disable() override { gripper_.Disable(); }
  void Init() override { gripper_.Init(); }
  void Move(double width, double velocity, double force_limit) override { gripper_.Move(width, velocity, force_limit); }
  void Grasp(double force) override { gripper_.Grasp(force); }
  void Stop() override { gripper_.Stop(); }

 private:
  mox::Gripper gripper_;
};

class SharedFollowerRobot final : public FollowerRobot {
 public:
  // Holding a shared_ptr keeps the robot alive as long as this adapter, even after the caller
  // drops its own copy.
  explicit SharedFollowerRobot(std::shared_ptr<mox::Robot> robot) : robot_(std::move(robot)) {}
  bool operational() const override { return robot_->operational(); }
  bool fault() const override { return robot_->fault(); }
  bool estop_released() const override { return robot_->estop_released(); }
  bool ClearFault(unsigned int timeout_sec) override { return robot_->ClearFault(timeout_sec); }
  void Enable() override { robot_->Enable(); }

 private:
  std::shared_ptr<mox::Robot> robot_;
};

}  // namespace

int64_t GripperClock::WallMs() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Integer division truncates: 2,999,999 ns gives 2 ms, not 3.
  return static_cast<int64_t>(ns.count() / 1000000);
}

int64_t GripperClock::SteadyNs() const {
  // The steady clock never goes backwards, so the difference of two readings measures an interval
  // even when the wall clock is adjusted.
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void GripperClock::SleepFor(std::chrono::nanoseconds duration) const {
  // Measured against a deadline, so a sleep cut short by a signal goes on.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
}

std::unique_ptr<GripperDevice> MakeRobotGripper(const mox::Robot& robot) {
  return std::make_unique<RobotGripper>(robot);
}

std::unique_ptr<FollowerRobot> MakeFollowerRobot(std::shared_ptr<mox::Robot> robot) {
  return std::make_unique<SharedFollowerRobot>(std::move(robot));
}

}  // namespace qov_client
}  // namespace tavrel
