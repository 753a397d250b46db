// Judges the link to the peer site once per control cycle. The latency is
// the peer's wall-clock stamp against this side's wall clock, averaged over
// the last 500 cycles (so both sites need synchronised clocks); whether the
// peer is there at all is judged on this side's monotonic clock alone: no
// record yet, or none for longer than 500 ms, is a lost link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "teleop_wan/moving_average.h"

namespace tavrel {
namespace qov_client {

// The clocks of a WAN control step; tests give their own.
struct WanClocks {
  std::function<int64_t()> wall_ms;       // wall clock, whole ms since the Unix epoch
  std::function<int64_t()> monotonic_ns;  // monotonic clock, ns
  static WanClocks System();
};

enum class LinkCondition : std::uint8_t {
  kOk,
  kDisconnected,   // no usable peer record yet, or none for longer than the silence limit
  kClockMismatch,  // mean latency below zero: the peer's clock runs ahead
  kHighLatency,    // mean latency above the limit
};

struct LinkVerdict {
  LinkCondition condition = LinkCondition::kDisconnected;
  double latency_ms = 0.0;  // the mean of the cycle; 0 while the peer was never heard
};

// Whether a peer record's content may be used, judged on its own stamp.
enum class PeerRecordTiming : std::uint8_t {
  kUsable,
  kTooOld,       // its age (own wall clock minus its stamp) is beyond the limit
  kTooFarAhead,  // stamped further ahead of the own wall clock than the limit
  kOutOfOrder,   // stamped earlier than the last record used (a replay or an overtaken record)
};

// The age is judged first, then the order against `last_used_ms`, the stamp
// of the last record used (none before the first). A record of the same
// millisecond as the last one is not earlier, and an age equal to the limit
// is within it. A small negative age (the peer's clock slightly ahead) is
// left to the link's clock-mismatch judgement.
PeerRecordTiming JudgePeerRecordTiming(int64_t stamp_ms, int64_t wall_ms, double limit_ms,
                                       const std::optional<int64_t>& last_used_ms) noexcept;

// Task thread only, except the average (see average()).
class LinkSupervisor {
 public:
  static constexpr std::size_t kWindow = 500;
  static constexpr int64_t kSilenceLimitNs = 500000000;
  // Samples are kept within +-this so that the window's sum cannot overflow.
  static constexpr int64_t kSampleLimitMs = INT64_MAX / static_cast<int64_t>(2 * kWindow);
  using Average = qov::MovingAverage<int64_t, kWindow>;

  // A usable peer record was taken this cycle.
  void RecordArrived(int64_t peer_timestamp_ms, int64_t monotonic_ns);

  // The cycle's judgement. With a peer heard, one latency sample (own wall
  // clock minus the peer's last stamp) joins the average first. On any
  // condition other than kOk the average starts again empty. A record that
  // could not be used (`rejected_record`) adds no sample and counts as a
  // lost link for this cycle.
  LinkVerdict Judge(int64_t wall_ms, int64_t monotonic_ns, double limit_ms, bool rejected_record = false);

  // Shared with status queries on other threads (it has its own mutex).
  Average& average() { return average_; }
  const Average& average() const { return average_; }

  bool heard() const { return heard_; }
  int64_t peer_timestamp_ms() const { return peer_timestamp_ms_; }

  // wall_ms - peer_ms, saturated into +-kSampleLimitMs.
  static int64_t LatencySample(int64_t wall_ms, int64_t peer_ms);

 private:
  bool heard_ = false;
  int64_t last_arrival_ns_ = 0;
  int64_t peer_timestamp_ms_ = 0;
  Average average_;
};

}  // namespace qov_client
}  // namespace tavrel
