// Latest real-time states sample of one robot (control mode, timeliness
// failures, program flag, gripper), double-buffered, plus a sample counter that
// tells the connection monitor the robot is alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <tavrel/base/status.h>
#include <tavrel/mox/data.h>

#include "middleware/nodes.h"
#include "middleware/subscriber.h"
#include "robot_link/messages.h"

namespace tavrel {
namespace mox_impl {

class RealtimeStatesSub {
 public:
  RealtimeStatesSub() = default;
  virtual ~RealtimeStatesSub();
  RealtimeStatesSub(const RealtimeStatesSub&) = delete;
  RealtimeStatesSub& operator=(const RealtimeStatesSub&) = delete;

  ZelSt Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix);
  void SubCallback();

  uint64_t TimelinessFailures();
  bool ProgramRunning();
  zel::ExtCtrlMode CurrExtCtrlMode();
  tavrel::mox::GripperStates GripperStates();

  // Samples copied into the read copy; incremented by the listener thread, read lock-free by anyone.
  std::atomic<uint64_t> message_count{0};

  std::shared_ptr<middleware2::FastDDSSubscriber<mox_msgs::msg::RealtimeStatesPubSubType>> subscriber;

 private:
  mox_msgs::msg::RealtimeStates rx_msg_;    // written by the DDS take on the listener thread only
  mox_msgs::msg::RealtimeStates read_msg_;  // guarded by mutex_: listener writes, accessors read
  std::mutex mutex_;
};

}  // namespace mox_impl
}  // namespace tavrel
