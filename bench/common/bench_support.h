// Pieces the benchmark programs share: heap allocation counting on the
// threads that ask for it, the monotonic clock, percentiles, per-task step
// records, a copy of the program as a child process, and the raw DDS
// reference (a writer of the motion-commands message with the robot link's
// real-time QoS and transport, read by a copy of the benchmark program in
// another process). Include in exactly one translation unit of a program:
// it defines malloc, calloc and realloc.
#pragma once

#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"

// ---- heap allocation counting on the threads that set t_counting ----
// Counted at malloc: Eigen and Fast DDS allocate with malloc directly, and
// operator new ends there too.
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

namespace tavrel::bench {

namespace fdds = eprosima::fastdds::dds;

// The counter must see both allocations of a new vector (the object and its
// elements), or "0 per step" would mean nothing.
inline bool AllocationCounterWorks() {
  t_allocations = 0;
  t_counting = true;
  std::vector<int>* probe = new std::vector<int>(3);
  t_counting = false;
  delete probe;
  const bool works = t_allocations >= 2;
  t_allocations = 0;
  return works;
}

inline int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double Percentile(std::vector<double> v, double p) {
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
  void Add(int64_t wake, int64_t t0, int64_t t1, uint64_t allocs) {
    if (wake_ns.size() == wake_ns.capacity()) return;  // past the planned run: not recorded
    wake_ns.push_back(wake);
    work_us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    allocations += allocs;
  }
  // Runs `work` as one measured step of this task when measuring is on.
  template <typename Work>
  void Measure(Work&& work) {
    const int64_t wake = NowNs();
    const bool measure = measuring.load(std::memory_order_relaxed);
    t_allocations = 0;
    t_counting = measure;
    const int64_t t0 = NowNs();
    work();
    const int64_t t1 = NowNs();
    t_counting = false;
    if (measure) Add(wake, t0, t1, t_allocations);
  }
  std::vector<int64_t> wake_ns;
  std::vector<double> work_us;
  uint64_t allocations = 0;
  std::atomic<bool> measuring{false};  // set by main once warm-up is over
};

// Wake-up lateness (us) against a 1 ms grid anchored at the earliest wake-up.
inline std::vector<double> Lateness(const std::vector<int64_t>& wake) {
  std::vector<double> off;
  for (size_t i = 0; i < wake.size(); ++i) {
    off.push_back(static_cast<double>(wake[i] - wake[0]) / 1000.0 - 1000.0 * static_cast<double>(i));
  }
  if (off.empty()) return off;
  const double anchor = *std::min_element(off.begin(), off.end());
  for (double& v : off) v -= anchor;
  return off;
}

// ---- a copy of this program, its standard input and output as pipes ----

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

inline Child SpawnSelf(const std::vector<std::string>& args) {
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

inline std::string ReadLine(FILE* f) {
  std::string out;
  for (int ch; (ch = std::fgetc(f)) != EOF && ch != '\n';) out += static_cast<char>(ch);
  return out;
}

inline void SendLine(const Child& child, const char* line) {
  std::fprintf(child.to, "%s\n", line);
  std::fflush(child.to);
}

// ---- the raw reference: one participant per side, QoS written out by hand ----

inline fdds::DomainParticipant* RawParticipant(const char* name) {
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

// Takes and drops every sample.
class DropListener : public fdds::DataReaderListener {
 public:
  void on_data_available(fdds::DataReader* reader) override {
    while (reader->take_next_sample(&msg, &info) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
    }
  }
  mox_msgs::msg::MotionCommands msg;
  fdds::SampleInfo info;
};

// The reader side, run by a copy of the program: `listener` takes the
// samples; says READY, then hands every line of standard input to `on_line`
// until "quit" or the end of the input.
template <typename OnLine>
int RunRawSubscriber(const std::string& topic_name, fdds::DataReaderListener& listener, OnLine&& on_line) {
  fdds::DomainParticipant* p = RawParticipant("bench_raw_sub");
  fdds::TypeSupport type(new mox_msgs::msg::MotionCommandsPubSubType());
  type.register_type(p);
  fdds::Subscriber* sub = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  fdds::Topic* topic = p->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  fdds::DataReaderQos rq;
  sub->get_default_datareader_qos(rq);
  RealtimeQos(rq);
  fdds::DataReader* reader = sub->create_datareader(topic, rq, &listener);
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    on_line(line);
  }
  sub->delete_datareader(reader);
  p->delete_subscriber(sub);
  p->delete_topic(topic);
  fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
  return 0;
}

// The reader side that only drops what it reads.
inline int RunRawSubscriber(const std::string& topic_name) {
  DropListener listener;
  return RunRawSubscriber(topic_name, listener, [](const std::string&) {});
}

// The raw writer with its reader in another process, started by the
// constructor as a copy of the program with `child_args` (which make it run
// RunRawSubscriber on `topic_name`), matched before use.
class RawReference {
 public:
  RawReference(const std::string& topic_name, const std::vector<std::string>& child_args) {
    child_ = SpawnSelf(child_args);
    ready_ = ReadLine(child_.from) == "READY";
    participant_ = RawParticipant("bench_raw_pub");
    fdds::TypeSupport type(new mox_msgs::msg::MotionCommandsPubSubType());
    type.register_type(participant_);
    publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    topic_ = participant_->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::DataWriterQos wq;
    publisher_->get_default_datawriter_qos(wq);
    RealtimeQos(wq);
    wq.publish_mode().kind = fdds::SYNCHRONOUS_PUBLISH_MODE;
    writer_ = publisher_->create_datawriter(topic_, wq);
    fdds::PublicationMatchedStatus matched;
    for (int i = 0; i < 500; ++i) {
      writer_->get_publication_matched_status(matched);
      if (matched.current_count > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The usual child: `program` --raw-subscriber <topic>.
  RawReference(const std::string& program, const std::string& topic_name)
      : RawReference(topic_name, {program, "--raw-subscriber", topic_name}) {}
  ~RawReference() {
    SendLine(child_, "quit");
    waitpid(child_.pid, nullptr, 0);
    publisher_->delete_datawriter(writer_);
    participant_->delete_publisher(publisher_);
    participant_->delete_topic(topic_);
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  RawReference(const RawReference&) = delete;
  RawReference& operator=(const RawReference&) = delete;

  bool ready() const { return ready_; }
  // The reader's process, for commands beyond "quit" (sent on destruction).
  const Child& child() const { return child_; }
  // Writes `msg` numbered with the next sequence number.
  void Write(mox_msgs::msg::MotionCommands& msg) {
    msg.sequence_num(++seq_);
    writer_->write(&msg);
  }
  // Writes `msg` with the sequence number it carries.
  void WriteAsIs(mox_msgs::msg::MotionCommands& msg) { writer_->write(&msg); }

 private:
  Child child_;
  bool ready_ = false;
  fdds::DomainParticipant* participant_ = nullptr;
  fdds::Publisher* publisher_ = nullptr;
  fdds::Topic* topic_ = nullptr;
  fdds::DataWriter* writer_ = nullptr;
  uint64_t seq_ = 0;
};

}  // namespace tavrel::bench
