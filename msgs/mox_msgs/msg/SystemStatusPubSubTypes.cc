// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/SystemStatusPubSubTypes.h"

#include <new>

#include "msgs/type_support_helpers.h"

namespace mox_msgs::msg {

// The registered name and sizes are fixed once here; the key buffer is sized from
// getKeyMaxCdrSerializedSize(0), which returns 0 for this keyless type.
SystemStatusPubSubType::SystemStatusPubSubType() {
  setName("mox_msgs::msg::dds_::SystemStatus_");
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  // The trailing () zero-fills the buffer.
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

SystemStatusPubSubType::~SystemStatusPubSubType() = default;

// data must point to a live SystemStatus, such as one from createData(), since the void* is cast
// straight to it.
bool SystemStatusPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

bool SystemStatusPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> SystemStatusPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

void* SystemStatusPubSubType::createData() { return new type(); }

// Pairs with createData(): only pointers it returned may be passed here.
void SystemStatusPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

bool SystemStatusPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  // m_isGetKeyDefined is set from isKeyDefined(), which returns false, so getKey returns false
  // here and ComputeKey is not reached.
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

// True because every field is fixed-size, so getMaxCdrSerializedSize is the size of every sample.
bool SystemStatusPubSubType::is_bounded() const { return true; }

bool SystemStatusPubSubType::is_plain() const {
  // Bools (any byte may arrive) or padding make the C++ layout differ from the body.
  return false;
}

// Default-constructs a SystemStatus in place; memory must be sized and aligned for it.
bool SystemStatusPubSubType::construct_sample(void* memory) const {
  new (memory) type();
  return true;
}

}  // namespace mox_msgs::msg
