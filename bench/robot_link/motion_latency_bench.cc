// Motion-command latency: Publish on the robot link client -> reception in the
// simulator (another process), beside a minimal raw DDS writer/reader pair with
// the same QoS and transport in the same run. Also the time Publish takes on
// the caller's thread and its heap allocations after warm-up.
//
//   robot_link_motion_bench [--count N]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <spdlog/spdlog.h>

#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "robot_link/mox_client.h"
#include "common/sim_process.h"

// ---- heap allocation counting on the measuring thread ----
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static thread_local bool t_counting = false;
static thread_local uint64_t t_allocations = 0;
extern "C" void* malloc(size_t n) {
  if (t_counting) ++t_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  if (t_counting) ++t_allocations;
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  if (t_counting) ++t_allocations;
  return __libc_realloc(p, n);
}

namespace {

namespace fdds = eprosima::fastdds::dds;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

Stats Percentiles(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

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

// ---- the raw reference: one participant per side, QoS written out by hand ----

fdds::DomainParticipant* RawParticipant(const char* name) {
  fdds::DomainParticipantQos qos;
  qos.name(name);
  qos.wire_protocol().builtin.discovery_config.initial_announcements.count = 100;
  qos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList.push_back("127.0.0.1");
  udp->non_blocking_send = true;
  qos.transport().user_transports.push_back(udp);
  return fdds::DomainParticipantFactory::get_instance()->create_participant(10, qos);
}

template <typename Qos>
void RealtimeQos(Qos& q) {
  q.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  q.reliability().kind = fdds::BEST_EFFORT_RELIABILITY_QOS;
  q.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 50000);
  q.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  q.history().depth = 1;
  q.resource_limits().max_samples = 10;
  q.resource_limits().max_samples_per_instance = 1;
  q.resource_limits().allocated_samples = 1;
  q.resource_limits().extra_samples = 1;
  q.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  q.data_sharing().off();
}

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

int RunRawSubscriber(const std::string& topic_name, size_t n) {
  fdds::DomainParticipant* p = RawParticipant("bench_raw_sub");
  fdds::TypeSupport type(new mox_msgs::msg::MotionCommandsPubSubType());
  type.register_type(p);
  fdds::Subscriber* sub = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  fdds::Topic* topic = p->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  fdds::DataReaderQos rq;
  sub->get_default_datareader_qos(rq);
  RealtimeQos(rq);
  RawListener listener(n);
  fdds::DataReader* reader = sub->create_datareader(topic, rq, &listener);
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "dump") {
      for (size_t i = 1; i < listener.received.size(); ++i) {
        std::cout << "MOTION " << i << " " << listener.received[i] << "\n";
      }
      std::cout << "END" << std::endl;
    }
    if (line == "quit") break;
  }
  sub->delete_datareader(reader);
  p->delete_subscriber(sub);
  p->delete_topic(topic);
  fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Child SpawnSelf(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  c.to = fdopen(in_pipe[1], "w");
  c.from = fdopen(out_pipe[0], "r");
  return c;
}

std::string ReadLine(FILE* f) {
  std::string out;
  for (int ch; (ch = std::fgetc(f)) != EOF && ch != '\n';) out += static_cast<char>(ch);
  return out;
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
      return RunRawSubscriber(argv[i + 1], std::strtoul(argv[i + 2], nullptr, 10));
    }
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) count = std::strtoul(argv[++i], nullptr, 10);
  }
  {
    // The counter must see an allocation, or "0 per call" would mean nothing.
    t_counting = true;
    std::vector<int>* probe = new std::vector<int>(3);
    t_counting = false;
    delete probe;
    if (t_allocations < 2) {
      std::fprintf(stderr, "allocation counter does not work\n");
      return 1;
    }
    t_allocations = 0;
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
  Child child = SpawnSelf({"robot_link_motion_bench", "--raw-subscriber", topic_name, std::to_string(count)});
  if (ReadLine(child.from) != "READY") {
    std::fprintf(stderr, "raw subscriber did not start\n");
    return 1;
  }
  fdds::DomainParticipant* p = RawParticipant("bench_raw_pub");
  fdds::TypeSupport type(new mox_msgs::msg::MotionCommandsPubSubType());
  type.register_type(p);
  fdds::Publisher* publisher = p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  fdds::Topic* topic = p->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  fdds::DataWriterQos wq;
  publisher->get_default_datawriter_qos(wq);
  RealtimeQos(wq);
  wq.publish_mode().kind = fdds::SYNCHRONOUS_PUBLISH_MODE;
  fdds::DataWriter* writer = publisher->create_datawriter(topic, wq);
  fdds::PublicationMatchedStatus matched;
  for (int i = 0; i < 500; ++i) {
    writer->get_publication_matched_status(matched);
    if (matched.current_count > 0) break;
    struct timespec t = {0, 10000000};
    nanosleep(&t, nullptr);
  }
  mox_msgs::msg::MotionCommands msg;
  msg.joint_commands() = joint;

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (size_t i = 0; i < warmup; ++i) {  // sequence numbers beyond the measured range
    pub.SetJointCommands(joint, count + 1 + i);
    pub.Publish();
    msg.sequence_num(count + 1 + i);
    writer->write(&msg);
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
      writer->write(&msg);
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
  std::fprintf(child.to, "dump\n");
  std::fflush(child.to);
  std::vector<std::string> lines;
  for (std::string l = ReadLine(child.from); l != "END" && !l.empty(); l = ReadLine(child.from)) lines.push_back(l);
  ParseMotions(lines, raw_received);
  std::fprintf(child.to, "quit\n");
  std::fflush(child.to);
  waitpid(child.pid, nullptr, 0);
  publisher->delete_datawriter(writer);
  p->delete_publisher(publisher);
  p->delete_topic(topic);
  fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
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
