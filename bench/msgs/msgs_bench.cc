// Encode and decode time of the messages that travel every cycle, through their DDS
// type supports, and heap allocations per call once warm.
//
// Per metric one summary line:
//   metric=<name> p50=<ns> p99=<ns> ref_p50=<ns> ratio=<p50/ref_p50>
// p50/p99 are taken over the repetitions of the Google Benchmark run (each the mean
// of many calls); the reference is a memcpy of the same payload, the floor for moving
// those bytes at all.
//   metric=allocs_per_<call> value=<n> target=0
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "msgs/mox_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequestPubSubTypes.h"
#include "common/msgs_samples.h"

// Counts every heap allocation of the process; the benchmarks read the difference
// around the calls they measure.
namespace {
// Process-wide and relaxed, so a measured window also counts operator new calls made by other
// threads meanwhile; malloc called directly is not counted.
std::atomic<size_t> g_allocations{0};
}  // namespace

// A zero-size request becomes 1 byte so each new still returns a distinct non-null pointer; a
// failed malloc throws std::bad_alloc.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Array new goes through scalar new, so it is counted once.
void* operator new[](size_t size) { return operator new(size); }
// Memory comes from malloc, so every delete form returns it with free; the sized forms ignore the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;

// Motion commands as the robot API fills them for a 7-joint arm.
mox_msgs::msg::MotionCommands SevenJointCommands() {
  // Sequence number 42, seven joint commands and one set of Cartesian commands, filled by the
  // msgs_test helpers.
  mox_msgs::msg::MotionCommands m;
  m.sequence_num(42);
  m.joint_commands(msgs_test::FilledJointCommands(7));
  m.cartesian_commands(msgs_test::FilledCartesianCommands());
  return m;
}

template <class TS>
void BM_Encode(benchmark::State& state, typename TS::type value) {
  // The value arrives by copy at registration; the payload is sized to the type's m_typeSize and
  // reused on every iteration.
  TS support;
  SerializedPayload_t payload(support.m_typeSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(support.serialize(&value, &payload));
    benchmark::ClobberMemory();
  }
  // Reports the encoded length left by the last serialize call.
  state.counters["bytes"] = payload.length;
}

template <class TS>
void BM_Decode(benchmark::State& state, typename TS::type value) {
  // Encodes once outside the loop, then decodes the same payload into the same target on every
  // iteration, so the target's storage is reused.
  TS support;
  SerializedPayload_t payload(support.m_typeSize);
  support.serialize(&value, &payload);
  typename TS::type target;
  for (auto _ : state) {
    benchmark::DoNotOptimize(support.deserialize(&payload, &target));
    benchmark::ClobberMemory();
  }
}

void BM_Memcpy(benchmark::State& state, size_t bytes) {
  // Moves exactly the encoded size of the matching message, given by PayloadBytes.
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
}

template <class TS>
size_t PayloadBytes(typename TS::type value) {
  TS support;
  // The size provider returns a function; calling it gives the size for `value`, which is also
  // printed as payload_bytes.
  return support.getSerializedSizeProvider(&value)();
}

// Allocations per call after one warm-up call.
template <class TS>
double AllocationsPerEncode(typename TS::type value) {
  TS support;
  // One serialize before counting; the average is then over 1000 calls, e.g. 3000 counted
  // allocations print 3.000.
  SerializedPayload_t payload(support.m_typeSize);
  support.serialize(&value, &payload);
  constexpr int kCalls = 1000;
  const size_t before = g_allocations.load();
  for (int i = 0; i < kCalls; ++i) support.serialize(&value, &payload);
  return static_cast<double>(g_allocations.load() - before) / kCalls;
}

template <class TS>
double AllocationsPerDecode(typename TS::type value) {
  TS support;
  SerializedPayload_t payload(support.m_typeSize);
  support.serialize(&value, &payload);
  typename TS::type target;
  // Two decodes run before counting starts, then 1000 are averaged.
  support.deserialize(&payload, &target);
  support.deserialize(&payload, &target);
  constexpr int kCalls = 1000;
  const size_t before = g_allocations.load();
  for (int i = 0; i < kCalls; ++i) support.deserialize(&payload, &target);
  return static_cast<double>(g_allocations.load() - before) / kCalls;
}

// Keeps the per-repetition time of every run for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Only plain iteration runs are kept, one per repetition; aggregate rows such as mean or
      // median are skipped. The key is the registered name.
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    // Forwarding keeps the normal console output.
    ConsoleReporter::ReportRuns(runs);
  }

  // p is a fraction from 0 to 1. rank = round(p·(n−1)): with 30 repetitions, 0.5 picks element 15
  // and 0.99 picks element 29, the slowest. An unknown or empty name gives 0.
  double Percentile(const std::string& name, double p) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t rank = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[rank];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace mox = mox_msgs::msg;
  namespace jeb = tavrel_jeb_msgs::msg;
  // The values are built once; each registration below gets its own copy.
  const auto motion = SevenJointCommands();
  const auto states = msgs_test::FilledRealtimeStates();
  const auto basic = msgs_test::FilledAllBasicStreamData(7);

  struct Subject {
    std::string name;
    size_t payload_bytes;
  };
  const std::vector<Subject> subjects = {
      {"MotionCommands", PayloadBytes<mox::MotionCommandsPubSubType>(motion)},
      {"RealtimeStates", PayloadBytes<mox::RealtimeStatesPubSubType>(states)},
      {"AllBasicStreamData", PayloadBytes<jeb::AllBasicStreamDataPubSubType>(basic)},
  };

  // Each benchmark runs 30 repetitions of at least 0.02 s each.
  auto configure = [](benchmark::internal::Benchmark* b) { b->Repetitions(30)->MinTime(0.02); };
  configure(benchmark::RegisterBenchmark("encode_MotionCommands", BM_Encode<mox::MotionCommandsPubSubType>, motion));
  configure(benchmark::RegisterBenchmark("decode_MotionCommands", BM_Decode<mox::MotionCommandsPubSubType>, motion));
  configure(benchmark::RegisterBenchmark("encode_RealtimeStates", BM_Encode<mox::RealtimeStatesPubSubType>, states));
  configure(benchmark::RegisterBenchmark("decode_RealtimeStates", BM_Decode<mox::RealtimeStatesPubSubType>, states));
  configure(benchmark::RegisterBenchmark("encode_AllBasicStreamData", BM_Encode<jeb::AllBasicStreamDataPubSubType>,
                                         basic));
  configure(benchmark::RegisterBenchmark("decode_AllBasicStreamData", BM_Decode<jeb::AllBasicStreamDataPubSubType>,
                                         basic));
  for (const auto& s : subjects) {
    // The "memcpy_" prefix must match the lookup in the summary loop.
    configure(benchmark::RegisterBenchmark(("memcpy_" + s.name).c_str(), BM_Memcpy, s.payload_bytes));
  }

  // Command-line flags are read after registration, so a filter can skip runs; their percentiles
  // then come back as 0.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  for (const auto& s : subjects) {
    const double ref = reporter.Percentile("memcpy_" + s.name, 0.5);
    for (const char* op : {"encode", "decode"}) {
      const std::string name = std::string(op) + "_" + s.name;
      const double p50 = reporter.Percentile(name, 0.5);
      // With no memcpy reference the ratio prints as 0 rather than dividing by zero.
      std::printf("metric=%s_ns p50=%.1f p99=%.1f ref_p50=%.1f ratio=%.2f payload_bytes=%zu\n", name.c_str(), p50,
                  reporter.Percentile(name, 0.99), ref, ref > 0 ? p50 / ref : 0.0, s.payload_bytes);
    }
  }
  // Allocation counts run after the benchmarks have finished, each with its own warm-up; Bool,
  // CartesianCommands and RPCRequest are counted here without being timed above.
  std::printf("metric=allocs_per_encode_Bool value=%.3f target=0\n",
              AllocationsPerEncode<std_msgs::msg::BoolPubSubType>(msgs_test::FilledBool()));
  std::printf("metric=allocs_per_encode_RealtimeStates value=%.3f target=0\n",
              AllocationsPerEncode<mox::RealtimeStatesPubSubType>(states));
  std::printf("metric=allocs_per_encode_CartesianCommands value=%.3f target=0\n",
              AllocationsPerEncode<mox::CartesianCommandsPubSubType>(msgs_test::FilledCartesianCommands()));
  std::printf("metric=allocs_per_encode_jeb_RPCRequest value=%.3f target=0\n",
              AllocationsPerEncode<jeb::RPCRequestPubSubType>(msgs_test::FilledJebRpcRequest()));
  std::printf("metric=allocs_per_encode_MotionCommands value=%.3f target=0\n",
              AllocationsPerEncode<mox::MotionCommandsPubSubType>(motion));
  std::printf("metric=allocs_per_decode_RealtimeStates value=%.3f target=0\n",
              AllocationsPerDecode<mox::RealtimeStatesPubSubType>(states));
  std::printf("metric=allocs_per_decode_AllBasicStreamData value=%.3f target=0\n",
              AllocationsPerDecode<jeb::AllBasicStreamDataPubSubType>(basic));
  std::printf("metric=allocs_per_decode_MotionCommands value=%.3f target=0\n",
              AllocationsPerDecode<mox::MotionCommandsPubSubType>(motion));
  return 0;
}
