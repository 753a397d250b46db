// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"

#include "msgs/type_support_helpers.h"

namespace mox_msgs::msg {

// Peers match samples by this registered name, so it must stay the same in every participant.
MotionCommandsPubSubType::MotionCommandsPubSubType() {
  setName("mox_msgs::msg::dds_::MotionCommands_");
  // The registered size takes every list at its bound of 100, including 100 inner float lists of
  // 404 bytes each, so it far exceeds a typical sample.
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  // The key body is 0 bytes with no key fields; the () zero-fills the buffer.
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

MotionCommandsPubSubType::~MotionCommandsPubSubType() = default;

bool MotionCommandsPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

// data must point to an existing MotionCommands whose fields are overwritten in wire order.
bool MotionCommandsPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> MotionCommandsPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

// The new sample starts with sequence_num 0 and empty lists; free it with deleteData().
void* MotionCommandsPubSubType::createData() { return new type(); }

void MotionCommandsPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// With isKeyDefined() false, this returns false and leaves handle untouched.
bool MotionCommandsPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

bool MotionCommandsPubSubType::is_bounded() const { return false; }

bool MotionCommandsPubSubType::is_plain() const {
  // Sequences and strings live outside the object.
  return false;
}

// Constructs nothing in memory and reports failure.
bool MotionCommandsPubSubType::construct_sample(void*) const { return false; }

}  // namespace mox_msgs::msg
