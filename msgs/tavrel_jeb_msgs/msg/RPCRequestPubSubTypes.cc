// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/RPCRequestPubSubTypes.h"

#include <new>

#include "msgs/type_support_helpers.h"

namespace tavrel_jeb_msgs::msg {

// The single uint16_t field gives a small fixed body. RegisteredTypeSize pads it to a multiple of
// 4 and adds the 4-byte header, so a 2-byte body registers as 8.
RPCRequestPubSubType::RPCRequestPubSubType() {
  setName("tavrel_jeb_msgs::msg::dds_::RPCRequest_");
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

RPCRequestPubSubType::~RPCRequestPubSubType() = default;

// If the payload's max_size cannot hold the header and body, the stream error is caught and false
// is returned, with payload->length left at its old value.
bool RPCRequestPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

bool RPCRequestPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> RPCRequestPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

void* RPCRequestPubSubType::createData() { return new type(); }

void RPCRequestPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// RPCRequest defines no key either, so this returns false before the 16-byte key buffer is ever
// written.
bool RPCRequestPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

// Every RPCRequest serializes to the same size, which is why it reports itself as bounded.
bool RPCRequestPubSubType::is_bounded() const { return true; }

bool RPCRequestPubSubType::is_plain() const {
  // The in-memory layout equals the CDR body: no bools, no padding.
  return true;
}

// `memory` must be large enough and suitably aligned for an RPCRequest. Value-initialization
// leaves request_id at 0.
bool RPCRequestPubSubType::construct_sample(void* memory) const {
  new (memory) type();
  return true;
}

}  // namespace tavrel_jeb_msgs::msg
