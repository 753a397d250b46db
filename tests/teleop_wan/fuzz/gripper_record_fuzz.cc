// Fuzz target: peer payloads through the decoders of the four gripper
// records. A payload that decodes must encode back to the same bytes: every
// record has one encoding.
#include <cstdlib>

#include "teleop_service/record_codec.h"
#include "teleop_wan/gripper_records.h"

namespace {

template <class T>
void Check(const zenoh::Bytes& payload) {
  T record;
  if (!tavrel::teleop_service::DecodeRecord(payload, record)) {
    return;
  }
  if (tavrel::teleop_service::EncodeRecord(record).vector() != payload.vector()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenoh::Bytes payload(data, size);
  using namespace tavrel::qov_client;
  Check<GripperRemoteControlCmd>(payload);
  Check<GripperRemoteControlStates>(payload);
  Check<GripperRpcRequest>(payload);
  Check<GripperRpcReply>(payload);
  return 0;
}
