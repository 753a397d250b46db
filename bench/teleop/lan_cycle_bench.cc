// The transparent LAN cycle at 1 kHz: two pairs of simulated arms (the
// simulator in another process, DDS on loopback), each pair's Step run by a
// task of the public scheduler, engaged, with the leaders pushed back and
// forth. Measured in the same run:
//   - the step time of each cycle and its heap allocations (task thread),
//   - the cycles slower than the 0.99 ms budget,
//   - the scheduler's wake-up lateness against the 1 ms grid,
//   - the reference: a third task that writes the same motion-commands
//     message twice per cycle (one per robot of a pair) with a raw DDS
//     writer of the same QoS and transport, to a reader in another process.
//
//   lan_cycle_bench [--seconds N]      (default 60; needs real-time rights)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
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

#include <tavrel/mox/scheduler.h>

#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "teleop/transparent_lan_client.h"
#include "common/sim_process.h"

// ---- heap allocation counting on the task threads ----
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

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

// One task's record: its wake-up times, and what it measured around its work.
struct TaskRecord {
  explicit TaskRecord(size_t capacity) {
    wake_ns.reserve(capacity);
    work_us.reserve(capacity);
  }
  void Add(int64_t wake, int64_t t0, int64_t t1, uint64_t allocations) {
    if (wake_ns.size() == wake_ns.capacity()) return;  // past the planned run: not recorded
    wake_ns.push_back(wake);
    work_us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    this->allocations += allocations;
  }
  std::vector<int64_t> wake_ns;
  std::vector<double> work_us;
  uint64_t allocations = 0;
  std::atomic<bool> measuring{false};  // set by main once warm-up is over
};

// Wake-up lateness (us) against a 1 ms grid anchored at the earliest wake-up.
std::vector<double> Lateness(const std::vector<int64_t>& wake) {
  std::vector<double> off;
  for (size_t i = 0; i < wake.size(); ++i) {
    off.push_back(static_cast<double>(wake[i] - wake[0]) / 1000.0 - 1000.0 * static_cast<double>(i));
  }
  if (off.empty()) return off;
  const double anchor = *std::min_element(off.begin(), off.end());
  for (double& v : off) v -= anchor;
  return off;
}

// ---- the raw reference: one participant per side, QoS written out by hand ----

fdds::DomainParticipant* RawParticipant(const char* name) {
  fdds::DomainParticipantQos qos;
  qos.name(name);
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
  q.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  q.history().depth = 1;
  q.resource_limits().max_samples = 10;
  q.resource_limits().max_samples_per_instance = 1;
  q.resource_limits().allocated_samples = 1;
  q.resource_limits().extra_samples = 1;
  q.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  q.data_sharing().off();
}

class DropListener : public fdds::DataReaderListener {
 public:
  void on_data_available(fdds::DataReader* reader) override {
    while (reader->take_next_sample(&msg, &info) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
    }
  }
  mox_msgs::msg::MotionCommands msg;
  fdds::SampleInfo info;
};

int RunRawSubscriber(const std::string& topic_name) {
  fdds::DomainParticipant* p = RawParticipant("lan_bench_raw_sub");
  fdds::TypeSupport type(new mox_msgs::msg::MotionCommandsPubSubType());
  type.register_type(p);
  fdds::Subscriber* sub = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  fdds::Topic* topic = p->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  fdds::DataReaderQos rq;
  sub->get_default_datareader_qos(rq);
  RealtimeQos(rq);
  DropListener listener;
  fdds::DataReader* reader = sub->create_datareader(topic, rq, &listener);
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw-subscriber") == 0 && i + 1 < argc) return RunRawSubscriber(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: lan_cycle_bench [--seconds 1..3600]\n");
    return 2;
  }
  {
    // The counter must see an allocation, or "0 per step" would mean nothing.
    t_counting = true;
    std::vector<int>* probe = new std::vector<int>(3);
    t_counting = false;
    delete probe;
    if (t_allocations < 1) {
      std::fprintf(stderr, "allocation counter does not work\n");
      return 1;
    }
    t_allocations = 0;
  }
  setenv("SKIP_DEFAULT_XML_FILE", "1", 1);
  spdlog::set_level(spdlog::level::warn);

  const std::string pid = std::to_string(static_cast<long>(getpid()));
  const std::vector<std::string> serials = {"Kappa1-BL0" + pid, "Kappa1-BF0" + pid, "Kappa1-BL1" + pid,
                                            "Kappa1-BF1" + pid};
  tavrel::test::SimProcess sim(serials);
  for (const auto& sn : serials) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  }
  std::vector<std::unique_ptr<tavrel::qov_client::TransparentLANClient>> pairs;
  for (int i = 0; i < 2; ++i) {
    pairs.push_back(std::make_unique<tavrel::qov_client::TransparentLANClient>(
        serials[2 * i], serials[2 * i + 1], std::vector<std::string>{"127.0.0.1"}));
    pairs.back()->Init(true);
  }

  // The reference writer and its reader in another process.
  const std::string topic_name = "rt/lan_bench_raw/" + pid;
  Child child = SpawnSelf({"lan_cycle_bench", "--raw-subscriber", topic_name});
  if (ReadLine(child.from) != "READY") {
    std::fprintf(stderr, "raw subscriber did not start\n");
    return 1;
  }
  fdds::DomainParticipant* p = RawParticipant("lan_bench_raw_pub");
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
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The message a pair's cycle sends: one Cartesian command.
  mox_msgs::msg::MotionCommands msg;
  msg.cartesian_commands().pose() = {0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f};
  uint64_t raw_seq = 0;

  const size_t capacity = static_cast<size_t>(seconds) * 1000;
  TaskRecord rec0(capacity), rec1(capacity), ref(capacity);
  TaskRecord* records[2] = {&rec0, &rec1};
  auto pair_task = [&](int i) {
    return [&, i] {
      const int64_t wake = NowNs();
      const bool measure = records[i]->measuring.load(std::memory_order_relaxed);
      t_allocations = 0;
      t_counting = measure;
      const int64_t t0 = NowNs();
      pairs[static_cast<size_t>(i)]->Step();
      const int64_t t1 = NowNs();
      t_counting = false;
      if (measure) records[i]->Add(wake, t0, t1, t_allocations);
    };
  };
  tavrel::mox::Scheduler scheduler;
  const int top = scheduler.max_priority();
  scheduler.AddTask(pair_task(0), "StepTeleop[0]", 1, top, -1);
  scheduler.AddTask(pair_task(1), "StepTeleop[1]", 1, top - 1, -1);
  scheduler.AddTask(
      [&] {
        const int64_t wake = NowNs();
        const bool measure = ref.measuring.load(std::memory_order_relaxed);
        t_allocations = 0;
        t_counting = measure;
        const int64_t t0 = NowNs();
        for (int k = 0; k < 2; ++k) {
          msg.sequence_num(++raw_seq);
          writer->write(&msg);
        }
        const int64_t t1 = NowNs();
        t_counting = false;
        if (measure) ref.Add(wake, t0, t1, t_allocations);
      },
      "RawReference", 1, top - 2, -1);
  scheduler.Start();
  for (auto& pair : pairs) {
    pair->Start();
    pair->Engage(true);
  }

  // Warm-up, then the measured run with the leaders pushed back and forth.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (TaskRecord* r : {&rec0, &rec1, &ref}) r->measuring.store(true);
  for (int s = 0; s < seconds; ++s) {
    const char* push = s % 2 == 0 ? " operator_wrench 3 0 0 0 0 0" : " operator_wrench -3 0 0 0 0 0";
    sim.Command(serials[0] + push);
    sim.Command(serials[2] + push);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (TaskRecord* r : {&rec0, &rec1, &ref}) r->measuring.store(false);
  scheduler.Stop();
  bool still_started = true;
  for (auto& pair : pairs) still_started = still_started && pair->started();
  for (auto& pair : pairs) pair->Stop();

  std::fprintf(child.to, "quit\n");
  std::fflush(child.to);
  waitpid(child.pid, nullptr, 0);
  publisher->delete_datawriter(writer);
  p->delete_publisher(publisher);
  p->delete_topic(topic);
  fdds::DomainParticipantFactory::get_instance()->delete_participant(p);

  std::vector<double> steps, wake;
  uint64_t allocations = 0;
  size_t overruns = 0;
  for (TaskRecord* r : records) {
    steps.insert(steps.end(), r->work_us.begin(), r->work_us.end());
    const std::vector<double> late = Lateness(r->wake_ns);
    wake.insert(wake.end(), late.begin(), late.end());
    allocations += r->allocations;
  }
  for (double us : steps) overruns += us > 990.0;
  const double p50 = Percentile(steps, 50), p99 = Percentile(steps, 99), max = Percentile(steps, 100);
  const double ref50 = Percentile(ref.work_us, 50), ref99 = Percentile(ref.work_us, 99);
  std::printf("pairs=2 seconds=%d steps=%zu pairs_still_started=%d\n", seconds, steps.size(), still_started ? 1 : 0);
  std::printf("metric=lan_step_us p50=%.2f p99=%.2f max=%.2f ref_p50=%.2f ref_p99=%.2f ratio=%.2f\n", p50, p99, max,
              ref50, ref99, ref99 > 0 ? p99 / ref99 : 0.0);
  std::printf("metric=lan_step_allocations total=%llu per_step=%.4f ref_total=%llu\n",
              static_cast<unsigned long long>(allocations),
              steps.empty() ? 0.0 : static_cast<double>(allocations) / static_cast<double>(steps.size()),
              static_cast<unsigned long long>(ref.allocations));
  std::printf("metric=lan_overruns count=%zu of=%zu budget_us=990\n", overruns, steps.size());
  std::printf("metric=scheduler_wakeup_us p50=%.1f p99=%.1f max=%.1f\n", Percentile(wake, 50), Percentile(wake, 99),
              Percentile(wake, 100));
  return still_started ? 0 : 1;
}
