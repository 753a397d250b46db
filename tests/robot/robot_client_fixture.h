// A simulated controller in a child process and a Robot connected to it over
// loopback, plus helpers to read back what the controller received.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tavrel/mox/robot.h>

#include "common/capture.h"
#include "common/connect_retries.h"
#include "common/expect.h"
#include "common/sim_process.h"
#include "common/text.h"
#include "common/wait.h"

namespace tavrel {
namespace test {

// One operation or data-service request as the simulator recorded it.
struct SimRequest {
  std::string channel;  // "op" or "data"
  int id = 0;
  std::string ints, floats, texts, long_text;
};

inline std::unique_ptr<mox::Robot> ConnectRobot(const std::string& serial, bool lite = false,
                                                 bool verbose = false) {
  return WithConnectRetries([&] {
    return std::make_unique<mox::Robot>(serial, std::vector<std::string>{"lo"}, verbose, lite);
  });
}

class SimRobotTest : public ::testing::Test {
 protected:
  // A serial of letters and digits that no other simulator uses.
  static std::string Serial(const std::string& model = "Kappa2") { return UniqueSerial("T", model); }

  void StartSim(const std::string& serial) {
    serial_ = serial;
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{serial_});
    Sim("ready");
  }

  void SetUp() override {
    StartSim(Serial());
    robot_ = ConnectRobot(serial_);
    WaitUntil([&] { return robot_->operational() && robot_->mode() == mox::Mode::IDLE; });
    Sim("clear_records");
  }

  std::vector<std::string> Sim(const std::string& command) {
    return sim_->Command(serial_ + " " + command);
  }

  // The line of a control answer that starts with key, without the key.
  std::string SimValue(const std::string& command, const std::string& key) {
    for (const auto& line : Sim(command)) {
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
      if (line == key) return "";
    }
    return "<missing " + key + ">";
  }

  std::vector<SimRequest> Requests(const std::string& channel = "op") {
    std::vector<SimRequest> out;
    for (const auto& line : Sim("requests")) {
      const auto f = Split(line, '\t');
      if (f.size() < 9 || f[1] != channel) continue;
      SimRequest r;
      r.channel = f[1];
      r.id = std::stoi(f[2]);
      r.ints = f[3];
      r.floats = f[4];
      r.texts = f[5];
      r.long_text = f[8];
      out.push_back(r);
    }
    return out;
  }

  // Ids of the operation requests since the last clear_records, in order.
  std::vector<int> OpIds() {
    std::vector<int> ids;
    for (const auto& r : Requests()) ids.push_back(r.id);
    return ids;
  }

  static void WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kWaitLimit) {
    ASSERT_TRUE(WaitFor(cond, timeout)) << "condition not reached in time";
  }

  std::string serial_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<mox::Robot> robot_;
};

}  // namespace test
}  // namespace tavrel
