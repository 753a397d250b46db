// What a tcp/ or tls/ connection's peer sends before its link, as the
// listener's tally follows its records (TLS records and the plaintext
// handshake messages in them, or zenoh's batches) through the handshake
// and, on tls/, the exchange after it: on arbitrary bytes, nothing is read
// past what is given, and however reads cut the bytes, the tally finds the
// same records, waits for the same rest of the record coming, and ends the
// connection for the same reason (reads themselves aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zenoh/link/link.h"

namespace {

using zenoh::detail::ExchangeBudget;
using zenoh::detail::ReadBudget;
using zenoh::detail::ReadTally;

// Counts b[0, n) in reads of a length the seed picks, at most `most`
// reads (the last takes what is left); false once past a bound, which no
// later read may undo.
bool count_cut(ReadTally& tally, const uint8_t* b, size_t n, uint32_t& seed, size_t most) {
  bool within = true;
  size_t reads = 0;
  for (size_t at = 0; at < n && reads < most; ++reads) {
    seed = seed * 1103515245u + 12345u;
    const size_t take = reads + 1 == most ? n - at : std::min<size_t>(n - at, 1 + (seed >> 16) % 64);
    const bool ok = tally.count(b + at, take);
    if (!within && ok) std::abort();  // counted on past a bound
    within = within && ok;
    at += take;
  }
  return within;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > ReadBudget::kBytes) return 0;
  // The first byte seeds how the rest is cut into reads; the second says
  // tls/ or tcp/ (its low bit) and where, on tls/, the TLS handshake ends
  // (its other bits: none, or a share of the bytes).
  uint32_t seed = data[0];
  const bool tls = (data[1] & 1) != 0;
  const size_t split = tls && data[1] > 1 ? (size - 2) * (data[1] >> 1) / 128 : size - 2;
  data += 2;
  size -= 2;
  ReadTally whole(tls);
  bool whole_within = split == 0 || whole.count(data, split);
  if (split < size) whole_within = whole.begin_exchange(data + split, size - split) && whole_within;
  ReadTally cut(tls);
  bool cut_within = count_cut(cut, data, split, seed, ReadBudget::kReads);
  if (split < size) {
    // The exchange's first read is what came with the handshake's last
    // records; the seed cuts the rest.
    seed = seed * 1103515245u + 12345u;
    const size_t first = std::min<size_t>(size - split, 1 + (seed >> 16) % 64);
    cut_within = cut.begin_exchange(data + split, first) && cut_within;
    cut_within = count_cut(cut, data + split + first, size - split - first, seed, ExchangeBudget::kReads - 1) &&
                 cut_within;
  }
  if (whole_within != cut_within || whole.why() != cut.why()) std::abort();
  if (whole_within && (whole.records() != cut.records() || whole.bytes() != cut.bytes() ||
                       whole.record_rest() != cut.record_rest())) {
    std::abort();
  }
  return 0;
}
