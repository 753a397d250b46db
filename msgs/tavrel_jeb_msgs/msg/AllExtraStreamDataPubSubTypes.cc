// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamDataPubSubTypes.h"

#include "msgs/type_support_helpers.h"

namespace tavrel_jeb_msgs::msg {

// AllExtraStreamData::isKeyDefined() returns false, so m_isGetKeyDefined is false.
// getKeyMaxCdrSerializedSize(0) returns 0, which is the only input KeyBufferSize gets here.
AllExtraStreamDataPubSubType::AllExtraStreamDataPubSubType() {
  setName("tavrel_jeb_msgs::msg::dds_::AllExtraStreamData_");
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

AllExtraStreamDataPubSubType::~AllExtraStreamDataPubSubType() = default;

// `data` must point to a live AllExtraStreamData; the cast is unchecked.
bool AllExtraStreamDataPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

// `data` must point to an existing AllExtraStreamData that receives the payload's contents.
bool AllExtraStreamDataPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

std::function<uint32_t()> AllExtraStreamDataPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

void* AllExtraStreamDataPubSubType::createData() { return new type(); }

void AllExtraStreamDataPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

// Since this type has no key, this always returns false without calling ComputeKey.
bool AllExtraStreamDataPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

// Returns false: the nested messages hold sequences, so no fixed sample size is reported.
bool AllExtraStreamDataPubSubType::is_bounded() const { return false; }

bool AllExtraStreamDataPubSubType::is_plain() const {
  // Sequences and strings live outside the object.
  return false;
}

// Returns false without touching the memory, so callers must allocate samples through
// createData().
bool AllExtraStreamDataPubSubType::construct_sample(void*) const { return false; }

}  // namespace tavrel_jeb_msgs::msg
