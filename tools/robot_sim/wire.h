// Wire layer of the simulated robot controller: the controller's side of
// every topic of one serial number. It publishes what the behaviour model
// fills and writes the replies the model plans; it holds no robot logic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/rtps/common/SampleIdentity.h>

#include "middleware/nodes.h"
#include "middleware/publisher.h"
#include "middleware/subscriber.h"
#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/mox_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequestPubSubTypes.h"
#include "tools/robot_sim/behaviour.h"

namespace tavrel {
namespace robot_sim {

// Type supports that can put a bool byte of 2 into the next payload written
// on this thread (serialisation runs inside write(), on the writer's thread).
class CorruptibleRealtimeStatesPubSubType : public mox_msgs::msg::RealtimeStatesPubSubType {
 public:
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
};
class CorruptibleBasicStreamPubSubType : public tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType {
 public:
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
};

class SimWire {
 public:
  SimWire(Behaviour& behaviour, const std::vector<std::string>& interface_whitelist);
  ~SimWire();
  SimWire(const SimWire&) = delete;
  SimWire& operator=(const SimWire&) = delete;

  // Starts the 1 kHz stream thread and the reply thread; endpoints exist already.
  void Start();
  // Publishes the event records the behaviour model has queued.
  void FlushEvents();

 private:
  struct PendingReply {
    int64_t due_ns = 0;
    bool data_service = false;
    mox_msgs::msg::RPCReply op_reply;
    tavrel_jeb_msgs::msg::RPCReply data_reply;
    eprosima::fastrtps::rtps::SampleIdentity related;
  };

  void OnOperationRequest();
  void OnDataRequest();
  void Enqueue(PendingReply&& reply, const ReplyPlan& plan, int64_t now_ns);
  void StreamLoop();
  void ReplyLoop();

  Behaviour& behaviour_;
  middleware2::DefaultNode default_node_;
  middleware2::RealtimeUdpNode rt_node_;

  // Receive buffers, each written by its subscriber's DDS listener thread only.
  std_msgs::msg::Bool heartbeat_rx_;
  mox_msgs::msg::MotionCommands motion_rx_;
  mox_msgs::msg::RPCRequest op_request_rx_;
  tavrel_jeb_msgs::msg::RPCRequest data_request_rx_;

  std::shared_ptr<middleware2::FastDDSPublisher<mox_msgs::msg::RPCReplyPubSubType>> op_reply_pub_;
  std::shared_ptr<middleware2::FastDDSPublisher<tavrel_jeb_msgs::msg::RPCReplyPubSubType>> data_reply_pub_;
  std::shared_ptr<middleware2::FastDDSPublisher<tavrel_jeb_msgs::msg::EventLogPubSubType>> event_pub_;
  std::shared_ptr<middleware2::FastDDSPublisher<CorruptibleRealtimeStatesPubSubType>> states_pub_;
  std::shared_ptr<middleware2::FastDDSPublisher<CorruptibleBasicStreamPubSubType>> basic_pub_;
  std::shared_ptr<middleware2::FastDDSPublisher<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>> extra_pub_;
  std::shared_ptr<middleware2::FastDDSSubscriber<mox_msgs::msg::RPCRequestPubSubType>> op_request_sub_;
  std::shared_ptr<middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::RPCRequestPubSubType>> data_request_sub_;
  std::shared_ptr<middleware2::FastDDSSubscriber<std_msgs::msg::BoolPubSubType>> heartbeat_sub_;
  std::shared_ptr<middleware2::FastDDSSubscriber<mox_msgs::msg::MotionCommandsPubSubType>> motion_sub_;

  std::mutex event_mutex_;  // serialises FlushEvents callers

  std::mutex reply_mutex_;  // guards pending_ and stop_replies_; listener threads push, reply thread pops
  std::condition_variable reply_cv_;
  std::vector<PendingReply> pending_;
  bool stop_replies_ = false;

  std::atomic<bool> stop_{false};  // raised by the destructor; read by the stream thread
  std::thread stream_thread_;
  std::thread reply_thread_;
};

}  // namespace robot_sim
}  // namespace tavrel
