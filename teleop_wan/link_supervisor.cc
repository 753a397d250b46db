/*
 * Implements the per-cycle link judgement and the check of a single peer record's stamp.
 * RecordArrived stores the stamp and arrival time of the last usable record. Judge turns that
 * stamp and the current clocks into a sample, a windowed mean and a condition. LatencySample
 * serves both judgements, so a record's age and the link latency use the same saturated
 * difference.
 */
#include "teleop_wan/link_supervisor.h"

#include <algorithm>
#include <chrono>

namespace tavrel {
namespace qov_client {

WanClocks WanClocks::System() {
  WanClocks clocks;
  clocks.wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  clocks.monotonic_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return clocks;
}

int64_t LinkSupervisor::LatencySample(int64_t wall_ms, int64_t peer_ms) {
  int64_t sample = 0;
  if (__builtin_sub_overflow(wall_ms, peer_ms, &sample)) {
    // On overflow the true difference lies outside int64_t, so only its sign is kept, and it
    // decides which limit is returned.
    return wall_ms > peer_ms ? kSampleLimitMs : -kSampleLimitMs;
  }
  return std::clamp(sample, -kSampleLimitMs, kSampleLimitMs);
}

PeerRecordTiming JudgePeerRecordTiming(int64_t stamp_ms, int64_t wall_ms, double limit_ms,
                                       const std::optional<int64_t>& last_used_ms) noexcept {
  // The age is positive when the stamp lies behind the own clock. Example: with limit 200 and
  // stamp 1000, wall 1250 gives age 250 and kTooOld; wall 790 gives -210 and kTooFarAhead.
  const auto age = static_cast<double>(LinkSupervisor::LatencySample(wall_ms, stamp_ms));
  if (age > limit_ms) return PeerRecordTiming::kTooOld;
  if (age < -limit_ms) return PeerRecordTiming::kTooFarAhead;
  if (last_used_ms && stamp_ms < *last_used_ms) return PeerRecordTiming::kOutOfOrder;
  return PeerRecordTiming::kUsable;
}

void LinkSupervisor::RecordArrived(int64_t peer_timestamp_ms, int64_t monotonic_ns) {
  heard_ = true;
  last_arrival_ns_ = monotonic_ns;
  peer_timestamp_ms_ = peer_timestamp_ms;
}

LinkVerdict LinkSupervisor::Judge(int64_t wall_ms, int64_t monotonic_ns, double limit_ms, bool rejected_record) {
  LinkVerdict verdict;
  if (!heard_) {
    average_.Reset();
    return verdict;  // disconnected, nothing measured
  }
  if (rejected_record) {
    // No sample joins, so the reported mean is that of the samples already held.
    verdict.latency_ms = average_.Mean();
  } else {
    average_.Push(LatencySample(wall_ms, peer_timestamp_ms_));
    verdict.latency_ms = average_.Mean();
  }
  const double g = verdict.latency_ms;
  // Silence outranks the other conditions. Example: a last arrival at 1.0e9 ns and a current time
  // of 1.6e9 ns differ by 0.6e9, above the 0.5e9 limit, so the result is kDisconnected whatever
  // the mean is.
  if (rejected_record || monotonic_ns - last_arrival_ns_ > kSilenceLimitNs) {
    verdict.condition = LinkCondition::kDisconnected;
  } else if (g < 0.0) {
    verdict.condition = LinkCondition::kClockMismatch;
  } else if (g > limit_ms) {
    verdict.condition = LinkCondition::kHighLatency;
  } else {
    verdict.condition = LinkCondition::kOk;
  }
  if (verdict.condition != LinkCondition::kOk) average_.Reset();
  return verdict;
}

}  // namespace qov_client
}  // namespace tavrel
