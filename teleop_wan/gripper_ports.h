// What remote gripper control needs of the clocks, the local gripper and the
// local robot, behind narrow interfaces: the follower's logic then runs in
// tests with a scripted gripper and a clock the test steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <tavrel/mox/data.h>

namespace tavrel {
namespace mox {
class Robot;
}  // namespace mox

namespace qov_client {

// The real clocks. Thread-safe; tests derive to step time.
class GripperClock {
 public:
  virtual ~GripperClock() = default;
  // Wall clock in whole milliseconds since the Unix epoch (truncated).
  virtual int64_t WallMs() const;
  // Steady clock in nanoseconds; only differences mean anything.
  virtual int64_t SteadyNs() const;
  // Sleeps the whole duration, resuming after a signal.
  virtual void SleepFor(std::chrono::nanoseconds duration) const;
};

// The calls of the gripper client the follower's site makes. Callers
// serialise them.
class GripperDevice {
 public:
  virtual ~GripperDevice() = default;
  virtual mox::GripperLimits params() const = 0;  // empty name: no gripper enabled
  virtual mox::GripperStates states() const = 0;
  virtual void Enable(const std::string& name) = 0;
  virtual void Disable() = 0;
  virtual void Init() = 0;
  virtual void Move(double width, double velocity, double force_limit) = 0;
  virtual void Grasp(double force) = 0;
  virtual void Stop() = 0;
};

// The calls of the robot the follower's site makes to bring it to the
// operational state before a gripper is enabled.
class FollowerRobot {
 public:
  virtual ~FollowerRobot() = default;
  virtual bool operational() const = 0;
  virtual bool fault() const = 0;
  virtual bool estop_released() const = 0;
  // Sends the clear request, then checks once a second, at most timeout_sec times.
  virtual bool ClearFault(unsigned int timeout_sec) = 0;
  virtual void Enable() = 0;
};

// A gripper client on `robot`; throws what the gripper client's constructor throws.
std::unique_ptr<GripperDevice> MakeRobotGripper(const mox::Robot& robot);
// The robot itself; shares its ownership.
std::unique_ptr<FollowerRobot> MakeFollowerRobot(std::shared_ptr<mox::Robot> robot);

}  // namespace qov_client
}  // namespace tavrel
