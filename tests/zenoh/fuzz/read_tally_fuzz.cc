// What a tcp/ or tls/ connection's peer sends before its link, as the
// listener's tally follows its TLS records and plaintext handshake
// messages: on arbitrary bytes, nothing is read past what is given, and
// however reads cut the bytes, the tally finds the same records and ends
// the connection for the same reason (reads themselves aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zenoh/link/link.h"

namespace {

using zenoh::detail::ReadBudget;
using zenoh::detail::ReadTally;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > ReadBudget::kBytes) return 0;
  // The first byte seeds how the rest is cut into reads.
  uint32_t seed = data[0];
  data += 1;
  size -= 1;
  ReadTally whole(true);
  const bool whole_within = whole.count(data, size);
  ReadTally cut(true);
  bool cut_within = true;
  size_t reads = 0;
  for (size_t at = 0; at < size && reads < ReadBudget::kReads; ++reads) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = reads + 1 == ReadBudget::kReads ? size - at : std::min<size_t>(size - at, 1 + (seed >> 16) % 64);
    const bool ok = cut.count(data + at, n);
    if (!cut_within && ok) std::abort();  // counted on past a bound
    cut_within = cut_within && ok;
    at += n;
  }
  if (whole_within != cut_within || whole.why() != cut.why()) std::abort();
  if (whole_within && (whole.records() != cut.records() || whole.bytes() != cut.bytes())) std::abort();
  return 0;
}
