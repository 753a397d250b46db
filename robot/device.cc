/*
 * Gives a client access to the named peripheral devices attached to a robot. The constructor
 * borrows the robot's client connection and fetches the list of device names once. Every later
 * call checks the name against that cached list before it sends a request. Status reads return an
 * (enabled, connected) pair from a single request. Enable, Disable and Command go through a
 * generic call selected by an operation code, and Command flattens typed values into parallel int,
 * float and text arrays. A device that appears on the robot after construction stays unknown until
 * a new Device is made.
 */
#include <tavrel/mox/device.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <tavrel/base/status.h>

#include "foundation/impl_access.h"
#include "robot/robot_impl.h"
#include "robot_link/mox_client.h"

namespace tavrel {
namespace mox {

namespace {

const std::string kTag = "[tavrel::mox::Device]";

std::string Tag(const std::string& op) { return "[tavrel::mox::Device::" + op + "]"; }

// kOpList selects the device-list request. kOpEnable and kOpCommand select the generic calls used
// by SetEnabled and Command.
constexpr uint16_t kOpList = 40, kOpEnable = 41, kOpCommand = 42;

}  // namespace

class Device::Impl {
 public:
  // The constructor throws if the robot has no impl or no client, or if the list request fails. A
  // constructed Device therefore always holds a non-null client and a fetched list.
  explicit Impl(const Robot& robot) {
    Robot::Impl* robot_impl = ImplAccess::Of(robot);
    if (robot_impl == nullptr) throw std::runtime_error(kTag + " pimpl of Robot instance is empty");
    client = robot_impl->client;
    if (!client) throw std::runtime_error(kTag + " Failed to access Robot instance");
    if (!_ZelIsOk(client->operations_rpc.RequestStringList(kOpList, devices))) {
      throw std::runtime_error(kTag + " Failed to initialize device list");
    }
  }
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool Exists(const std::string& name) const {
    return std::find(devices.begin(), devices.end(), name) != devices.end();
  }

  void RequireDevice(const std::string& op, const std::string& name) const {
    if (!Exists(name)) {
      throw std::invalid_argument(Tag(op) + " The specified device [" + name + "] does not exist");
    }
  }

  // Both flags start false and come from one request. Asking for enabled() and then connected()
  // costs two round trips.
  std::pair<bool, bool> Status(const std::string& op, const std::string& name) const {
    RequireDevice(op, name);
    std::pair<bool, bool> status{false, false};
    if (!_ZelIsOk(client->operations_rpc.RequestDeviceStatus(name, status))) {
      throw std::runtime_error(Tag(op) + " No reply from the robot");
    }
    return status;
  }

  void SetEnabled(const std::string& op, const std::string& name, bool enable) {
    RequireDevice(op, name);
    // The enable flag travels as a single int, 1 or 0, with empty float and text arrays.
    if (!_ZelIsOk(client->operations_rpc.GeneralCall(kOpEnable, name, {enable ? 1 : 0}, {}, {}))) {
      throw std::runtime_error(Tag(op) + " Failed to deliver the request");
    }
  }

  // Shared with Robot, Model and Gripper objects of the same robot.
  std::shared_ptr<mox_impl::MOXClient> client;
  // Written once by the constructor, read-only afterwards.
  std::vector<std::string> devices;
};

Device::Device(const Robot& robot) : pimpl_(std::make_unique<Impl>(robot)) {}

Device::~Device() = default;

// list() returns a copy, so callers cannot change the cached list.
std::vector<std::string> Device::list() const { return pimpl_->devices; }

bool Device::exist(const std::string& name) const { return pimpl_->Exists(name); }

bool Device::enabled(const std::string& name) const { return pimpl_->Status("enabled", name).first; }

bool Device::connected(const std::string& name) const {
  return pimpl_->Status("connected", name).second;
}

void Device::Enable(const std::string& name) { pimpl_->SetEnabled("Enable", name, true); }

void Device::Disable(const std::string& name) { pimpl_->SetEnabled("Disable", name, false); }

DeviceParams Device::params(const std::string& name) const {
  pimpl_->RequireDevice("params", name);
  DeviceParams params;
  if (!_ZelIsOk(pimpl_->client->operations_rpc.RequestDeviceParams(name, params))) {
    throw std::runtime_error(Tag("params") + " Failed to deliver the request");
  }
  return params;
}

void Device::Command(const std::string& name, const DeviceCommands& commands) {
  pimpl_->RequireDevice("Command", name);
  std::vector<int> ints;
  std::vector<float> floats;
  std::vector<std::string> texts;
  ints.reserve(commands.size());
  floats.reserve(commands.size());
  texts.reserve(commands.size());
  // Each entry appends exactly one element to each array, so index k of ints, floats and texts
  // describes the same command. For example, {"targetWidth", 0.05} becomes int 0, float 0.05f and
  // text "targetWidth<double>".
  for (const auto& entry : commands) {
    const DeviceCommandValue& value = entry.second;
    if (const bool* b = std::get_if<bool>(&value)) {
      ints.push_back(*b ? 1 : 0);
      floats.push_back(0.0f);
      texts.push_back(entry.first + "<bool>");
    } else if (const int* i = std::get_if<int>(&value)) {
      ints.push_back(*i);
      floats.push_back(0.0f);
      texts.push_back(entry.first + "<int>");
    } else if (const double* d = std::get_if<double>(&value)) {
      // A NaN, an infinity or a double beyond the float range would reach the
      // device as a number it cannot act on.
      if (!std::isfinite(*d) || std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max())) {
        // std::invalid_argument derives from std::logic_error. Gripper::Impl::Send catches it
        // first and reports "does not exist", so changing these exception types changes the
        // gripper's messages.
        throw std::invalid_argument(Tag("Command") + " Input parameter [commands] holds a value [" +
                                    entry.first + "] that is not a finite 32-bit number");
      }
      ints.push_back(0);
      // The range check above makes this cast round to the nearest float instead of overflowing. A
      // value such as 1e39 is rejected because the float maximum is about 3.4e38.
      floats.push_back(static_cast<float>(*d));
      texts.push_back(entry.first + "<double>");
    } else {
      // Gripper::Impl::Send maps std::logic_error to "is not enabled yet", so this error reaches
      // gripper users under that text.
      throw std::logic_error(Tag("Command") +
                             " Input parameter [commands] contains unsupported data type");
    }
  }
  // The request goes out only after every entry has passed, so one bad entry sends nothing.
  if (!_ZelIsOk(pimpl_->client->operations_rpc.GeneralCall(kOpCommand, name, ints, floats, texts))) {
    throw std::runtime_error(Tag("Command") + " Failed to deliver the request");
  }
}

}  // namespace mox
}  // namespace tavrel
