// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/EventLogPubSubTypes.h"

#include "msgs/type_support_helpers.h"

namespace tavrel_jeb_msgs::msg {

// Sets the wire name and the sizes once. m_typeSize comes from RegisteredTypeSize, so a largest
// body of 10 bytes rounds up to 12 and, with the 4-byte header, registers as 16.
EventLogPubSubType::EventLogPubSubType() {
  setName("tavrel_jeb_msgs::msg::dds_::EventLog_");
  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));
  m_isGetKeyDefined = type::isKeyDefined();
  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));
  // EventLog has no key, so getKeyMaxCdrSerializedSize(0) gives 0 and KeyBufferSize raises that to
  // its floor of 16. The trailing () zero-fills those 16 bytes.
  key_buffer_.reset(new unsigned char[key_buffer_size_]());
}

EventLogPubSubType::~EventLogPubSubType() = default;

bool EventLogPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);
}

// Decoding goes into a per-thread scratch value that is then swapped in. On a bad payload this
// returns false and the caller's sample keeps its previous contents.
bool EventLogPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));
}

// The returned function keeps only the pointer and measures the value each time it runs, so `data`
// must stay alive for as long as the function may be called.
std::function<uint32_t()> EventLogPubSubType::getSerializedSizeProvider(void* data) {
  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));
}

void* EventLogPubSubType::createData() { return new type(); }

// Only pointers obtained from createData may be passed here, because the delete treats them as
// EventLog objects.
void EventLogPubSubType::deleteData(void* data) { delete static_cast<type*>(data); }

bool EventLogPubSubType::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  // isKeyDefined() is false for EventLog, so this branch is always taken and getKey always returns
  // false.
  if (!m_isGetKeyDefined) {
    return false;
  }
  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,
                                  md5_, handle, force_md5);
}

bool EventLogPubSubType::is_bounded() const { return false; }

bool EventLogPubSubType::is_plain() const {
  // Sequences and strings live outside the object.
  return false;
}

bool EventLogPubSubType::construct_sample(void*) const { return false; }

}  // namespace tavrel_jeb_msgs::msg
