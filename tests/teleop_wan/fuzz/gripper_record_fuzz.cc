// Fuzz target: peer payloads through the decoders of the four gripper
// records. What decodes must be rewritten with the same values.
#include <cstdint>

#include "../../teleop_service/fuzz/record_roundtrip.h"
#include "teleop_wan/gripper_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  using namespace tavrel::qov_client;
  record_fuzz::CheckRoundTrip<GripperRemoteControlCmd>(payload);
  record_fuzz::CheckRoundTrip<GripperRemoteControlStates>(payload);
  record_fuzz::CheckRoundTrip<GripperRpcRequest>(payload);
  record_fuzz::CheckRoundTrip<GripperRpcReply>(payload);
  return 0;
}
