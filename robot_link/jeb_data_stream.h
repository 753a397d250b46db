// Latest basic and extra state-stream samples of one robot (double-buffered
// per stream) and the records built from them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavrel/base/status.h>
#include <tavrel/mox/data.h>

#include "middleware/nodes.h"
#include "middleware/subscriber.h"
#include "robot_link/messages.h"

namespace tavrel {
namespace mox_impl {

class JEBDataStream {
 public:
  JEBDataStream() = default;
  virtual ~JEBDataStream();
  JEBDataStream(const JEBDataStream&) = delete;
  JEBDataStream& operator=(const JEBDataStream&) = delete;

  ZelSt Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix);
  void BasicSubCallback();
  void ExtraSubCallback();

  tavrel::mox::RobotStates GetRobotStates();
  // Fills `out` in place: its vectors keep their capacity, so a caller that
  // reuses one record allocates nothing once they have grown to DoF.
  void GetRobotStates(tavrel::mox::RobotStates& out);
  static void SetExtWrenchInWorld(tavrel::mox::RobotStates& states);
  tavrel::mox::RobotActions GetRobotActions();
  void GetRobotActions(tavrel::mox::RobotActions& out);
  // Whether every motor velocity of the latest sample is within `limit`
  // (rad/s) in absolute value; true for an empty sample. Copies nothing.
  bool MotorVelocitiesWithin(double limit);
  int GetSystemState();
  int SafetyBoardState();
  std::array<bool, 8> SafetyInputs();
  std::array<bool, 18> GetDigitalInput();
  std::vector<float> GetMultiContactForces();
  std::vector<float> GetMultiContactPos();
  // Steady-clock time (ns since the clock's epoch) at which the latest basic
  // sample arrived; 0 before the first.
  int64_t LastBasicSampleNs() const { return last_basic_ns_.load(std::memory_order_relaxed); }

  std::shared_ptr<middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>>
      basic_subscriber;
  std::shared_ptr<middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>>
      extra_subscriber;

 private:
  tavrel_jeb_msgs::msg::AllBasicStreamData basic_rx_;    // listener thread only (DDS take)
  tavrel_jeb_msgs::msg::AllBasicStreamData basic_;       // guarded by basic_mutex_
  tavrel_jeb_msgs::msg::AllExtraStreamData extra_rx_;    // listener thread only (DDS take)
  tavrel_jeb_msgs::msg::AllExtraStreamData extra_;       // guarded by extra_mutex_
  std::mutex basic_mutex_;
  std::mutex extra_mutex_;
  std::atomic<int64_t> last_basic_ns_{0};  // written by the listener thread, read by anyone
};

}  // namespace mox_impl
}  // namespace tavrel
