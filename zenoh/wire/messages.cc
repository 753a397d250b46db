/*
 * Out-of-line helpers for the message value types: byte-wise equality for Slice and ZenohId, and
 * building and validating a ZenohId.
 */
#include "zenoh/wire/messages.h"

#include <algorithm>
#include <cstring>

namespace zenoh::wire {

bool operator==(const Slice& a, const Slice& b) {
  // Empty slices are equal whatever their pointers, and memcmp is not reached with a null pointer.
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

ZenohId ZenohId::FromBytes(const std::array<uint8_t, 16>& le_bytes) {
  ZenohId id;
  id.bytes = le_bytes;
  size_t n = 16;
  while (n > 0 && le_bytes[n - 1] == 0) --n;
  id.size = static_cast<uint8_t>(n);
  return id;
}

bool ZenohId::valid() const {
  if (size < 1 || size > 16) return false;
  return std::any_of(bytes.begin(), bytes.begin() + size, [](uint8_t b) { return b != 0; });
}

bool operator==(const ZenohId& a, const ZenohId& b) {
  // The min keeps an out-of-range size from reading past the 16-byte array.
  return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + std::min<size_t>(a.size, 16),
                                        b.bytes.begin());
}

}  // namespace zenoh::wire
