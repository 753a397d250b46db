// The two quality-of-service profiles of the robot link: "default" (reliable,
// caller-chosen depth) and "real-time" (best effort, newest sample only).
// Each starts from the endpoint's default QoS and changes only these fields.
#pragma once

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

namespace tavrel {
namespace middleware2 {

namespace qos_detail {

// Settings shared by both profiles: volatile durability, keep-last history of `depth`, `depth`
// preallocated samples per instance plus one extra, reallocation when needed, and data sharing
// off.
template <typename Qos>
void ApplyCommon(Qos& qos, int32_t depth, int32_t max_samples) {
  namespace dds = eprosima::fastdds::dds;
  qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
  qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = depth;
  qos.resource_limits().max_samples = max_samples;
  qos.resource_limits().max_samples_per_instance = depth;
  qos.resource_limits().allocated_samples = depth;
  qos.resource_limits().extra_samples = 1;
  qos.endpoint().history_memory_policy =
      eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
}

// Clamps the depth so history is never empty: 0 or -5 give 1, and 10 stays 10.
inline int32_t EffectiveDepth(int depth) { return depth > 0 ? depth : 1; }

}  // namespace qos_detail

inline void ApplyDefaultProfile(eprosima::fastdds::dds::DataWriterQos& qos, int depth) {
  namespace dds = eprosima::fastdds::dds;
  const int32_t d = qos_detail::EffectiveDepth(depth);
  // Allows ten times the depth in total, so depth 10 gives history 10 and max_samples 100.
  qos_detail::ApplyCommon(qos, d, 10 * d);
  qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
  qos.publish_mode().kind = dds::ASYNCHRONOUS_PUBLISH_MODE;
}

inline void ApplyDefaultProfile(eprosima::fastdds::dds::DataReaderQos& qos, int depth) {
  namespace dds = eprosima::fastdds::dds;
  const int32_t d = qos_detail::EffectiveDepth(depth);
  qos_detail::ApplyCommon(qos, d, 10 * d);
  qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
}

// Keeps only the newest sample, with ten at most in total. A best-effort write may block for up to
// 50000 ns (50 µs).
inline void ApplyRealtimeProfile(eprosima::fastdds::dds::DataWriterQos& qos, bool synchronous) {
  namespace dds = eprosima::fastdds::dds;
  qos_detail::ApplyCommon(qos, 1, 10);
  qos.reliability().kind = dds::BEST_EFFORT_RELIABILITY_QOS;
  qos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 50000);
  qos.publish_mode().kind =
      synchronous ? dds::SYNCHRONOUS_PUBLISH_MODE : dds::ASYNCHRONOUS_PUBLISH_MODE;
}

// The reader side sets the same history and reliability as the real-time writer, but it has no
// publish mode.
inline void ApplyRealtimeProfile(eprosima::fastdds::dds::DataReaderQos& qos) {
  namespace dds = eprosima::fastdds::dds;
  qos_detail::ApplyCommon(qos, 1, 10);
  qos.reliability().kind = dds::BEST_EFFORT_RELIABILITY_QOS;
  qos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 50000);
}

}  // namespace middleware2
}  // namespace tavrel
