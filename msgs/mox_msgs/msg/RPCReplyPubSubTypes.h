// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// DDS type support of mox_msgs::msg::RPCReply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastrtps/utils/md5.h>

#include "msgs/mox_msgs/msg/RPCReply.h"

namespace mox_msgs::msg {

class RPCReplyPubSubType : public eprosima::fastdds::dds::TopicDataType {
 public:
  using type = RPCReply;

  RPCReplyPubSubType();
  ~RPCReplyPubSubType() override;
  RPCReplyPubSubType(const RPCReplyPubSubType&) = delete;
  RPCReplyPubSubType& operator=(const RPCReplyPubSubType&) = delete;

  // False when the payload is too small; the payload's length is then left as it was.
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
  // False for a malformed payload; the value is then left untouched.
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
  void* createData() override;
  void deleteData(void* data) override;
  bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
              bool force_md5 = false) override;
  bool is_bounded() const override;
  bool is_plain() const override;
  bool construct_sample(void* memory) const override;

 private:
  MD5 md5_;
  std::unique_ptr<unsigned char[]> key_buffer_;
  size_t key_buffer_size_ = 0;
};

}  // namespace mox_msgs::msg
