/*
 * Collects the issues of a pair's control cycles in relaxed atomics, so that Build can list them
 * from another thread without a lock. Each slot (leader, follower) keeps flags for the cycle in
 * progress and for the last ended one. BeginKinematicCycle clears the current set, Raise and
 * MergePeerIssues add to it, and EndKinematicCycle copies it to the last set. Readers OR both
 * sets, so an issue stays visible until a whole cycle passes without it. Network and sticky issues
 * have their own flag words, and the last_* fields keep the latest issue as the primary once
 * nothing is active.
 */
#include "teleop/status_recorder.h"

#include <algorithm>

#include "teleop/issue_text.h"

namespace tavrel {
namespace qov_client {

namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;

// Relaxed throughout: each field is read and written whole, and no field orders another.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Bit of `code` in a flag set; codes outside the 32-bit set have none.
constexpr std::uint32_t BitOf(TeleopIssueCode code) {
  const int c = static_cast<int>(code);
  // For example code 3 gives bit 8; a negative code, or one of 32 or above, gives 0 and is never
  // listed from flags.
  return (c >= 0 && c < 32) ? (std::uint32_t{1} << c) : 0u;
}

// Every side but FOLLOWER, NETWORK included, maps to slot 0.
constexpr int SlotOf(TeleopIssueSide side) { return side == TeleopIssueSide::FOLLOWER ? 1 : 0; }

// Joint reported with a singularity of each kind.
int JointOfSingularity(TeleopSingularityKind kind) {
  // The number becomes the issue's joint_index in AppendFlags; any kind not listed reports 0, the
  // same as an issue with no joint.
  switch (kind) {
    case TeleopSingularityKind::ELBOW:
      return 4;
    case TeleopSingularityKind::WRIST:
      return 6;
    case TeleopSingularityKind::A2_A3:
      return 3;
    default:
      return 0;
  }
}

bool Listed(const qov::TeleopStatus& status, TeleopIssueCode code, TeleopIssueSide side,
            int joint) {
  // Keeps one entry per code, side and joint: an issue met twice while building keeps its first
  // entry, with that entry's values and flags.
  return std::any_of(status.issues.begin(), status.issues.end(), [&](const qov::TeleopIssue& i) {
    return i.code == code && i.side == side && i.joint_index == joint;
  });
}

// Codes after the joint limit and singularity, in list order.
constexpr TeleopIssueCode kPlainCodes[] = {
    TeleopIssueCode::HIGH_JOINT_VELOCITY,   TeleopIssueCode::HIGH_LATENCY,
    TeleopIssueCode::NETWORK_DISCONNECTED,  TeleopIssueCode::CLOCK_MISMATCH,
    TeleopIssueCode::ROBOT_FAULT,           TeleopIssueCode::ROBOT_NOT_OPERATIONAL,
    TeleopIssueCode::CONTROL_MODE_MISMATCH,
};

}  // namespace

// Clears only the cycle in progress; the last ended cycle stays readable, and Build shows it until
// EndKinematicCycle replaces it.
void TeleopStatusRecorder::BeginKinematicCycle() noexcept {
  for (int s = 0; s < kSlots; ++s) {
    cycle_flags_[s].store(0, kRelaxed);
    cycle_joint_mask_[s].store(0, kRelaxed);
    cycle_singularity_[s].store(0, kRelaxed);
  }
  cycle_motion_locked_.store(false, kRelaxed);
}

void TeleopStatusRecorder::Raise(TeleopIssueCode code, TeleopIssueSide side, int joint,
                                 double value, double threshold, bool motion_locked,
                                 TeleopSingularityKind kind) noexcept {
  if (code == TeleopIssueCode::NONE) {
    return;
  }
  const int slot = SlotOf(side);
  cycle_flags_[slot].fetch_or(BitOf(code), kRelaxed);
  // Joints count from 1; a joint of 0 or past kJoints sets no mask bit and stores no joint-limit
  // values, but the code's bit is still raised.
  const bool joint_known = joint >= 1 && joint <= kJoints;
  if (joint_known && code == TeleopIssueCode::JOINT_LIMIT) {
    // Joint 3 sets bit 2 (value 4) of the mask.
    cycle_joint_mask_[slot].fetch_or(static_cast<std::uint8_t>(1u << (joint - 1)), kRelaxed);
  }

  switch (code) {
    case TeleopIssueCode::SINGULARITY: {
      const auto k = static_cast<std::uint8_t>(kind);
      // Within a cycle the highest kind wins, and on a tie the later raise wins; its value and
      // threshold replace the stored ones.
      if (k >= cycle_singularity_[slot].load(kRelaxed)) {
        cycle_singularity_[slot].store(k, kRelaxed);
        singularity_value_[slot].store(value, kRelaxed);
        singularity_threshold_[slot].store(threshold, kRelaxed);
      }
      break;
    }
    case TeleopIssueCode::JOINT_LIMIT:
      if (joint_known) {
        joint_limit_value_[slot][joint - 1].store(value, kRelaxed);
        joint_limit_threshold_[slot][joint - 1].store(threshold, kRelaxed);
      }
      break;
    case TeleopIssueCode::HIGH_JOINT_VELOCITY:
      // One pair per slot: the last high-velocity raise overwrites the earlier one, whatever its
      // joint.
      joint_velocity_value_[slot].store(value, kRelaxed);
      joint_velocity_threshold_[slot].store(threshold, kRelaxed);
      break;
    default:
      break;
  }

  if (motion_locked) {
    cycle_motion_locked_.store(true, kRelaxed);
  }
  // A Raise with code NONE has already returned, so this never resets the last issue to NONE.
  StoreLast(code, side, joint, value, threshold, motion_locked, /*sticky=*/false, kind);
}

void TeleopStatusRecorder::RaiseSticky(TeleopIssueCode code, TeleopIssueSide side, int joint,
                                       double value, double threshold) noexcept {
  // Sticky bits are cleared only by Reset and carry no side: Build lists them under the side it is
  // given.
  sticky_flags_.fetch_or(BitOf(code), kRelaxed);
  StoreLast(code, side, joint, value, threshold, /*motion_locked=*/false, /*sticky=*/true,
            TeleopSingularityKind::NONE);
}

void TeleopStatusRecorder::EndKinematicCycle() noexcept {
  for (int s = 0; s < kSlots; ++s) {
    // Copies the cycle into the last set without clearing the current set; BeginKinematicCycle
    // clears it at the next cycle's start.
    last_cycle_flags_[s].store(cycle_flags_[s].load(kRelaxed), kRelaxed);
    last_cycle_joint_mask_[s].store(cycle_joint_mask_[s].load(kRelaxed), kRelaxed);
    last_cycle_singularity_[s].store(cycle_singularity_[s].load(kRelaxed), kRelaxed);
  }
  last_cycle_motion_locked_.store(cycle_motion_locked_.load(kRelaxed), kRelaxed);
}

void TeleopStatusRecorder::MarkMotionLocked() noexcept {
  // Sets the current cycle's lock without raising an issue, so Build reports the motion
  // restriction with no issue of its own.
  cycle_motion_locked_.store(true, kRelaxed);
}

void TeleopStatusRecorder::MergePeerIssues(TeleopIssueSide side, std::uint32_t issue_bits,
                                           std::uint8_t joint_mask) noexcept {
  const int slot = SlotOf(side);
  // The peer's bits and mask are ORed in with no values. A joint limit merged this way is listed
  // with the value and threshold last stored locally for that joint, or zeros after Reset.
  cycle_flags_[slot].fetch_or(issue_bits, kRelaxed);
  cycle_joint_mask_[slot].fetch_or(joint_mask, kRelaxed);
}

void TeleopStatusRecorder::SetNetworkIssue(TeleopIssueCode code, double latency_ms,
                                           double threshold_ms) noexcept {
  latency_ms_.store(latency_ms, kRelaxed);
  latency_threshold_ms_.store(threshold_ms, kRelaxed);
  // Stored, not ORed: only one network code is held at a time, and it replaces any earlier one.
  network_flags_.store(BitOf(code), kRelaxed);
  network_forced_disengage_.store(true, kRelaxed);
  // The joint of the last issue is kept: a network issue names none.
  last_code_.store(static_cast<std::int32_t>(code), kRelaxed);
  last_side_.store(static_cast<std::int32_t>(TeleopIssueSide::NETWORK), kRelaxed);
  // The last issue becomes this network issue, marked sticky, so a primary later built from it
  // counts as a forced disengagement.
  last_singularity_.store(0, kRelaxed);
  last_value_.store(latency_ms, kRelaxed);
  last_threshold_.store(threshold_ms, kRelaxed);
  last_motion_locked_.store(false, kRelaxed);
  last_sticky_.store(true, kRelaxed);
}

// Clears the network issue and the forced disengagement but keeps the last_* fields, so Build can
// still name the network issue as an inactive primary.
void TeleopStatusRecorder::SetNetworkHealthy(double latency_ms, double threshold_ms) noexcept {
  latency_ms_.store(latency_ms, kRelaxed);
  latency_threshold_ms_.store(threshold_ms, kRelaxed);
  network_flags_.store(0, kRelaxed);
  network_forced_disengage_.store(false, kRelaxed);
}

std::uint32_t TeleopStatusRecorder::SideIssueBits(TeleopIssueSide side) const noexcept {
  const int slot = SlotOf(side);
  // The union of the cycle in progress and the last ended one, as Build uses it.
  return last_cycle_flags_[slot].load(kRelaxed) | cycle_flags_[slot].load(kRelaxed);
}

std::uint8_t TeleopStatusRecorder::SideJointMask(TeleopIssueSide side) const noexcept {
  const int slot = SlotOf(side);
  return static_cast<std::uint8_t>(last_cycle_joint_mask_[slot].load(kRelaxed) |
                                   cycle_joint_mask_[slot].load(kRelaxed));
}

void TeleopStatusRecorder::Reset() noexcept {
  // Clears every field, the sticky flags and the last issue included; afterwards Build lists only
  // what its arguments raise.
  for (int s = 0; s < kSlots; ++s) {
    cycle_flags_[s].store(0, kRelaxed);
    last_cycle_flags_[s].store(0, kRelaxed);
    cycle_joint_mask_[s].store(0, kRelaxed);
    last_cycle_joint_mask_[s].store(0, kRelaxed);
    cycle_singularity_[s].store(0, kRelaxed);
    last_cycle_singularity_[s].store(0, kRelaxed);
    for (int j = 0; j < kJoints; ++j) {
      joint_limit_value_[s][j].store(0.0, kRelaxed);
      joint_limit_threshold_[s][j].store(0.0, kRelaxed);
    }
    singularity_value_[s].store(0.0, kRelaxed);
    singularity_threshold_[s].store(0.0, kRelaxed);
    joint_velocity_value_[s].store(0.0, kRelaxed);
    joint_velocity_threshold_[s].store(0.0, kRelaxed);
  }
  network_flags_.store(0, kRelaxed);
  sticky_flags_.store(0, kRelaxed);
  cycle_motion_locked_.store(false, kRelaxed);
  last_cycle_motion_locked_.store(false, kRelaxed);
  network_forced_disengage_.store(false, kRelaxed);
  latency_ms_.store(0.0, kRelaxed);
  latency_threshold_ms_.store(0.0, kRelaxed);
  last_code_.store(0, kRelaxed);
  last_side_.store(0, kRelaxed);
  last_joint_.store(0, kRelaxed);
  last_singularity_.store(0, kRelaxed);
  last_value_.store(0.0, kRelaxed);
  last_threshold_.store(0.0, kRelaxed);
  last_motion_locked_.store(false, kRelaxed);
  last_sticky_.store(false, kRelaxed);
}

void TeleopStatusRecorder::StoreLast(TeleopIssueCode code, TeleopIssueSide side, int joint,
                                     double value, double threshold, bool motion_locked,
                                     bool sticky, TeleopSingularityKind kind) noexcept {
  last_code_.store(static_cast<std::int32_t>(code), kRelaxed);
  last_side_.store(static_cast<std::int32_t>(side), kRelaxed);
  // A raise with joint 0 or below keeps the joint of an earlier issue, which then pairs with this
  // issue's code and values in the primary.
  if (joint > 0) {
    last_joint_.store(joint, kRelaxed);  // a raise without a joint keeps the earlier one
  }
  last_value_.store(value, kRelaxed);
  last_threshold_.store(threshold, kRelaxed);
  last_motion_locked_.store(motion_locked, kRelaxed);
  last_sticky_.store(sticky, kRelaxed);
  last_singularity_.store(static_cast<std::uint8_t>(kind), kRelaxed);
}

void TeleopStatusRecorder::AppendFlags(qov::TeleopStatus& status, std::uint32_t flags,
                                       std::uint8_t joint_mask, TeleopIssueSide side,
                                       bool motion_locked, bool forced_disengage,
                                       TeleopSingularityKind kind) const {
  const int slot = SlotOf(side);
  auto append = [&](TeleopIssueCode code, int joint, double value, double threshold,
                    TeleopSingularityKind issue_kind) {
    if (Listed(status, code, side, joint)) {
      return;
    }
    status.issues.push_back(MakeTeleopIssue(code, side, joint, value, threshold, /*active=*/true,
                                            motion_locked, forced_disengage, issue_kind));
  };

  // Bits of joints past A7 name no joint the recorder knows.
  const std::uint8_t known_joints = joint_mask & ((1u << kJoints) - 1u);
  if (flags & BitOf(TeleopIssueCode::JOINT_LIMIT)) {
    // A joint-limit bit with no known joint, as MergePeerIssues can give with an empty mask, still
    // lists one issue with joint 0 and zero values.
    if (known_joints != 0) {
      for (int j = 0; j < kJoints; ++j) {
        if (known_joints & (1u << j)) {
          // A joint limit is never a forced disengagement, whoever reports it.
          if (!Listed(status, TeleopIssueCode::JOINT_LIMIT, side, j + 1)) {
            status.issues.push_back(MakeTeleopIssue(
                TeleopIssueCode::JOINT_LIMIT, side, j + 1,
                joint_limit_value_[slot][j].load(kRelaxed),
                joint_limit_threshold_[slot][j].load(kRelaxed), /*active=*/true, motion_locked,
                /*forced_disengage=*/false, TeleopSingularityKind::NONE));
          }
        }
      }
    } else {
      append(TeleopIssueCode::JOINT_LIMIT, 0, 0.0, 0.0, kind);
    }
  }

  if (flags & BitOf(TeleopIssueCode::SINGULARITY)) {
    // With kind NONE the singularity names joint 0; value and threshold are the slot's last stored
    // ones, whichever cycle stored them.
    append(TeleopIssueCode::SINGULARITY, JointOfSingularity(kind),
           singularity_value_[slot].load(kRelaxed), singularity_threshold_[slot].load(kRelaxed),
           kind);
  }

  // Joint limit and singularity come first and these follow in array order, which is also the
  // order in which issues of equal level meet when the primary is chosen.
  for (TeleopIssueCode code : kPlainCodes) {
    if (!(flags & BitOf(code))) {
      continue;
    }
    double value = 0.0;
    double threshold = 0.0;
    switch (code) {
      case TeleopIssueCode::HIGH_JOINT_VELOCITY:
        value = joint_velocity_value_[slot].load(kRelaxed);
        threshold = joint_velocity_threshold_[slot].load(kRelaxed);
        break;
      case TeleopIssueCode::HIGH_LATENCY:
      case TeleopIssueCode::NETWORK_DISCONNECTED:
      case TeleopIssueCode::CLOCK_MISMATCH:
        // All three network codes share the one latency pair written by SetNetworkIssue and
        // SetNetworkHealthy.
        value = latency_ms_.load(kRelaxed);
        threshold = latency_threshold_ms_.load(kRelaxed);
        break;
      default:
        break;
    }
    append(code, 0, value, threshold, TeleopSingularityKind::NONE);
  }
}

qov::TeleopStatus TeleopStatusRecorder::Build(bool initialized, bool started, bool engaged,
                                              bool stopped, bool fault, bool not_operational,
                                              bool mode_mismatch, TeleopIssueSide side) const {
  qov::TeleopStatus status;
  status.initialized = initialized;
  status.started = started;
  status.stopped = stopped;
  status.fault = fault;
  const bool network_forced = network_forced_disengage_.load(kRelaxed);
  // A network forced disengagement overrides the caller's engaged flag.
  status.engaged = engaged && !network_forced;
  status.motion_restricted =
      cycle_motion_locked_.load(kRelaxed) || last_cycle_motion_locked_.load(kRelaxed);
  status.latency_ms = latency_ms_.load(kRelaxed);
  status.latency_threshold_ms = latency_threshold_ms_.load(kRelaxed);

  const TeleopIssueSide slot_sides[kSlots] = {TeleopIssueSide::LEADER, TeleopIssueSide::FOLLOWER};
  for (int s = 0; s < kSlots; ++s) {
    // The leader slot is listed first, then the follower, then network, sticky and health issues;
    // through Listed, the first of these to list a code, side and joint decides that entry.
    const std::uint32_t flags = cycle_flags_[s].load(kRelaxed) | last_cycle_flags_[s].load(kRelaxed);
    const auto mask = static_cast<std::uint8_t>(cycle_joint_mask_[s].load(kRelaxed) |
                                                last_cycle_joint_mask_[s].load(kRelaxed));
    const auto kind = static_cast<TeleopSingularityKind>(
        std::max(cycle_singularity_[s].load(kRelaxed), last_cycle_singularity_[s].load(kRelaxed)));
    AppendFlags(status, flags, mask, slot_sides[s], status.motion_restricted,
                /*forced_disengage=*/false, kind);
  }
  AppendFlags(status, network_flags_.load(kRelaxed), 0, TeleopIssueSide::NETWORK,
              /*motion_locked=*/false, network_forced, TeleopSingularityKind::NONE);
  // Sticky issues are listed under `side` as forced disengagements, unless the same code, side and
  // joint is already listed from the cycle flags.
  AppendFlags(status, sticky_flags_.load(kRelaxed), 0, side, /*motion_locked=*/false,
              /*forced_disengage=*/true, TeleopSingularityKind::NONE);

  const std::pair<bool, TeleopIssueCode> health[] = {
      {fault, TeleopIssueCode::ROBOT_FAULT},
      {not_operational, TeleopIssueCode::ROBOT_NOT_OPERATIONAL},
      {mode_mismatch, TeleopIssueCode::CONTROL_MODE_MISMATCH},
  };
  for (const auto& [raised, code] : health) {
    // Health issues always name joint 0 and are skipped when an entry with the same code and side
    // and joint 0 is already listed.
    if (raised && !Listed(status, code, side, 0)) {
      status.issues.push_back(MakeTeleopIssue(code, side, 0, 0.0, 0.0, /*active=*/true,
                                              /*motion_locked=*/false,
                                              /*forced_disengage=*/true,
                                              TeleopSingularityKind::NONE));
    }
  }

  if (!status.issues.empty()) {
    // Highest level first; within a level, a forced disengagement explains
    // more than a restriction.
    const qov::TeleopIssue* best = &status.issues.front();
    for (const qov::TeleopIssue& issue : status.issues) {
      // Ties keep the earliest issue unless a later one is forced and the kept one is not. A
      // restriction followed by a forced issue of the same level gives the forced one; two forced
      // issues of one level give the first.
      if (issue.level > best->level ||
          (issue.level == best->level && issue.forced_disengage && !best->forced_disengage)) {
        best = &issue;
      }
    }
    status.primary = *best;
  } else {
    // With nothing active, the primary is the last recorded issue with active false; with no issue
    // recorded since Reset, the primary stays default.
    const auto last_code = static_cast<TeleopIssueCode>(last_code_.load(kRelaxed));
    if (last_code != TeleopIssueCode::NONE) {
      status.primary = MakeTeleopIssue(
          last_code, static_cast<TeleopIssueSide>(last_side_.load(kRelaxed)),
          last_joint_.load(kRelaxed), last_value_.load(kRelaxed), last_threshold_.load(kRelaxed),
          /*active=*/false, last_motion_locked_.load(kRelaxed), last_sticky_.load(kRelaxed),
          static_cast<TeleopSingularityKind>(last_singularity_.load(kRelaxed)));
    }
  }
  return status;
}

}  // namespace qov_client
}  // namespace tavrel
