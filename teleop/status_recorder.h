// Issue record of one transparent control client (LAN or WAN pair).
//
// One writer, the pair's 1 ms control task, reports conditions with the
// constant-time, lock-free, allocation-free operations below; any number of
// reader threads turn the record into a TeleopStatus with Build. Every field
// is a relaxed atomic, so readers never race the writer; a reader may combine
// values of two consecutive cycles, which the status tolerates. Reset, which
// the client calls from Init on the application thread while the task may
// still report, is a sequence of atomic stores: a report caught in the middle
// of it may survive it, but nothing tears.
#pragma once

#include <tavrel/qov/data.h>

#include <atomic>
#include <cstdint>

#include "teleop/client_types.h"

namespace tavrel {
namespace qov_client {

class TeleopStatusRecorder {
 public:
  static constexpr int kJoints = 7;  // joints with per-joint bits and values (A1..A7)
  static constexpr int kSlots = 2;   // slot 0: leader (and NONE, NETWORK); slot 1: follower

  TeleopStatusRecorder() noexcept { Reset(); }
  TeleopStatusRecorder(const TeleopStatusRecorder&) = delete;
  TeleopStatusRecorder& operator=(const TeleopStatusRecorder&) = delete;

  // ---- control task (single writer); constant time, no lock, no allocation

  // Clears the current-cycle issue fields of both sides; top of every cycle.
  void BeginKinematicCycle() noexcept;

  // Records an issue of the current cycle. NONE is ignored. `joint` is
  // 1-based; only 1..7 carry a joint bit and per-joint values.
  void Raise(qov::TeleopIssueCode code, qov::TeleopIssueSide side, int joint, double value,
             double threshold, bool motion_locked, TeleopSingularityKind kind) noexcept;

  // Records an issue that stays until Reset (one set for all sides).
  void RaiseSticky(qov::TeleopIssueCode code, qov::TeleopIssueSide side, int joint, double value,
                   double threshold) noexcept;

  // Copies the current-cycle fields into their last-cycle copies.
  void EndKinematicCycle() noexcept;

  // Motion of a robot was frozen this cycle without an issue of its own.
  void MarkMotionLocked() noexcept;

  // ORs issue bits and joint mask received from the peer into the current
  // cycle of `side`'s slot. The caller masks what it accepts from the peer.
  void MergePeerIssues(qov::TeleopIssueSide side, std::uint32_t issue_bits,
                       std::uint8_t joint_mask) noexcept;

  // WAN link condition found this cycle: keeps latency and limit, makes
  // `code` the only network issue, forces disengagement and records it as
  // the last issue on side NETWORK (joint of the last issue left as it was).
  void SetNetworkIssue(qov::TeleopIssueCode code, double latency_ms, double threshold_ms) noexcept;

  // WAN link healthy this cycle: keeps latency and limit, clears the network issue.
  void SetNetworkHealthy(double latency_ms, double threshold_ms) noexcept;

  // Issue bits (last cycle OR current cycle) and joint mask of `side`'s slot,
  // as the WAN client sends them to its peer.
  std::uint32_t SideIssueBits(qov::TeleopIssueSide side) const noexcept;
  std::uint8_t SideJointMask(qov::TeleopIssueSide side) const noexcept;

  // Back to the empty record: no issue, sticky or remembered.
  void Reset() noexcept;

  // ---- any thread

  // Snapshot of the pair. The state flags are the caller's own; `side` is
  // the side that sticky and robot-health issues are reported on.
  qov::TeleopStatus Build(bool initialized, bool started, bool engaged, bool stopped, bool fault,
                          bool not_operational, bool mode_mismatch,
                          qov::TeleopIssueSide side) const;

  // Appends the active issues named by one flag set to status.issues,
  // skipping any with the code, side and joint of one already listed.
  void AppendFlags(qov::TeleopStatus& status, std::uint32_t flags, std::uint8_t joint_mask,
                   qov::TeleopIssueSide side, bool motion_locked, bool forced_disengage,
                   TeleopSingularityKind kind) const;

 private:
  using Flags = std::atomic<std::uint32_t>;
  using Mask = std::atomic<std::uint8_t>;
  using Kind = std::atomic<std::uint8_t>;
  using Value = std::atomic<double>;
  using Flag = std::atomic<bool>;
  using Int = std::atomic<std::int32_t>;

  static_assert(std::atomic<double>::is_always_lock_free, "recorder values must be lock-free");
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "recorder masks must be lock-free");

  void StoreLast(qov::TeleopIssueCode code, qov::TeleopIssueSide side, int joint, double value,
                 double threshold, bool motion_locked, bool sticky,
                 TeleopSingularityKind kind) noexcept;

  // Writer: control task. Readers: Build, SideIssueBits/SideJointMask. Cleared by Reset.
  Flags cycle_flags_[kSlots]{};             // codes raised this cycle, by slot
  Flags last_cycle_flags_[kSlots]{};        // cycle_flags_ at the last EndKinematicCycle
  Flags network_flags_{};                   // bit of the current WAN link condition (WAN task)
  Flags sticky_flags_{};                    // codes raised sticky since Reset
  Mask cycle_joint_mask_[kSlots]{};         // joints at a limit this cycle, bit j = A(j+1)
  Mask last_cycle_joint_mask_[kSlots]{};    // cycle_joint_mask_ at the last EndKinematicCycle
  Kind cycle_singularity_[kSlots]{};        // highest singularity kind this cycle
  Kind last_cycle_singularity_[kSlots]{};   // cycle_singularity_ at the last EndKinematicCycle
  Flag cycle_motion_locked_{};              // some report froze motion this cycle
  Flag last_cycle_motion_locked_{};         // its copy at the last EndKinematicCycle
  Flag network_forced_disengage_{};         // the WAN link condition disengaged the pair
  Value latency_ms_{};                      // WAN one-way latency (0 on LAN)
  Value latency_threshold_ms_{};            // WAN latency limit (0 on LAN)

  // Last raised issue; writer: control task; reader: Build (when nothing is active).
  Int last_code_{};
  Int last_side_{};
  Int last_joint_{};
  Kind last_singularity_{};
  Value last_value_{};
  Value last_threshold_{};
  Flag last_motion_locked_{};
  Flag last_sticky_{};

  // Values of the latest raises, by slot; writer: control task; reader: Build.
  Value joint_limit_value_[kSlots][kJoints]{};
  Value joint_limit_threshold_[kSlots][kJoints]{};
  Value singularity_value_[kSlots]{};
  Value singularity_threshold_[kSlots]{};
  Value joint_velocity_value_[kSlots]{};
  Value joint_velocity_threshold_[kSlots]{};
};

}  // namespace qov_client
}  // namespace tavrel
