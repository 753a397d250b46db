// Fuzz target: peer payloads as the per-cycle record of a WAN pair. A payload
// that decodes must encode back to the very same bytes (the layout has one
// form only), and the acceptance rule must judge it without failing.
#include <cstdint>
#include <cstdlib>

#include "teleop_service/record_codec.h"
#include "teleop_wan/cart_teleop_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  tavrel::qov_client::CartTeleopData record;
  if (!tavrel::teleop_service::DecodeRecord(payload, record)) return 0;
  (void)tavrel::qov_client::PeerRecordUsable(record);
  zenoh::Bytes again;
  tavrel::teleop_service::EncodeRecordInto(record, again);
  if (again.vector() != payload.vector()) std::abort();
  return 0;
}
