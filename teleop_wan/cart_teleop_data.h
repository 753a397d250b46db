// The record each side of a WAN pair sends the other every control cycle,
// and the rules both sides apply to it. The byte layout is fixed (the peer
// may run another implementation): the fields below in this order, encoded
// as record_codec.h writes them; with the version "v1.6.3" a record is 70
// bytes long.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

namespace tavrel {
namespace qov_client {

struct CartTeleopData {
  // The sender's feedback wrench in its robot's world frame: force x, y, z
  // (N), then moment x, y, z (N*m). Zero unless the sender is started and engaged.
  std::array<double, 6> wrench{};
  bool engaged = false;     // the leader's engage state; the follower sends false
  int64_t timestamp_ms = 0;  // sender's wall clock, ms since the Unix epoch
  uint32_t issue_bits = 0;  // sender's kinematic issues, bit = 1 << code, within kPeerIssueMask
  uint8_t joint_mask = 0;   // sender's joints at a limit, bit j-1 = joint j
  std::string version;      // sender's library version text

  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.wrench, r.engaged, r.timestamp_ms, r.issue_bits, r.joint_mask, r.version);
  }
};

// Issue bits a record may carry: JOINT_LIMIT, SINGULARITY, HIGH_JOINT_VELOCITY.
constexpr uint32_t kPeerIssueMask = 0x0E;

// Whether a received record may drive anything: every wrench value finite.
bool PeerRecordUsable(const CartTeleopData& record) noexcept;

// The largest wrench a peer record may carry. Beyond it the record holds
// nothing a robot measured (a corrupted or forged record) and is dropped
// like a non-finite one.
struct PeerWrenchBound {
  double force = 0.0;   // N, on the length of the force part
  double moment = 0.0;  // N*m, on the length of the moment part
};

// Whether the force and the moment of a finite record stay within `bound`
// (a value on the bound passes).
bool PeerWrenchPlausible(const CartTeleopData& record, const PeerWrenchBound& bound) noexcept;

}  // namespace qov_client
}  // namespace tavrel
