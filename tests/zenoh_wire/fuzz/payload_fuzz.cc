// Fuzz target: peer payloads through the "zenoh/serialized" reader (the
// records of this system and generic containers), and the same bytes as a
// key expression text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "zenoh/include/zenoh/ext/serializer.hxx"
#include "zenoh/keyexpr.h"

namespace {

template <class T>
void TryRecord(const zenoh::Bytes& payload) {
  zenoh::ZResult err = zenoh::Z_OK;
  const T value = zenoh::ext::deserialize<T>(payload, &err);
  if (err != zenoh::Z_OK) return;
  // Non-minimal lengths are accepted on read, so compare after one rewrite:
  // writing what was read, reading it back and writing again is stable.
  const zenoh::Bytes first = zenoh::ext::serialize(value);
  const zenoh::Bytes second = zenoh::ext::serialize(zenoh::ext::deserialize<T>(first));
  if (first.vector() != second.vector()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  // Teleoperation record, gripper command / states / request / reply.
  TryRecord<std::tuple<std::array<double, 6>, bool, int64_t, uint32_t, uint8_t, std::string>>(payload);
  TryRecord<std::tuple<int32_t, double, double, double, double, int64_t>>(payload);
  TryRecord<std::tuple<double, double, bool, double, double, double, double, double, double, int64_t>>(payload);
  TryRecord<std::tuple<int32_t, std::string, int64_t>>(payload);
  TryRecord<std::tuple<bool, std::string, int64_t>>(payload);
  {
    zenoh::ZResult err = zenoh::Z_OK;
    zenoh::ext::deserialize<std::map<std::string, std::vector<int16_t>>>(payload, &err);
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string canon = text;
  if (zenoh::keyexpr::Canonize(canon) == nullptr) {
    if (!zenoh::keyexpr::IsCanon(canon)) std::abort();
    std::string again = canon;
    if (zenoh::keyexpr::Canonize(again) != nullptr || again != canon) std::abort();  // idempotent
    if (!zenoh::keyexpr::Intersects(canon, canon)) std::abort();
    if (!zenoh::keyexpr::Includes(canon, canon)) std::abort();
    if (!zenoh::keyexpr::Includes("**", canon) && canon.find('@') == std::string::npos) std::abort();
  }
  return 0;
}
