// Shared pieces of the message classes' CDR code: the size walk, sequences and the
// bounded string. Internal to msgs/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>
#include <fastrtps/utils/fixed_size_string.hpp>

namespace tavrel::msgs {

// Offsets of the size walk: each function takes the offset where an item starts
// (counted from the first body byte) and returns the offset just behind it.
namespace cdr_size {

constexpr size_t Padding(size_t offset, size_t alignment) {
  return (alignment - offset % alignment) & (alignment - 1);
}

constexpr size_t AfterPrimitive(size_t offset, size_t width) {
  return offset + Padding(offset, width) + width;
}

constexpr size_t AfterArray(size_t offset, size_t width, size_t count) {
  return offset + Padding(offset, width) + width * count;
}

// `chars` excludes the terminating NUL.
constexpr size_t AfterString(size_t offset, size_t chars) {
  return offset + Padding(offset, 4) + 4 + chars + 1;
}

constexpr size_t AfterSequenceCount(size_t offset) { return offset + Padding(offset, 4) + 4; }

constexpr size_t AfterPrimitiveSequence(size_t offset, size_t width, size_t count) {
  offset = AfterSequenceCount(offset);
  return count == 0 ? offset : offset + Padding(offset, width) + width * count;
}

}  // namespace cdr_size

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Fewest wire bytes an element of a sequence can take. Nested messages pass their
// own figure to ReadSequence.
template <class T>
constexpr size_t MinElementBytes() {
  if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else {
    static_assert(std::is_same_v<T, std::string> || IsVector<T>::value,
                  "pass the minimum element size of a nested message explicitly");
    return 4;  // a length or count word
  }
}

[[noreturn]] inline void ThrowNotEnoughMemory() {
  throw eprosima::fastcdr::exception::NotEnoughMemoryException(
      eprosima::fastcdr::exception::NotEnoughMemoryException::NOT_ENOUGH_MEMORY_MESSAGE_DEFAULT);
}

// True when at least `bytes` are left to read. Probes by jumping and stepping back,
// the stream keeps no public count of what is left.
inline bool HasBytesLeft(eprosima::fastcdr::Cdr& cdr, size_t bytes) {
  eprosima::fastcdr::Cdr::state before(cdr);
  const bool ok = cdr.jump(bytes);
  cdr.setState(before);
  return ok;
}

template <class T>
void WriteSequence(eprosima::fastcdr::Cdr& cdr, const std::vector<T>& sequence);
template <class T>
void ReadSequence(eprosima::fastcdr::Cdr& cdr, std::vector<T>& sequence,
                  size_t min_element_bytes = MinElementBytes<T>());

template <class T>
void WriteElements(eprosima::fastcdr::Cdr& cdr, const std::vector<T>& sequence) {
  if constexpr (std::is_arithmetic_v<T>) {
    cdr.serializeArray(sequence.data(), sequence.size());
  } else if constexpr (std::is_same_v<T, std::string>) {
    for (const auto& element : sequence) cdr.serialize(element);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& element : sequence) WriteSequence(cdr, element);
  } else {
    for (const auto& element : sequence) element.serialize(cdr);
  }
}

template <class T>
void ReadElements(eprosima::fastcdr::Cdr& cdr, std::vector<T>& sequence) {
  if constexpr (std::is_arithmetic_v<T>) {
    cdr.deserializeArray(sequence.data(), sequence.size());
  } else if constexpr (std::is_same_v<T, std::string>) {
    for (auto& element : sequence) cdr.deserialize(element);
  } else if constexpr (IsVector<T>::value) {
    for (auto& element : sequence) ReadSequence(cdr, element);
  } else {
    for (auto& element : sequence) element.deserialize(cdr);
  }
}

// Count, then the elements. A failure inside the elements puts the stream back to
// where the count began and raises the error again.
template <class T>
void WriteSequence(eprosima::fastcdr::Cdr& cdr, const std::vector<T>& sequence) {
  if (sequence.size() > std::numeric_limits<uint32_t>::max()) {
    throw eprosima::fastcdr::exception::BadParamException("sequence longer than a CDR count can hold");
  }
  eprosima::fastcdr::Cdr::state before(cdr);
  cdr << static_cast<uint32_t>(sequence.size());
  try {
    WriteElements(cdr, sequence);
  } catch (eprosima::fastcdr::exception::Exception& error) {
    cdr.setState(before);
    error.raise();
  }
}

// Reads a count and its elements into `sequence`. A count that the bytes left cannot
// hold (at `min_element_bytes` per element) is refused before any storage is reserved,
// so a forged count cannot make the reader allocate more than the payload justifies;
// `sequence` then keeps its old content.
template <class T>
void ReadSequence(eprosima::fastcdr::Cdr& cdr, std::vector<T>& sequence, size_t min_element_bytes) {
  eprosima::fastcdr::Cdr::state before(cdr);
  uint32_t count = 0;
  cdr >> count;
  if (count == 0) {
    sequence.clear();
    return;
  }
  if (!HasBytesLeft(cdr, static_cast<size_t>(count) * min_element_bytes)) {
    cdr.setState(before);
    ThrowNotEnoughMemory();
  }
  try {
    sequence.resize(count);
    ReadElements(cdr, sequence);
  } catch (eprosima::fastcdr::exception::Exception& error) {
    cdr.setState(before);
    error.raise();
  }
}

// The library copies bool arrays byte for byte; reading them one at a time refuses
// any byte other than 0 and 1, which would otherwise become an invalid bool.
template <size_t N>
void ReadBoolArray(eprosima::fastcdr::Cdr& cdr, std::array<bool, N>& values) {
  for (bool& value : values) cdr >> value;
}

// The bounded string decodes like any string; assigning keeps its first N characters.
template <size_t N>
void ReadFixedString(eprosima::fastcdr::Cdr& cdr, eprosima::fastrtps::fixed_string<N>& value) {
  std::string text;
  cdr >> text;
  value = text;
}

}  // namespace tavrel::msgs
