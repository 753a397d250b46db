// A connected robot on a simulated controller whose device registry is on,
// plus read-back of the device commands the controller decoded.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "robot/robot_client_fixture.h"

namespace tavrel {
namespace test {

// One command entry as the simulated controller decoded it from its typed key.
struct SimDeviceCommand {
  std::string device, key, type;
  int int_value = 0;
  float float_value = 0.0f;
};

class SimDeviceTest : public SimRobotTest {
 protected:
  void SetUp() override {
    SimRobotTest::SetUp();
    Sim("device on");
  }

  std::vector<SimDeviceCommand> DecodedCommands() {
    std::vector<SimDeviceCommand> out;
    for (const auto& line : Sim("device commands")) {
      const auto f = Split(line, '\t');
      if (f.size() != 6 || f[0] != "CMD") continue;
      SimDeviceCommand c;
      c.device = f[1];
      c.key = f[2];
      c.type = f[3];
      c.int_value = std::atoi(f[4].c_str());
      c.float_value = std::strtof(f[5].c_str(), nullptr);
      out.push_back(c);
    }
    return out;
  }

  // "<enabled> <connected>" of a device as the controller holds it.
  std::string SimDeviceState(const std::string& name) {
    for (const auto& line : Sim("device list")) {
      const std::string prefix = "DEVICE " + name + " ";
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), 3);
    }
    return "<missing " + name + ">";
  }
};

}  // namespace test
}  // namespace tavrel
