// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"

#include <new>

#include "msgs/type_support_helpers.h"

namespace std_msgs::msg {

// The constructor registers the type name and sets the registered size from the type's largest
// body at alignment 0. It then sizes the key buffer from the key's largest serialized size and
// zero-fills it, because `new unsigned char[n]()` value-initializes. Every getKey call on this
// object reuses that one buffer.
BoolPubSubType::BoolPubSubType() {
  setName("std_msgs::msg::dds_::Bool_");
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

BoolPubSubType::~BoolPubSubType() = default;

// `data` must point to a live `type` object, since the void pointer is cast without any check.
bool BoolPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

// `data` must point to an existing `type` object that the payload's contents are read into.
bool BoolPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> BoolPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

void* BoolPubSubType::createData() { return new type(); }

void BoolPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// When the type declares no key, this returns false before the buffer or the handle is touched.
bool BoolPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

bool BoolPubSubType::is_bounded() const { return true; }

bool BoolPubSubType::is_plain() const {
  // Bools (any byte may arrive) or padding make the C++ layout differ from the body.
  return false;
}

// Constructs a default sample in place in caller-provided memory, which must be large enough and
// aligned for `type`. Nothing here destroys it later.
bool BoolPubSubType::construct_sample(void* memory) const {
  new (memory) type();
  return true;
}

}  // namespace std_msgs::msg
