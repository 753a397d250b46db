// The property the record fuzz targets check on a payload the decoder takes.
// The decoder is liberal: a length may come in a longer LEB128 form than
// needed, as other zenoh peers may write it. The writer has one form only. So
// the payload itself is not expected back; what is expected is that the
// rewrite is never longer than the payload and carries the same values, which
// shows as: it decodes, and its own rewrite is the very same bytes (the
// encoding of values is one-to-one, NaN payloads included, where comparing
// doubles would not be).
#pragma once

#include <cstdlib>

#include "teleop_service/record_codec.h"

namespace record_fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void CheckRoundTrip(const zenoh::Bytes& payload) {
  using tavrel::teleop_service::DecodeRecord;
  using tavrel::teleop_service::EncodeRecord;
  T record{};
  if (!DecodeRecord(payload, record)) {
    return;
  }
  const zenoh::Bytes first = EncodeRecord(record);
  Check(first.size() <= payload.size());
  // The in-place writer the control cycle uses must write the same bytes.
  zenoh::Bytes reused(std::vector<uint8_t>(payload.size() + 3, 0xAB));
  tavrel::teleop_service::EncodeRecordInto(record, reused);
  Check(reused.vector() == first.vector());
  T again{};
  Check(DecodeRecord(first, again));
  Check(EncodeRecord(again).vector() == first.vector());
}

}  // namespace record_fuzz
