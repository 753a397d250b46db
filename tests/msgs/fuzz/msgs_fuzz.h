// One libFuzzer body for every topic type: arbitrary bytes go through the type
// support's deserialize; whatever it accepts must encode again within the size the
// size provider announces and reach a fixed point after one more decode.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fastdds/rtps/common/SerializedPayload.h>

namespace msgs_fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

template <class TypeSupport>
int DecodeEncodeDecode(const uint8_t* data, size_t size) {
  using eprosima::fastrtps::rtps::SerializedPayload_t;
  static TypeSupport support;

  // Exact-size buffer, so any read past the payload trips the address sanitizer.
  SerializedPayload_t input;
  input.data = static_cast<eprosima::fastrtps::rtps::octet*>(std::malloc(size == 0 ? 1 : size));
  input.max_size = static_cast<uint32_t>(size);
  input.length = static_cast<uint32_t>(size);
  if (size != 0) std::memcpy(input.data, data, size);

  typename TypeSupport::type value;
  if (!support.deserialize(&input, &value)) return 0;

  // Strings with embedded NULs are counted in full but written up to the NUL, so the
  // announced size is an upper bound.
  const uint32_t announced = support.getSerializedSizeProvider(&value)();
  SerializedPayload_t first(announced);
  std::memset(first.data, 0, announced);
  Check(support.serialize(&value, &first));
  Check(first.length <= announced);

  typename TypeSupport::type again;
  Check(support.deserialize(&first, &again));
  SerializedPayload_t second(announced);
  std::memset(second.data, 0, announced);
  Check(support.serialize(&again, &second));
  Check(second.length == first.length);
  Check(std::memcmp(first.data, second.data, first.length) == 0);
  return 0;
}

}  // namespace msgs_fuzz

#define TAVREL_MSGS_FUZZ_TARGET(TypeSupport)                                   \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {    \
    return msgs_fuzz::DecodeEncodeDecode<TypeSupport>(data, size);             \
  }
