// Client of the named devices attached to a robot controller (grippers and
// other peripherals): list, status, enabling, parameters and typed commands.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tavrel/base/export.h>
#include <tavrel/mox/data.h>

namespace tavrel {
namespace mox {

class Robot;

// Value of one device command entry; it travels with the type tag of its
// alternative ("<bool>", "<int>", "<double>").
using DeviceCommandValue = std::variant<bool, int, double>;
// Command map ordered by byte-wise comparison of the keys; the order of the
// encoded lists follows it.
using DeviceCommands = std::map<std::string, DeviceCommandValue>;

class TAVREL_API Device {
 public:
  class TAVREL_HIDDEN Impl;

  // Takes a share of the robot's link and fetches the device list once.
  // Throws std::runtime_error.
  explicit Device(const Robot& robot);
  virtual ~Device();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&&) = delete;
  Device& operator=(Device&&) = delete;

  // The devices the controller reported at construction, in its order.
  std::vector<std::string> list() const;
  // Exact, case-sensitive look-up in the list of the construction.
  bool exist(const std::string& name) const;

  // Each operation below refuses a name that is not in the list with
  // std::invalid_argument before sending anything, and turns a failed request
  // into std::runtime_error. They block for their request.
  bool enabled(const std::string& name) const;
  bool connected(const std::string& name) const;
  void Enable(const std::string& name);
  void Disable(const std::string& name);
  DeviceParams params(const std::string& name) const;
  // Doubles travel as 32-bit floats. A value left valueless is refused with
  // std::logic_error; a double that is not a finite 32-bit float with
  // std::invalid_argument.
  void Command(const std::string& name, const DeviceCommands& commands);

 private:
  std::unique_ptr<Impl> pimpl_;
};

}  // namespace mox
}  // namespace tavrel
