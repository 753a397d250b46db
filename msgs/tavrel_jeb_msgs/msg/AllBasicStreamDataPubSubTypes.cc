// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"

#include "msgs/type_support_helpers.h"

namespace tavrel_jeb_msgs::msg {

// AllBasicStreamData::isKeyDefined() returns false, so m_isGetKeyDefined is false.
// getKeyMaxCdrSerializedSize(0) returns 0, so the key buffer size depends only on what
// KeyBufferSize makes of 0.
AllBasicStreamDataPubSubType::AllBasicStreamDataPubSubType() {
  setName("tavrel_jeb_msgs::msg::dds_::AllBasicStreamData_");
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

AllBasicStreamDataPubSubType::~AllBasicStreamDataPubSubType() = default;

// `data` must point to a live AllBasicStreamData; the cast is unchecked.
bool AllBasicStreamDataPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

// `data` must point to an existing AllBasicStreamData that receives the payload's contents.
bool AllBasicStreamDataPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> AllBasicStreamDataPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

void* AllBasicStreamDataPubSubType::createData() { return new type(); }

void AllBasicStreamDataPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// Because this type has no key, m_isGetKeyDefined is false and this always returns false without
// calling ComputeKey.
bool AllBasicStreamDataPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

// Returns false: the nested messages hold sequences, so no fixed sample size is reported.
bool AllBasicStreamDataPubSubType::is_bounded() const { return false; }

bool AllBasicStreamDataPubSubType::is_plain() const {
  // Sequences and strings live outside the object.
  return false;
}

// Returns false and leaves the memory untouched, so samples of this type cannot be built in
// preallocated memory.
bool AllBasicStreamDataPubSubType::construct_sample(void*) const { return false; }

}  // namespace tavrel_jeb_msgs::msg
