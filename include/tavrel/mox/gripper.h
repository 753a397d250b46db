// Client of one gripper attached to a robot controller, on top of the device
// client: enabling by name with the gripper's limits, initialisation, moves,
// grasps and stops within those limits, and the measured states from the
// robot's real-time stream.
#pragma once

#include <memory>
#include <string>

#include <tavrel/base/export.h>
#include <tavrel/mox/data.h>

namespace tavrel {
namespace mox {

class Robot;

// One gripper at a time per client. The enabled name and the limits are plain
// members: use one client from one thread at a time.
class TAVREL_API Gripper {
 public:
  class TAVREL_HIDDEN Impl;

  // Builds its own device client (which fetches the device list), then takes
  // a share of the robot's link. Throws std::runtime_error.
  explicit Gripper(const Robot& robot);
  virtual ~Gripper();

  Gripper(const Gripper&) = delete;
  Gripper& operator=(const Gripper&) = delete;
  Gripper(Gripper&&) = delete;
  Gripper& operator=(Gripper&&) = delete;

  // Enables the named gripper and loads its limits. If the limits cannot be
  // read, the gripper is disabled again and the call throws.
  void Enable(const std::string& name);
  void Disable();
  void Init();
  // Force in N.
  void Grasp(double force);
  // Opening in m, velocity in m/s, force limit in N; each must lie within the
  // gripper's limits and is sent 0.0001 inside them.
  void Move(double width, double velocity, double force_limit);
  // A move to the current width at the lowest admissible velocity; needs a
  // real-time states sample to read the width from.
  void Stop();

  // Limits of the enabled gripper; empty name and zeros while none is enabled.
  GripperLimits params() const;
  // Width, force and moving flag of the latest real-time states sample.
  GripperStates states() const;

 private:
  std::unique_ptr<Impl> pimpl_;
};

}  // namespace mox
}  // namespace tavrel
