/*
 * Checks peer records and sets up the zenoh endpoints of one pair. PeerRecordUsable and
 * PeerWrenchPlausible look only at the record's six wrench values. The plausibility check compares
 * the Euclidean norm of values 0 to 2 and of values 3 to 5 against the bound. MakePairChannelKeys
 * derives this side's two keys from the pair's serials and the role. ZenohPairChannel forwards to
 * a real-time publisher and subscriber declared on those keys.
 */
#include "teleop_wan/pair_channel.h"

#include <cmath>
#include <stdexcept>

#include "teleop_service/pair_keys.h"
#include "teleop_service/pubsub.h"

namespace tavrel {
namespace qov_client {

bool PeerRecordUsable(const CartTeleopData& record) noexcept {
  for (double v : record.wrench) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool PeerWrenchPlausible(const CartTeleopData& record, const PeerWrenchBound& bound) noexcept {
  const auto& w = record.wrench;
  const double force = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  const double moment = std::sqrt(w[3] * w[3] + w[4] * w[4] + w[5] * w[5]);
  // Both bounds are inclusive. Example: force components 3, 4, 0 give a norm of 5, which passes a
  // force bound of exactly 5.
  return force <= bound.force && moment <= bound.moment;
}

PairChannelKeys MakePairChannelKeys(const std::string& leader_sn, const std::string& follower_sn, qov::Role role) {
  if (role != qov::WAN_TELEOP_LEADER && role != qov::WAN_TELEOP_FOLLOWER) {
    throw std::invalid_argument("[tavrel::qov::TransparentCartesianTeleopWAN] Invalid role provided.");
  }
  const std::string base = teleop_service::PairKeyBase(leader_sn, follower_sn);
  const std::string leader_tx = base + "/leader_tx";
  const std::string follower_tx = base + "/follower_tx";
  if (role == qov::WAN_TELEOP_LEADER) return {leader_tx, follower_tx};
  // The follower's keys are the leader's swapped, so each side subscribes to what the other
  // publishes.
  return {follower_tx, leader_tx};
}

ZenohPairChannel::ZenohPairChannel(const std::shared_ptr<zenoh::Session>& session, const PairChannelKeys& keys)
    : keys_(keys),
      publisher_(std::make_shared<teleop_service::RealtimePublisher<CartTeleopData>>(session, keys_.publish)),
      subscriber_(std::make_shared<teleop_service::RealtimeSubscriber<CartTeleopData>>(session, keys_.subscribe)) {}

ZenohPairChannel::~ZenohPairChannel() = default;

void ZenohPairChannel::Publish(const CartTeleopData& record) { publisher_->Publish(record); }

bool ZenohPairChannel::TakeLatest(CartTeleopData& out) { return subscriber_->TakeLatest(out); }

uint64_t ZenohPairChannel::records_received() const { return subscriber_->received.load(std::memory_order_relaxed); }

}  // namespace qov_client
}  // namespace tavrel
