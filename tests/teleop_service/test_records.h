// A record shaped like the per-cycle record of a WAN pair, shared by the
// endpoint tests and the record fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

namespace wan_test {

struct CycleRecord {
  std::array<double, 6> wrench{};
  bool engaged = false;
  int64_t timestamp_ms = 0;
  uint32_t issue_bits = 0;
  uint8_t joint_mask = 0;
  std::string version;
  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.wrench, r.engaged, r.timestamp_ms, r.issue_bits, r.joint_mask, r.version);
  }
};

}  // namespace wan_test
