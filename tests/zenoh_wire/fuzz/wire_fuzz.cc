// Fuzz target: one batch of peer bytes through the transport and network
// decoders. Whatever decodes must re-encode to bytes that decode to the same
// messages again (encode(decode(encode(decode(x)))) == encode(decode(x))).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zenoh/keyexpr.h"
#include "zenoh/wire/codec.h"

namespace {

using namespace zenoh::wire;

void TouchKey(const WireExpr& k) {
  if (k.suffix.empty()) return;
  (void)zenoh::keyexpr::Validate(k.suffix);
  (void)zenoh::keyexpr::Intersects(k.suffix, "tavrel_qov/*/leader_tx");
  (void)zenoh::keyexpr::Includes("tavrel_qov/**", k.suffix);
}

void TouchKeys(const NetworkMessage& m) {
  if (const auto* p = std::get_if<Push>(&m)) TouchKey(p->key);
  if (const auto* r = std::get_if<Request>(&m)) TouchKey(r->key);
  if (const auto* r = std::get_if<Response>(&m)) TouchKey(r->key);
  if (const auto* d = std::get_if<Declare>(&m)) {
    if (const auto* s = std::get_if<DeclareSubscriber>(&d->body)) TouchKey(s->key);
    if (const auto* q = std::get_if<DeclareQueryable>(&d->body)) TouchKey(q->key);
  }
}

// Decodes a whole batch and re-encodes it; false when it does not decode.
bool RoundTrip(const uint8_t* data, size_t size, std::vector<uint8_t>& encoded, bool touch) {
  Reader r(data, size);
  std::vector<TransportMessage> msgs;
  while (!r.empty()) {
    msgs.emplace_back();
    if (!Decode(r, msgs.back())) return false;
  }
  encoded.clear();
  Writer w(encoded);
  for (const TransportMessage& m : msgs) {
    Encode(w, m);
    if (touch) {
      if (const auto* f = std::get_if<Frame>(&m)) {
        for (const NetworkMessage& n : f->messages) TouchKeys(n);
      }
      if (const auto* f = std::get_if<Fragment>(&m); f != nullptr && !f->more) {
        Reader fr(f->payload);
        NetworkMessage n;
        if (Decode(fr, n)) TouchKeys(n);
      }
    }
  }
  if (!w.ok()) std::abort();  // a decoded message must always be encodable
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> first, second;
  if (RoundTrip(data, size, first, true)) {
    if (!RoundTrip(first.data(), first.size(), second, false)) std::abort();
    if (first != second) std::abort();
  }
  // The same bytes as a stream of length-prefixed batches.
  BatchReader reader;
  reader.Append(data, size);
  Slice batch;
  while (reader.Next(batch)) {
    std::vector<uint8_t> scratch;
    RoundTrip(batch.data, batch.size, scratch, false);
  }
  return 0;
}
