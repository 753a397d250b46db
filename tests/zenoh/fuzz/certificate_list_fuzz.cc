// A TLS 1.3 Certificate message's body as a peer sends it, looked at
// before TLS decodes it: on arbitrary bytes, nothing is read past what is
// given, and the verdict comes in one pass.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zenoh/link/certificate_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the bytes given, so that a read past them is caught.
  const std::vector<uint8_t> body(data, data + size);
  (void)zenoh::detail::certificate_list_refusal(body.data(), body.size());
  return 0;
}
