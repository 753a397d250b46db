// Fuzz target: peer payloads through the record decoder, for record shapes
// like those the WAN pairs exchange. What decodes must be rewritten with the
// same values.
#include <cstdint>
#include <string>
#include <tuple>

#include "../test_records.h"
#include "record_roundtrip.h"

namespace {

struct Command {
  int32_t type = 0;
  double width = 0.0;
  double speed = 0.0;
  double force = 0.0;
  int64_t stamp = 0;
  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.type, r.width, r.speed, r.force, r.stamp);
  }
};

struct Reply {
  bool ok = false;
  std::string message;
  int64_t stamp = 0;
  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.ok, r.message, r.stamp);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  record_fuzz::CheckRoundTrip<wan_test::CycleRecord>(payload);
  record_fuzz::CheckRoundTrip<Command>(payload);
  record_fuzz::CheckRoundTrip<Reply>(payload);
  return 0;
}
