// Payload and hex helpers shared by the message tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/common/SerializedPayload.h>

namespace msgs_test {

using Bytes = std::vector<uint8_t>;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// "07 00 ?? ??": two hex digits per byte; "??" marks a padding byte whose value the
// encoder may choose and the decoder must ignore. Spaces and '|' separate freely.
struct HexPattern {
  Bytes bytes;
  std::vector<bool> wildcard;
};

inline HexPattern ParseHex(const std::string& text) {
  HexPattern pattern;
  std::string token;
  std::istringstream in(text);
  char c;
  while (in.get(c)) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    token.push_back(c);
    if (token.size() == 2) {
      const bool any = token == "??";
      pattern.bytes.push_back(any ? 0 : static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
      pattern.wildcard.push_back(any);
      token.clear();
    }
  }
  return pattern;
}

inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline bool Matches(const Bytes& actual, const HexPattern& expected) {
  if (actual.size() != expected.bytes.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (!expected.wildcard[i] && actual[i] != expected.bytes[i]) return false;
  }
  return true;
}

inline SerializedPayload_t PayloadOf(const Bytes& bytes) {
  SerializedPayload_t payload(static_cast<uint32_t>(bytes.size() == 0 ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(payload.data, bytes.data(), bytes.size());
  payload.length = static_cast<uint32_t>(bytes.size());
  return payload;
}

// Whole payload (header and body) as the type support writes it.
template <class TypeSupport>
Bytes EncodePayload(const typename TypeSupport::type& value, uint32_t capacity = 0) {
  TypeSupport support;
  if (capacity == 0) capacity = support.getSerializedSizeProvider(const_cast<typename TypeSupport::type*>(&value))();
  SerializedPayload_t payload(capacity);
  std::memset(payload.data, 0, capacity);
  if (!support.serialize(const_cast<typename TypeSupport::type*>(&value), &payload)) return {};
  return Bytes(payload.data, payload.data + payload.length);
}

template <class TypeSupport>
Bytes EncodeBody(const typename TypeSupport::type& value) {
  Bytes payload = EncodePayload<TypeSupport>(value);
  return payload.size() < 4 ? Bytes{} : Bytes(payload.begin() + 4, payload.end());
}

template <class TypeSupport>
bool DecodePayload(const Bytes& bytes, typename TypeSupport::type& value) {
  TypeSupport support;
  SerializedPayload_t payload = PayloadOf(bytes);
  return support.deserialize(&payload, &value);
}

// Body of any message class written by its own serialize() behind `lead` filler
// bytes, in the given byte order, without an encapsulation header.
template <class T>
Bytes EncodeRaw(const T& value, size_t lead = 0,
                eprosima::fastcdr::Cdr::Endianness order = eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS) {
  std::vector<char> storage(lead + T::getCdrSerializedSize(value, lead) + 64, 0);
  eprosima::fastcdr::FastBuffer buffer(storage.data(), storage.size());
  eprosima::fastcdr::Cdr cdr(buffer, order, eprosima::fastcdr::Cdr::DDS_CDR);
  for (size_t i = 0; i < lead; ++i) cdr << static_cast<uint8_t>(0xEE);
  value.serialize(cdr);
  return Bytes(storage.begin(), storage.begin() + cdr.getSerializedDataLength());
}

// A payload with the big-endian header and a big-endian body.
template <class T>
Bytes EncodeBigEndianPayload(const T& value) {
  std::vector<char> storage(T::getCdrSerializedSize(value, 0) + 64, 0);
  eprosima::fastcdr::FastBuffer buffer(storage.data(), storage.size());
  eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::BIG_ENDIANNESS, eprosima::fastcdr::Cdr::DDS_CDR);
  cdr.serialize_encapsulation();
  value.serialize(cdr);
  return Bytes(storage.begin(), storage.begin() + cdr.getSerializedDataLength());
}

}  // namespace msgs_test
