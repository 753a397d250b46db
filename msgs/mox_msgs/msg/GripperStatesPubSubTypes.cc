// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/GripperStatesPubSubTypes.h"

#include <new>

#include "msgs/type_support_helpers.h"

namespace mox_msgs::msg {

// Peers match samples by this name, so renaming it separates this type from existing publishers
// and subscribers.
GripperStatesPubSubType::GripperStatesPubSubType() {
  setName("mox_msgs::msg::dds_::GripperStates_");
  // Two floats and one bool give a body of 4 + 4 + 1 = 9 bytes from offset 0.
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  // With no key fields the key body is 0 bytes; the () after the array zero-fills the buffer.
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

GripperStatesPubSubType::~GripperStatesPubSubType() = default;

// The void pointer is cast straight to GripperStates, so the caller must pass a sample of that
// type.
bool GripperStatesPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

bool GripperStatesPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> GripperStatesPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

// Ownership passes to the caller, who must hand the pointer back to deleteData().
void* GripperStatesPubSubType::createData() { return new type(); }

void GripperStatesPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// The constructor copies isKeyDefined(), which is false, so this returns false before any key
// work.
bool GripperStatesPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

bool GripperStatesPubSubType::is_bounded() const { return true; }

bool GripperStatesPubSubType::is_plain() const {
  // Bools (any byte may arrive) or padding make the C++ layout differ from the body.
  return false;
}

// Placement-constructs a default sample (width and force 0.0f, is_moving false) in caller memory,
// which must be sized and aligned for GripperStates.
bool GripperStatesPubSubType::construct_sample(void* memory) const {
  new (memory) type();
  return true;
}

}  // namespace mox_msgs::msg
