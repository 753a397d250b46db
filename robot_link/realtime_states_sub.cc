/*
 * Receives real-time state samples on a per-robot topic. The subscriber's callback copies each
 * sample into a mutex-guarded read copy and then bumps a counter, and the accessors read fields of
 * that copy under the same mutex. Until the first sample arrives, the accessors return the values
 * of a default-constructed message.
 */
#include "robot_link/realtime_states_sub.h"

#include <spdlog/spdlog.h>

#include "middleware/pause.h"
#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

RealtimeStatesSub::~RealtimeStatesSub() {
  // The reader goes first so no callback runs into the members below.
  subscriber.reset();
}

ZelSt RealtimeStatesSub::Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix) {
  const std::string topic = kRtStatesTopicPrefix + suffix;
  spdlog::debug("[tavrel::mox::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<middleware2::FastDDSSubscriber<mox_msgs::msg::RealtimeStatesPubSubType>>(
      node.participant, topic, [this] { SubCallback(); }, &rx_msg_, 1);
  // The socket profile is set up before the pointer is published in `subscriber`.
  sub->InitializeRealtimeSocketProfile();
  middleware2::PauseMs(100);
  subscriber = std::move(sub);
  return _MakeZelState(kZelOk);
}

void RealtimeStatesSub::SubCallback() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Copying under the lock keeps accessors from seeing a half-written sample.
    read_msg_ = rx_msg_;
  }
  // Incremented after the copy, so a changed count always means read_msg_ already holds the newer
  // sample.
  message_count.fetch_add(1);
}

uint64_t RealtimeStatesSub::TimelinessFailures() {
  std::lock_guard<std::mutex> lk(mutex_);
  return read_msg_.system_status().timeliness_failures();
}

bool RealtimeStatesSub::ProgramRunning() {
  std::lock_guard<std::mutex> lk(mutex_);
  return read_msg_.system_status().program_running();
}

zel::ExtCtrlMode RealtimeStatesSub::CurrExtCtrlMode() {
  std::lock_guard<std::mutex> lk(mutex_);
  return static_cast<zel::ExtCtrlMode>(static_cast<uint32_t>(read_msg_.system_status().ctrl_mode()));
}

tavrel::mox::GripperStates RealtimeStatesSub::GripperStates() {
  tavrel::mox::GripperStates out;
  // One lock covers all three fields, so they always come from the same sample.
  std::lock_guard<std::mutex> lk(mutex_);
  out.width = static_cast<double>(read_msg_.gripper_states().width());
  out.force = static_cast<double>(read_msg_.gripper_states().force());
  out.is_moving = read_msg_.gripper_states().is_moving();
  return out;
}

}  // namespace mox_impl
}  // namespace tavrel
