// Devices attached to the simulated controller: the registry behind the
// device operations (list, enable/disable, commands, parameters, status) and
// one kind of device that does something, a gripper whose fingers travel
// toward their target at the commanded speed.
//
// Off until a test sends a "device" control command, so the plain answers
// of the wire tests stay as they are. The Behaviour calls it under its own
// mutex; the registry takes no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "msgs/mox_msgs/msg/RPCReply.h"
#include "msgs/mox_msgs/msg/RPCRequest.h"

namespace tavrel {
namespace robot_sim {

class DeviceRegistry {
 public:
  DeviceRegistry();

  // Operation request (ids 40 to 45): true when the registry answered it.
  // `send` is cleared when a scripted failure swallows the reply.
  bool Operation(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply, bool& send);
  // Once per millisecond: moves the fingers of the enabled gripper. The
  // arguments are the gripper fields of the real-time states; they are read
  // first, so a width set through the control channel is where the fingers are.
  void Tick(float& width, float& force, bool& moving);
  // "device ..." control commands. -1: not a command of the registry;
  // 0: refused (reason in out); 1: done.
  int Control(const std::vector<std::string>& args, std::vector<std::string>& out);

 private:
  // One parameter value as the controller reports it (operation 44). More
  // than one int is a kind the client cannot hold; `unsupported` makes the
  // controller refuse the request for this parameter.
  struct Param {
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> texts;
    bool unsupported = false;
  };
  struct Device {
    std::string name;
    bool gripper = false;
    bool enabled = false;
    bool connected = true;
    std::vector<std::pair<std::string, Param>> params;  // in the order the controller lists them
  };
  // One command entry of operation 42 with its type tag.
  struct RecordedCommand {
    std::string device;
    std::string key;
    std::string type;  // "bool", "int", "double" or whatever tag came
    int32_t int_value = 0;
    float float_value = 0.0f;
  };
  // Scripted reply failures for one operation id.
  struct Failure {
    int fail = 0;      // replies with success false still to give (-1: until cleared)
    int no_reply = 0;  // requests still to leave unanswered (-1: until cleared)
  };
  struct Fingers {
    bool initialized = false;
    float target = 0.0f;      // m
    float velocity = 0.0f;    // m/s
    float force_limit = 0.0f; // N, force reported when the fingers stop on the object
    float object = -1.0f;     // width of an object between the fingers; < 0: none
    bool commanded = false;   // a target is pending
  };

  void Reset();
  Device* Find(const std::string& name);
  const Param* FindParam(const Device& d, const std::string& name) const;
  float ParamFloat(const Device& d, const std::string& name, float fallback) const;
  bool Command(Device& d, const mox_msgs::msg::RPCRequest& req);
  void ApplyGripperCommand(Device& d, const std::vector<RecordedCommand>& entries);
  static bool TakeCount(int& count);

  bool active_ = false;
  std::vector<Device> devices_;
  std::map<uint32_t, Failure> failures_;
  std::vector<RecordedCommand> commands_;
  std::string enabled_gripper_;  // the gripper whose fingers report in the real-time states
  Fingers fingers_;
  bool halt_ = false;  // the gripper was disabled or removed: the fingers stop at the next tick
};

}  // namespace robot_sim
}  // namespace tavrel
