// Fuzz target: peer payloads as the per-cycle record of a WAN pair. What
// decodes must be rewritten with the same values, and the acceptance rule
// must judge it without failing.
#include <cstdint>

#include "../../teleop_service/fuzz/record_roundtrip.h"
#include "teleop_wan/cart_teleop_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  tavrel::qov_client::CartTeleopData record;
  if (tavrel::teleop_service::DecodeRecord(payload, record)) {
    (void)tavrel::qov_client::PeerRecordUsable(record);
  }
  record_fuzz::CheckRoundTrip<tavrel::qov_client::CartTeleopData>(payload);
  return 0;
}
