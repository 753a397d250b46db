// A peer channel the test drives: it keeps what the step sent and hands the
// step the record the test delivered, as the zenoh channel would.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "teleop_wan/pair_channel.h"

namespace tavrel::qov_client::testing {

class FakePeerChannel : public PeerChannel {
 public:
  void Publish(const CartTeleopData& record) override {
    if (fail_publish) throw std::runtime_error("Failed to perform put operation");
    last_sent = record;
    ++sent;
  }
  bool TakeLatest(CartTeleopData& out) override {
    if (!pending) return false;
    out = *pending;
    pending.reset();
    return true;
  }
  uint64_t records_received() const override { return delivered; }
  // The next record the step will take (a newer one replaces an untaken one).
  void Deliver(const CartTeleopData& record) {
    pending = record;
    ++delivered;
  }

  bool fail_publish = false;
  CartTeleopData last_sent;
  uint64_t sent = 0;
  uint64_t delivered = 0;
  std::optional<CartTeleopData> pending;
};

}  // namespace tavrel::qov_client::testing
