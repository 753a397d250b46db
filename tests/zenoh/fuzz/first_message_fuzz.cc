// What a new tcp/ or tls/ connection sent before its first whole message,
// as the router looks at it again each time more comes: on arbitrary
// bytes, every prefix gets a verdict that later bytes never undo, and
// "incomplete" says truly how many bytes at least must come before it can
// be whole (the router does not look again before; a refusal those bytes
// hold is found then). Nothing is read past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zenoh/session/first_message.h"

namespace {

using zenoh::detail::First;

void check(bool tls, const uint8_t* data, size_t size) {
  zenoh::detail::LocalNode self;
  self.zid = zenoh::wire::ZenohId::FromBytes(std::array<uint8_t, 16>{1, 2, 3});
  First settled = First::kIncomplete;
  size_t settled_at = 0;
  size_t waiting_for = 0;  // the `need` of the last incomplete verdict
  for (size_t n = 0; n <= size; ++n) {
    // A copy of exactly n bytes, so that a read past them is caught.
    std::vector<uint8_t> bytes(data, data + n);
    size_t need = 0;
    uint8_t close_reason = 0;
    std::string why;
    const First f = tls ? zenoh::detail::tls_first_message(bytes.data(), n, &need, &why)
                        : zenoh::detail::tcp_first_message(bytes.data(), n, self, &need, &close_reason, &why);
    if (settled != First::kIncomplete) {
      if (f != settled) std::abort();  // a verdict undone by later bytes
      continue;
    }
    // Whole with fewer bytes than an earlier verdict said it needs.
    if (n < waiting_for && f == First::kWhole) std::abort();
    if (f == First::kIncomplete) {
      if (need <= n) std::abort();
      // The router looks again once that many came.
      if (n >= waiting_for) waiting_for = need;
      continue;
    }
    if (f == First::kInvalid && why.empty()) std::abort();
    settled = f;
    settled_at = n;
  }
  (void)settled_at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * zenoh::detail::kFirstMessageWindow) return 0;
  check(true, data, size);
  check(false, data, size);
  return 0;
}
