// The payload side shared by every DDS type support of msgs/: encapsulation header,
// encode, decode and size provider. Internal to msgs/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastrtps/utils/md5.h>

namespace tavrel::msgs {

constexpr uint32_t kEncapsulationHeaderBytes = 4;

// Registered type size: the largest body padded to a multiple of 4, plus the header.
inline uint32_t RegisteredTypeSize(size_t max_body) {
  return static_cast<uint32_t>((max_body + 3) / 4 * 4 + kEncapsulationHeaderBytes);
}

inline size_t KeyBufferSize(size_t key_max_size) { return key_max_size > 16 ? key_max_size : 16; }

inline uint16_t EncapsulationOf(const eprosima::fastcdr::Cdr& cdr) {
  return cdr.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
}

// Writes header and body straight into the payload, in host byte order. Any stream
// error (the payload is too small) gives false and leaves the payload's length alone.
template <class T>
bool SerializeToPayload(const T& value, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
  eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                             eprosima::fastcdr::Cdr::DDS_CDR);
  payload->encapsulation = EncapsulationOf(cdr);
  try {
    cdr.serialize_encapsulation();
    value.serialize(cdr);
  } catch (const eprosima::fastcdr::exception::Exception&) {
    return false;
  }
  payload->length = static_cast<uint32_t>(cdr.getSerializedDataLength());
  return true;
}

// Decodes aside and swaps the result in, so a sample that fails half-way leaves the
// receiver's last good message whole. The scratch value belongs to the calling
// thread and keeps its storage, so a steady stream decodes without allocating.
template <class T>
void DecodeReplacing(eprosima::fastcdr::Cdr& cdr, T& target) {
  thread_local T scratch;
  scratch.deserialize(cdr);
  using std::swap;
  swap(scratch, target);
}

// Reads a payload of either byte order. Bytes from the network are untrusted: every
// stream error (short payload, forged count, a bool byte other than 0 or 1, a
// parameter-list encapsulation) gives false and leaves `target` untouched.
template <class T>
bool DeserializeFromPayload(eprosima::fastrtps::rtps::SerializedPayload_t* payload, T& target) {
  if (payload->data == nullptr || payload->length > payload->max_size) {
    return false;
  }
  try {
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    cdr.read_encapsulation();
    if (cdr.getDDSCdrPlFlag() == eprosima::fastcdr::Cdr::DDS_CDR_WITH_PL) {
      return false;  // a parameter list is not the plain body these types use
    }
    payload->encapsulation = EncapsulationOf(cdr);
    DecodeReplacing(cdr, target);
  } catch (const eprosima::fastcdr::exception::Exception&) {
    return false;
  }
  return true;
}

// Reports the value's size at the moment of each call; the value must outlive it.
template <class T>
std::function<uint32_t()> SizeProvider(const T* value) {
  return [value]() -> uint32_t {
    return static_cast<uint32_t>(T::getCdrSerializedSize(*value, 0)) + kEncapsulationHeaderBytes;
  };
}

// Key fields big-endian into the key buffer; the handle takes their digest when asked
// or when they may exceed 16 bytes, else the buffer itself.
template <class T>
bool ComputeKey(const T& value, unsigned char* key_buffer, size_t key_buffer_size, MD5& md5,
                eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(key_buffer), key_buffer_size);
  eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::BIG_ENDIANNESS);
  value.serializeKey(cdr);
  if (force_md5 || T::getKeyMaxCdrSerializedSize(0) > 16) {
    md5.init();
    md5.update(key_buffer, static_cast<unsigned int>(cdr.getSerializedDataLength()));
    md5.finalize();
    for (size_t i = 0; i < 16; ++i) handle->value[i] = md5.digest[i];
  } else {
    for (size_t i = 0; i < 16; ++i) handle->value[i] = key_buffer[i];
  }
  return true;
}

}  // namespace tavrel::msgs
