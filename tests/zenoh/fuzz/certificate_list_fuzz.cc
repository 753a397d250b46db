// A TLS 1.3 Certificate message's body as a peer sends it, looked at
// before TLS decodes it: on arbitrary bytes, nothing is read past what is
// given, and the verdict comes in one pass. The same bytes as a whole
// handshake message (its header first) are refused the same way, and
// changed only when refused; a compressed chain is always refused. As a
// ClientHello, only its authority names' type may change.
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
  // As a ClientHello: at most its authority names' type renamed, 0x002f
  // made 0xff2f, and said so.
  std::vector<uint8_t> hello(body);
  const bool renamed = zenoh::detail::skip_authority_names(hello.data(), hello.size());
  size_t changed = 0;
  for (size_t i = 0; i < size; ++i) {
    if (hello[i] == body[i]) continue;
    ++changed;
    if (body[i] != 0x00 || hello[i] != 0xff || i + 1 >= size || body[i + 1] != 0x2f) std::abort();
  }
  if (changed != (renamed ? 1u : 0u)) std::abort();
  return 0;
}
