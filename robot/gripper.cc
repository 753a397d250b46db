#include <tavrel/mox/gripper.h>

#include <cmath>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include <tavrel/mox/device.h>

#include "foundation/impl_access.h"
#include "robot/robot_impl.h"
#include "robot_link/mox_client.h"

namespace tavrel {
namespace mox {

namespace {

const std::string kTag = "[tavrel::mox::Gripper]";

// Command keys of the gripper device.
const std::string kInitKey = "isInit";
const std::string kTargetWidthKey = "targetWidth";
const std::string kTargetVelKey = "targetVel";
const std::string kTargetForceKey = "targetForce";

// Values are sent this far inside their limits.
constexpr double kLimitMargin = 0.0001;

std::string Tag(const std::string& op) { return "[tavrel::mox::Gripper::" + op + "]"; }

// Pulls an accepted value kLimitMargin inside its limits. A range too narrow
// for both margins gets its middle, so the value never leaves the limits.
double Clamp(double v, double lo, double hi) {
  const double inner_lo = lo + kLimitMargin;
  const double inner_hi = hi - kLimitMargin;
  if (inner_lo > inner_hi) return lo + (hi - lo) / 2.0;
  if (v < inner_lo) v = inner_lo;
  if (v > inner_hi) v = inner_hi;
  return v;
}

}  // namespace

class Gripper::Impl {
 public:
  explicit Impl(const Robot& robot) : device(robot) {
    Robot::Impl* robot_impl = ImplAccess::Of(robot);
    if (robot_impl == nullptr) throw std::runtime_error(kTag + " pimpl of Robot instance is empty");
    client = robot_impl->client;
    if (!client) throw std::runtime_error(kTag + " Failed to access Robot instance");
    lite = robot_impl->lite_instance;
  }
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void RequireEnabled(const std::string& op) const {
    if (name.empty()) throw std::logic_error(Tag(op) + " No gripper enabled");
  }

  // Sends one command to the enabled gripper with the device client's
  // failures put in the gripper's words.
  void Send(const std::string& op, const DeviceCommands& commands) {
    try {
      device.Command(name, commands);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(Tag(op) + " Gripper [" + name + "] does not exist");
    } catch (const std::logic_error&) {
      throw std::logic_error(Tag(op) + " Gripper [" + name + "] is not enabled yet");
    } catch (const std::runtime_error&) {
      throw std::runtime_error(Tag(op) + " Failed to deliver the request");
    }
  }

  // The six limits from the device's parameters; every one must be a finite
  // double, else std::runtime_error.
  GripperLimits ParseLimits(const std::string& gripper, const DeviceParams& params) const {
    GripperLimits limits;
    limits.name = gripper;
    const std::pair<const char*, double*> fields[] = {
        {"maxWidth", &limits.max_width}, {"minWidth", &limits.min_width},
        {"maxForce", &limits.max_force}, {"minForce", &limits.min_force},
        {"maxVel", &limits.max_vel},     {"minVel", &limits.min_vel}};
    for (const auto& field : fields) {
      const auto it = params.find(field.first);
      const double* value = it == params.end() ? nullptr : std::get_if<double>(&it->second);
      if (value == nullptr || !std::isfinite(*value)) {
        throw std::runtime_error(Tag("Enable") + " Failed to parse gripper parameters");
      }
      *field.second = *value;
    }
    return limits;
  }

  // Shared with Robot, Model and Device objects of the same robot.
  std::shared_ptr<mox_impl::MOXClient> client;
  Device device;
  // Enabled gripper and its limits; caller's thread only (see the class comment).
  std::string name;
  GripperLimits limits;
  bool lite = false;  // written once by the constructor
};

Gripper::Gripper(const Robot& robot) : pimpl_(std::make_unique<Impl>(robot)) {}

Gripper::~Gripper() = default;

void Gripper::Enable(const std::string& name) {
  Impl& p = *pimpl_;
  if (!p.name.empty()) {
    throw std::logic_error(Tag("Enable") + " Gripper [" + p.name +
                           "] is currently enabled and needs to be disabled before another gripper can be enabled");
  }
  try {
    p.device.Enable(name);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(Tag("Enable") + " The specified gripper [" + name + "] does not exist");
  } catch (const std::runtime_error&) {
    throw std::runtime_error(Tag("Enable") + " Failed to deliver the request");
  }
  // The device is enabled now. Without usable limits every later range check
  // would be meaningless, so a failure from here on disables it again and the
  // client stays without an enabled gripper.
  try {
    DeviceParams params;
    try {
      params = p.device.params(name);
    } catch (const std::runtime_error&) {
      throw std::runtime_error(Tag("Enable") + " Failed to fetch gripper parameters");
    }
    p.limits = p.ParseLimits(name, params);
    p.name = name;
  } catch (...) {
    try {
      p.device.Disable(name);
    } catch (const std::exception& e) {
      spdlog::warn("{} Gripper [{}] could not be disabled again after a failed enable: {}",
                   Tag("Enable"), name, e.what());
    }
    throw;
  }
}

void Gripper::Disable() {
  Impl& p = *pimpl_;
  p.RequireEnabled("Disable");
  try {
    p.device.Disable(p.name);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(Tag("Disable") + " Gripper [" + p.name + "] does not exist");
  } catch (const std::runtime_error&) {
    throw std::runtime_error(Tag("Disable") + " Failed to deliver the request");
  }
  p.name.clear();
  p.limits = GripperLimits{};
}

void Gripper::Init() {
  pimpl_->RequireEnabled("Init");
  pimpl_->Send("Init", {{kInitKey, true}});
}

void Gripper::Grasp(double force) {
  Impl& p = *pimpl_;
  p.RequireEnabled("Grasp");
  const GripperLimits& l = p.limits;
  if (!robot_rules::InRange(force, l.min_force, l.max_force)) {
    throw std::invalid_argument(Tag("Grasp") + " Input parameter [force] is outside the valid range");
  }
  p.Send("Grasp", {{kTargetForceKey, Clamp(force, l.min_force, l.max_force)}});
}

void Gripper::Move(double width, double velocity, double force_limit) {
  Impl& p = *pimpl_;
  p.RequireEnabled("Move");
  const GripperLimits& l = p.limits;
  if (!robot_rules::InRange(width, l.min_width, l.max_width)) {
    throw std::invalid_argument(Tag("Move") + " Input parameter [width] is outside the valid range");
  }
  if (!robot_rules::InRange(velocity, l.min_vel, l.max_vel)) {
    throw std::invalid_argument(Tag("Move") + " Input parameter [velocity] is outside the valid range");
  }
  if (!robot_rules::InRange(force_limit, l.min_force, l.max_force)) {
    throw std::invalid_argument(Tag("Move") +
                                " Input parameter [force_limit] is outside the valid range");
  }
  p.Send("Move", {{kTargetWidthKey, Clamp(width, l.min_width, l.max_width)},
                  {kTargetVelKey, Clamp(velocity, l.min_vel, l.max_vel)},
                  {kTargetForceKey, Clamp(force_limit, l.min_force, l.max_force)}});
}

void Gripper::Stop() {
  Impl& p = *pimpl_;
  p.RequireEnabled("Stop");
  // The stop is a move to the measured width: without a live sample that
  // width would be 0 or old, and the fingers would close on whatever they hold.
  if (p.client->rt_states_sub.message_count.load() == 0) {
    throw std::logic_error(Tag("Stop") + " No real-time gripper states received yet");
  }
  if (!p.lite && !p.client->connected.load()) {
    throw std::logic_error(Tag("Stop") + " Real-time gripper states are not current");
  }
  const double width = states().width;
  if (!std::isfinite(width)) {
    throw std::runtime_error(Tag("Stop") + " The robot reports a gripper width that is not finite");
  }
  const GripperLimits& l = p.limits;
  p.Send("Stop", {{kTargetWidthKey, width}, {kTargetVelKey, Clamp(l.min_vel, l.min_vel, l.max_vel)}});
}

GripperLimits Gripper::params() const { return pimpl_->limits; }

GripperStates Gripper::states() const { return pimpl_->client->rt_states_sub.GripperStates(); }

}  // namespace mox
}  // namespace tavrel
