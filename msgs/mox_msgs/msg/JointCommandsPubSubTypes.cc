// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/JointCommandsPubSubTypes.h"

#include "msgs/type_support_helpers.h"

namespace mox_msgs::msg {

// Peers match samples by this registered name, so it must not change independently of the other
// processes.
JointCommandsPubSubType::JointCommandsPubSubType() {
  setName("mox_msgs::msg::dds_::JointCommands_");
  // The registered size comes from the bound of 100 floats per sequence, 2430 bytes at offset 0,
  // not from any actual sample.
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  // No key fields means a 0-byte key body; the () zero-fills the buffer.
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

JointCommandsPubSubType::~JointCommandsPubSubType() = default;

// data is cast without a check and must point to a JointCommands.
bool JointCommandsPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

bool JointCommandsPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> JointCommandsPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

// The new sample has six empty vectors and must be freed with deleteData().
void* JointCommandsPubSubType::createData() { return new type(); }

void JointCommandsPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// isKeyDefined() is false here, so getKey reports failure before computing anything.
bool JointCommandsPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

bool JointCommandsPubSubType::is_bounded() const { return false; }

bool JointCommandsPubSubType::is_plain() const {
  // Sequences and strings live outside the object.
  return false;
}

// Reports failure and constructs nothing in memory.
bool JointCommandsPubSubType::construct_sample(void*) const { return false; }

}  // namespace mox_msgs::msg
