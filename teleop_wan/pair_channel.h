// The two directions of one WAN pair on the shared zenoh session: this side
// publishes its record on one key and keeps the newest record of the other
// side from the other key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tavrel/qov/data.h>

#include "teleop_wan/cart_teleop_data.h"

namespace zenoh {
class Session;
}  // namespace zenoh

namespace tavrel {
namespace teleop_service {
template <class T>
class RealtimePublisher;
template <class T>
class RealtimeSubscriber;
}  // namespace teleop_service

namespace qov_client {

struct PairChannelKeys {
  std::string publish;    // base + "/leader_tx" on the leader, "/follower_tx" on the follower
  std::string subscribe;  // the other one
};

// Keys of the pair on this side. The base is built from both serial numbers
// in the one form both sites use (teleop_service::PairKeyBase), so the sites
// meet whichever separator their operators typed. Throws
// std::invalid_argument for a malformed serial number or a role that is
// neither WAN_TELEOP_LEADER nor WAN_TELEOP_FOLLOWER.
PairChannelKeys MakePairChannelKeys(const std::string& leader_sn, const std::string& follower_sn, qov::Role role);

// What the control step needs of the peer link; tests give their own.
class PeerChannel {
 public:
  virtual ~PeerChannel() = default;
  // Sends one record at once or drops it; never waits. Throws when the
  // record cannot be encoded or the session refuses it.
  virtual void Publish(const CartTeleopData& record) = 0;
  // True and the newest record in `out` when one arrived since the last
  // call that returned true; otherwise false and `out` untouched.
  virtual bool TakeLatest(CartTeleopData& out) = 0;
  // Records of the other side that arrived so far, taken or not.
  virtual uint64_t records_received() const = 0;
};

// The pair's real-time publisher and subscriber (dropped rather than
// queued, express, highest priority, newest record only).
class ZenohPairChannel final : public PeerChannel {
 public:
  // Declares both endpoints; throws zenoh::ZException when the session
  // refuses them.
  ZenohPairChannel(const std::shared_ptr<zenoh::Session>& session, const PairChannelKeys& keys);
  ~ZenohPairChannel() override;
  ZenohPairChannel(const ZenohPairChannel&) = delete;
  ZenohPairChannel& operator=(const ZenohPairChannel&) = delete;

  void Publish(const CartTeleopData& record) override;
  bool TakeLatest(CartTeleopData& out) override;
  uint64_t records_received() const override;

  const PairChannelKeys& keys() const { return keys_; }

 private:
  const PairChannelKeys keys_;
  // Publisher used by the control step only; subscriber written by zenoh
  // threads, read by the step, under its own mutex.
  std::shared_ptr<teleop_service::RealtimePublisher<CartTeleopData>> publisher_;
  std::shared_ptr<teleop_service::RealtimeSubscriber<CartTeleopData>> subscriber_;
};

}  // namespace qov_client
}  // namespace tavrel
