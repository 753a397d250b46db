// Motion-command latency: Publish on the robot link client -> reception in the
// simulator (another process), beside a minimal raw DDS writer/reader pair with
// the same QoS and transport in the same run. Also the time Publish takes on
// the caller's thread and its heap allocations after warm-up.
//
//   robot_link_motion_bench [--count N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/common/bench_support.h"
#include "common/sim_process.h"
#include "robot_link/mox_client.h"

namespace {

using namespace tavrel::bench;

void SleepUntil(timespec& next) {
  next.tv_nsec += 1000000;
  if (next.tv_nsec >= 1000000000) {
    next.tv_nsec -= 1000000000;
    ++next.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
  }
}

struct Stats {
  double p50 = 0, p99 = 0;
};

Stats Percentiles(const std::vector<double>& v) { return {Percentile(v, 50), Percentile(v, 99)}; }

mox_msgs::msg::JointCommands SampleJointCommand() {
  mox_msgs::msg::JointCommands joint;
  joint.position() = std::vector<float>(7, 0.1f);
  joint.velocity() = std::vector<float>(7, 0.0f);
  joint.acceleration() = std::vector<float>(7, 0.0f);
  return joint;
}

// Latencies (us) of the sequence numbers 1..n from send and receive times.
std::vector<double> Latencies(const std::vector<int64_t>& sent, const std::vector<int64_t>& received,
                              size_t& lost) {
  std::vector<double> out;
  lost = 0;
  for (size_t i = 1; i < sent.size(); ++i) {
    if (received[i] == 0) {
      ++lost;
      continue;
    }
    out.push_back(static_cast<double>(received[i] - sent[i]) / 1000.0);
  }
  return out;
}

// The reader side's listener: the arrival time of each sequence number.
class RawListener : public fdds::DataReaderListener {
 public:
  explicit RawListener(size_t n) : received(n + 1, 0) {}
  void on_data_available(fdds::DataReader* reader) override {
    if (reader->take_next_sample(&msg, &info) != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) return;
    if (!info.valid_data) return;
    const int64_t now = NowNs();
    const uint64_t seq = msg.sequence_num();
    if (seq < received.size()) received[seq] = now;
  }
  mox_msgs::msg::MotionCommands msg;
  fdds::SampleInfo info;
  std::vector<int64_t> received;  // listener thread writes; read after "dump"
};

// The reader side, run by a copy of the program: on "dump" it prints the
// arrival time of every sequence number.
int RunMotionSubscriber(const std::string& topic_name, size_t n) {
  RawListener listener(n);
  return RunRawSubscriber(topic_name, listener, [&listener](const std::string& line) {
    if (line != "dump") return;
    for (size_t i = 1; i < listener.received.size(); ++i) {
      std::cout << "MOTION " << i << " " << listener.received[i] << "\n";
    }
    std::cout << "END" << std::endl;
  });
}

void ParseMotions(const std::vector<std::string>& lines, std::vector<int64_t>& received) {
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string tag;
    uint64_t seq = 0;
    int64_t t = 0;
    in >> tag >> seq >> t;
    if (seq < received.size() && received[seq] == 0) received[seq] = t;
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw-subscriber") == 0 && i + 2 < argc) {
      return RunMotionSubscriber(argv[i + 1], std::strtoul(argv[i + 2], nullptr, 10));
    }
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count = std::strtoul(argv[++i], nullptr, 10);
  }
  if (!AllocationCounterWorks()) {
    std::fprintf(stderr, "allocation counter does not work\n");
    return 1;
  }
  const size_t warmup = 500;
  setenv("SKIP_DEFAULT_XML_FILE", "1", 1);
  spdlog::set_level(spdlog::level::warn);
  const mox_msgs::msg::JointCommands joint = SampleJointCommand();

  // Both pairs run side by side and take turns in blocks, so load from the
  // rest of the machine falls on both alike.
  const size_t block = 500;
  const std::string serial = tavrel::test::UniqueSerial("BENCH");
  std::vector<int64_t> link_sent(count + 1, 0), link_received(count + 1, 0);
  std::vector<int64_t> raw_sent(count + 1, 0), raw_received(count + 1, 0);
  std::vector<double> link_call_us, raw_call_us;
  link_call_us.reserve(count);
  raw_call_us.reserve(count);
  uint64_t link_allocs = 0, raw_allocs = 0;

  // Robot link client -> simulator.
  tavrel::test::SimProcess sim({serial});
  auto client = std::make_unique<tavrel::mox_impl::MOXClient>(std::vector<std::string>{"lo"}, false);
  client->Init(serial, false);
  auto& pub = client->motion_cmds_pub;

  // Raw writer -> raw reader in another process, same type, QoS and transport.
  const std::string topic_name = "rt/bench_raw/" + std::to_string(static_cast<long>(getpid()));
  auto reference = std::make_unique<RawReference>(
      topic_name,
      std::vector<std::string>{"robot_link_motion_bench", "--raw-subscriber", topic_name, std::to_string(count)});
  if (!reference->ready()) {
    std::fprintf(stderr, "raw subscriber did not start\n");
    return 1;
  }
  mox_msgs::msg::MotionCommands msg;
  msg.joint_commands() = joint;

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (size_t i = 0; i < warmup; ++i) {  // sequence numbers beyond the measured range
    pub.SetJointCommands(joint, count + 1 + i);
    pub.Publish();
    msg.sequence_num(count + 1 + i);
    reference->WriteAsIs(msg);
    SleepUntil(next);
  }
  for (size_t first = 1; first <= count; first += block) {
    const size_t last = std::min(count, first + block - 1);
    for (size_t seq = first; seq <= last; ++seq) {
      t_allocations = 0;
      t_counting = true;
      const int64_t t0 = NowNs();
      pub.SetJointCommands(joint, seq);
      pub.Publish();
      const int64_t t1 = NowNs();
      t_counting = false;
      link_allocs += t_allocations;
      link_sent[seq] = t0;
      link_call_us.push_back(static_cast<double>(t1 - t0) / 1000.0);
      SleepUntil(next);
    }
    for (size_t seq = first; seq <= last; ++seq) {
      t_allocations = 0;
      t_counting = true;
      const int64_t t0 = NowNs();
      msg.sequence_num(seq);
      msg.joint_commands() = joint;
      reference->WriteAsIs(msg);
      const int64_t t1 = NowNs();
      t_counting = false;
      raw_allocs += t_allocations;
      raw_sent[seq] = t0;
      raw_call_us.push_back(static_cast<double>(t1 - t0) / 1000.0);
      SleepUntil(next);
    }
  }
  struct timespec pause = {0, 200000000};
  nanosleep(&pause, nullptr);

  ParseMotions(sim.Command(serial + " motions"), link_received);
  SendLine(reference->child(), "dump");
  FILE* from_reader = reference->child().from;
  std::vector<std::string> lines;
  for (std::string l = ReadLine(from_reader); l != "END" && !l.empty(); l = ReadLine(from_reader)) lines.push_back(l);
  ParseMotions(lines, raw_received);
  reference.reset();
  client.reset();

  size_t link_lost = 0, raw_lost = 0;
  const Stats link = Percentiles(Latencies(link_sent, link_received, link_lost));
  const Stats raw = Percentiles(Latencies(raw_sent, raw_received, raw_lost));
  const Stats link_call = Percentiles(link_call_us);
  const Stats raw_call = Percentiles(raw_call_us);
  std::printf("metric=motion_cmd_latency_us n=%zu p50=%.1f p99=%.1f ref_p50=%.1f ref_p99=%.1f ratio=%.2f ratio_p99=%.2f lost=%zu ref_lost=%zu\n",
              count, link.p50, link.p99, raw.p50, raw.p99, raw.p50 > 0 ? link.p50 / raw.p50 : 0.0,
              raw.p99 > 0 ? link.p99 / raw.p99 : 0.0, link_lost, raw_lost);
  std::printf("metric=publish_call_us p50=%.1f p99=%.1f ref_p50=%.1f ref_p99=%.1f ratio=%.2f\n", link_call.p50,
              link_call.p99, raw_call.p50, raw_call.p99, raw_call.p50 > 0 ? link_call.p50 / raw_call.p50 : 0.0);
  std::printf("metric=publish_heap_allocs_per_call value=%.3f ref=%.3f\n",
              static_cast<double>(link_allocs) / static_cast<double>(count),
              static_cast<double>(raw_allocs) / static_cast<double>(count));
  return 0;
}
