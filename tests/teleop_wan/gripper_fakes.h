// A clock the test steps, a scripted gripper and a scripted robot for the
// follower's side of remote gripper control.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "teleop_wan/gripper_ports.h"
#include "teleop_wan/gripper_records.h"

namespace tavrel {
namespace test {

inline qov_client::GripperRemoteControlCmd MakeCmd(qov_client::GripperCmdType type, double width, double velocity,
                                                  double force_limit, double grasp_force, int64_t timestamp_ms) {
  qov_client::GripperRemoteControlCmd c;
  c.type = type;
  c.width = width;
  c.velocity = velocity;
  c.force_limit = force_limit;
  c.grasp_force = grasp_force;
  c.timestamp_ms = timestamp_ms;
  return c;
}

// Time moves only when the test or a sleep moves it; a sleep returns at
// once after moving both clocks by its length.
class FakeClock : public qov_client::GripperClock {
 public:
  static constexpr int64_t kStartWallMs = 1700000000000;
  static constexpr int64_t kStartSteadyNs = 5000000000000;

  int64_t WallMs() const override { return wall_ms_; }
  int64_t SteadyNs() const override { return steady_ns_; }
  void SleepFor(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(d);
    }
    Advance(d);
  }

  void Advance(std::chrono::nanoseconds d) const {
    steady_ns_ += d.count();
    wall_ms_ += d.count() / 1000000;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  void ClearSleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
  }
  int64_t SteadyElapsedNs() const { return steady_ns_ - kStartSteadyNs; }

 private:
  mutable std::atomic<int64_t> wall_ms_{kStartWallMs};
  mutable std::atomic<int64_t> steady_ns_{kStartSteadyNs};
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// What the scripted gripper did and what it will do; shared between the test
// and the device the follower owns.
struct GripperScript {
  mutable std::mutex mutex;
  std::condition_variable released;
  std::vector<std::string> calls;          // "Move 0.05 0.1 20", "Stop", "Enable Gripper", ...
  std::string enabled;                     // name of the enabled gripper, empty for none
  std::map<std::string, std::string> fail;  // call name -> text of the std::runtime_error it throws
  int read_failures_left = 0;              // states() throws while above 0
  bool hold = false;                       // Move, Grasp and Stop wait while set
  int in_call = 0;                         // Move, Grasp or Stop entered and not yet returned

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    released.notify_all();
  }
};

class ScriptedGripper : public qov_client::GripperDevice {
 public:
  explicit ScriptedGripper(std::shared_ptr<GripperScript> script) : s_(std::move(script)) {}

  mox::GripperLimits params() const override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    mox::GripperLimits l;
    if (!s_->enabled.empty()) {
      l = Limits();
      l.name = s_->enabled;
    }
    return l;
  }
  mox::GripperStates states() const override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->read_failures_left > 0) {
      --s_->read_failures_left;
      throw std::runtime_error("[tavrel::mox::Gripper::states] Real-time gripper states are not current");
    }
    return mox::GripperStates{0.042, 3.5, true};
  }
  void Enable(const std::string& name) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    Record("Enable " + name);
    if (!s_->enabled.empty()) {
      throw std::logic_error("[tavrel::mox::Gripper::Enable] Gripper [" + s_->enabled +
                             "] is currently enabled and needs to be disabled before another gripper can be enabled");
    }
    s_->enabled = name;
  }
  void Disable() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    Record("Disable");
    if (s_->enabled.empty()) throw std::logic_error("[tavrel::mox::Gripper::Disable] No gripper enabled");
    s_->enabled.clear();
  }
  void Init() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    Record("Init");
  }
  void Move(double width, double velocity, double force_limit) override {
    Command("Move " + Num(width) + " " + Num(velocity) + " " + Num(force_limit));
  }
  void Grasp(double force) override { Command("Grasp " + Num(force)); }
  void Stop() override { Command("Stop"); }

  static mox::GripperLimits Limits() {
    mox::GripperLimits l;
    l.min_width = 0.0;
    l.max_width = 0.1;
    l.min_vel = 0.01;
    l.max_vel = 0.2;
    l.min_force = 5.0;
    l.max_force = 40.0;
    return l;
  }

 private:
  static std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  // Under the script's mutex: records the call, then throws when scripted to.
  void Record(const std::string& call) {
    s_->calls.push_back(call);
    const std::string name = call.substr(0, call.find(' '));
    auto it = s_->fail.find(name);
    if (it != s_->fail.end()) throw std::runtime_error(it->second);
  }
  void Command(const std::string& call) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    ++s_->in_call;
    s_->released.wait(lock, [&] { return !s_->hold; });
    --s_->in_call;
    Record(call);
  }

  std::shared_ptr<GripperScript> s_;
};

// A robot whose states the test sets; ClearFault and the operational wait
// move the fake clock as the real ones take time.
struct RobotScript {
  std::atomic<bool> operational{true};
  std::atomic<bool> fault{false};
  std::atomic<bool> estop_released{true};
  std::atomic<bool> fault_clears{true};
  std::atomic<int64_t> clear_takes_s{1};         // seconds a successful clearing takes
  std::atomic<int> operational_after_checks{0};  // after Enable: negative checks before operational; -1 never
  std::atomic<int> checks{0};
  std::atomic<int> enables{0};
  std::string enable_error;                      // Enable throws std::runtime_error with it when set
  std::mutex mutex;
  std::vector<unsigned int> clear_fault_calls;   // the time-out of every ClearFault
  std::atomic<bool> block_enable{false};         // Enable waits until cleared
  std::atomic<int> enable_entered{0};            // calls of Enable so far, blocked ones included
};

class ScriptedRobot : public qov_client::FollowerRobot {
 public:
  ScriptedRobot(std::shared_ptr<RobotScript> script, std::shared_ptr<const FakeClock> clock)
      : s_(std::move(script)), clock_(std::move(clock)) {}

  bool operational() const override {
    if (s_->operational) return true;
    if (s_->enables > 0) {
      const int after = s_->operational_after_checks;
      if (after >= 0 && s_->checks++ >= after) {
        s_->operational = true;
        return true;
      }
      if (after < 0) ++s_->checks;
    }
    return false;
  }
  bool fault() const override { return s_->fault; }
  bool estop_released() const override { return s_->estop_released; }
  bool ClearFault(unsigned int timeout_sec) override {
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->clear_fault_calls.push_back(timeout_sec);
    }
    if (!s_->fault_clears) {
      if (clock_) clock_->Advance(std::chrono::seconds(timeout_sec));
      return false;
    }
    if (clock_) clock_->Advance(std::chrono::seconds(s_->clear_takes_s.load()));
    s_->fault = false;
    return true;
  }
  void Enable() override {
    ++s_->enable_entered;
    while (s_->block_enable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!s_->enable_error.empty()) throw std::runtime_error(s_->enable_error);
    ++s_->enables;
  }

 private:
  std::shared_ptr<RobotScript> s_;
  std::shared_ptr<const FakeClock> clock_;
};

}  // namespace test
}  // namespace tavrel
