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

// The link gives a robot about 2 s to appear and each set-up request 2 s to be
// answered. On a heavily loaded machine DDS discovery can take longer, so
// tests try a connection up to three times when one of those waits ran out;
// every other failure passes at once. A test that expects one of those
// texts as the robot's real answer names it as final, so a later attempt's
// unrelated time-out cannot stand in for it.
template <typename Make>
auto WithConnectRetries(Make make, const std::string& final_text = {}) -> decltype(make()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return make();
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      if (!final_text.empty() && what == final_text) throw;
      bool timed_out = false;
      for (const char* wait : {"] Failed to connect to [", "] Failed to sync MOX server version",
                               "] Failed to sync JEB server version", "] Failed to obtain robot information"}) {
        timed_out = timed_out || what.find(wait) != std::string::npos;
      }
      if (!timed_out || attempt >= 3) throw;
    }
  }
}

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
