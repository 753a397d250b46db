// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/CartesianCommandsPubSubTypes.h"

#include <new>

#include "msgs/type_support_helpers.h"

namespace mox_msgs::msg {

// Peers match samples by this registered name, so it must stay identical in every process that
// exchanges this type.
CartesianCommandsPubSubType::CartesianCommandsPubSubType() {
  setName("mox_msgs::msg::dds_::CartesianCommands_");
  // The registered size starts from the fixed 116-byte body at alignment 0 and is passed through
  // RegisteredTypeSize.
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  // The key body is 0 bytes because the type has no key fields; the trailing () zero-fills the
  // buffer.
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

CartesianCommandsPubSubType::~CartesianCommandsPubSubType() = default;

// data must point to a live CartesianCommands, since the void pointer is cast without any check.
bool CartesianCommandsPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

bool CartesianCommandsPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> CartesianCommandsPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

// A sample from createData() must be released through deleteData(), which deletes it as this type.
void* CartesianCommandsPubSubType::createData() { return new type(); }

void CartesianCommandsPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// isKeyDefined() is false for this type, so with the constructor's setting this returns false and
// leaves handle untouched.
bool CartesianCommandsPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

bool CartesianCommandsPubSubType::is_bounded() const { return true; }

bool CartesianCommandsPubSubType::is_plain() const {
  // The in-memory layout equals the CDR body: no bools, no padding.
  return true;
}

// memory must be sized and aligned for one CartesianCommands; the sample is value-initialized in
// place, all fields 0.0f.
bool CartesianCommandsPubSubType::construct_sample(void* memory) const {
  new (memory) type();
  return true;
}

}  // namespace mox_msgs::msg
