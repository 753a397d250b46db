// A TLS 1.3 Certificate message's body as a peer sends it, looked at
// before TLS decodes it: on arbitrary bytes, nothing is read past what is
// given, and the verdict comes in one pass. The same bytes as a whole
// handshake message (its header first) are refused the same way, and
// changed only when refused; a compressed chain is always refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zenoh/link/certificate_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the bytes given, so that a read past them is caught.
  const std::vector<uint8_t> body(data, data + size);
  const std::string why = zenoh::detail::certificate_list_refusal(body.data(), body.size());
  std::vector<uint8_t> message(body);
  const std::string message_why = zenoh::detail::refuse_before_decoding(message.data(), message.size());
  if (message_why.empty() && message != body) std::abort();
  if (size >= 12 && data[0] == 25 && (message_why.empty() || message[9] != 0xff)) std::abort();
  if (size >= 5 && data[0] == 11 && message_why != zenoh::detail::certificate_list_refusal(data + 4, size - 4)) {
    std::abort();
  }
  (void)why;
  return 0;
}
