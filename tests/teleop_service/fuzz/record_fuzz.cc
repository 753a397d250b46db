// Fuzz target: peer payloads through the record decoder, for record shapes
// like those the WAN pairs exchange. A payload that decodes must encode to
// a form that decodes to the same bytes again.
#include <array>
#include <cstdlib>
#include <string>
#include <tuple>

#include "teleop_service/record_codec.h"
#include "../test_records.h"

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

template <class T>
void Check(const zenoh::Bytes& payload) {
  T record;
  if (!tavrel::teleop_service::DecodeRecord(payload, record)) {
    return;
  }
  const zenoh::Bytes first = tavrel::teleop_service::EncodeRecord(record);
  T again;
  if (!tavrel::teleop_service::DecodeRecord(first, again)) std::abort();
  if (tavrel::teleop_service::EncodeRecord(again).vector() != first.vector()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  Check<wan_test::CycleRecord>(payload);
  Check<Command>(payload);
  Check<Reply>(payload);
  return 0;
}
