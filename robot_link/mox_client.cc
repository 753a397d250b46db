#include "robot_link/mox_client.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "middleware/pause.h"
#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

namespace {

// Silence after which the link counts as lost, and the monitor periods.
constexpr int64_t kSilenceLimitNs = 1000000000;
// Basic states older than this mean the controller stopped sending them; at
// 1 kHz that is hundreds of missed samples, well past any scheduling hiccup.
constexpr int64_t kStatesStaleNs = 500000000;
constexpr uint32_t kConnectionPeriodMs = 10;
// The most one look of the connection monitor adds to a silence: five periods.
constexpr int64_t kMaxSilenceStepNs = 5 * int64_t{kConnectionPeriodMs} * 1000000;
constexpr uint32_t kTimelinessPeriodMs = 1;
constexpr int kConnectWaitSteps = 10;
constexpr uint32_t kConnectWaitStepMs = 200;
constexpr int64_t kTimelinessWindowNs = 1000000000;
// Real-time priority of the states readers: above all normal work, far
// below the library's 1 kHz tasks at the top of the range.
constexpr int kReceivePriority = 1;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The threads of this process now.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    const long id = std::strtol(entry->d_name, nullptr, 10);
    if (id > 0) ids.insert(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return ids;
}

std::string ThreadName(pid_t id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

RealtimeReceiveThreads::RealtimeReceiveThreads() {
  int policy = SCHED_OTHER;
  sched_param current{};
  if (pthread_getschedparam(pthread_self(), &policy, &current) == 0) {
    maker_realtime_ = policy == SCHED_FIFO || policy == SCHED_RR;
  }
  if (maker_realtime_) return;
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  maker_name_ = name;
  before_ = ThreadIds();
}

void RealtimeReceiveThreads::RaiseNewThreads() {
  if (maker_realtime_) return;
  sched_param raised{};
  raised.sched_priority = kReceivePriority;
  bool refused = false;
  for (const pid_t id : ThreadIds()) {
    if (before_.count(id) != 0 || ThreadName(id) != maker_name_) continue;
    refused = refused || ::sched_setscheduler(id, SCHED_FIFO, &raised) != 0;
  }
  if (refused) spdlog::debug("[tavrel::mox::Robot] States are read at normal priority: no right to a real-time one");
}

MOXClient::MOXClient(const std::vector<std::string>& interface_whitelist, bool verbose)
    : default_node("tavrel_mox_default_node", 0, kDomainId, interface_whitelist),
      rt_node("tavrel_mox_rt_udp_node", kDomainId, interface_whitelist),
      verbose(verbose) {
  rt_receive_priority.RaiseNewThreads();
}

MOXClient::~MOXClient() {
  exit_requested.store(true);
  if (connection_monitor.joinable()) {
    connection_monitor.join();
    spdlog::debug("Connection monitor thread exited");
  }
  if (timeliness_monitor.joinable()) {
    timeliness_monitor.join();
    spdlog::debug("Timeliness monitor thread exited");
  }
  if (verbose) spdlog::info(">>>>> Tavrel MOX exited <<<<<");
  // Members then go in reverse order of declaration: heartbeat, components,
  // real-time participant, reliable participant.
}

ZelSt MOXClient::InitMiddleware(const std::string& serial_number, bool lite) {
  const std::string suffix = TopicSuffix(serial_number);
  spdlog::debug("[tavrel::mox::Robot] Middleware topic suffix: [{}]", suffix);
  spdlog::debug("[tavrel::mox::Robot] Starting communication services ...");
  if (!lite) {
    auto hb = std::make_shared<middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(
        rt_node.participant, kHeartbeatTopicPrefix + suffix);
    hb->InitializeRealtimeSocketProfile(false);
    middleware2::PauseMs(100);
    heartbeat_pub = std::move(hb);
  }
  ZelSt st;
  if (!lite) {
    st = motion_cmds_pub.Init(rt_node, suffix);
    if (_ZelIsFailure(st)) return st;
  }
  st = rt_states_sub.Init(rt_node, suffix);
  if (_ZelIsFailure(st)) return st;
  st = operations_rpc.Init(default_node, suffix);
  if (_ZelIsFailure(st)) return st;
  if (!lite) {
    st = data_stream.Init(rt_node, suffix);
    if (_ZelIsFailure(st)) return st;
    st = log_event.Init(default_node, suffix);
    if (_ZelIsFailure(st)) return st;
  }
  st = data_rpc.Init(default_node, suffix);
  if (_ZelIsFailure(st)) return st;
  spdlog::debug("[tavrel::mox::Robot] Communication services started");
  return _MakeZelState(kZelOk);
}

void MOXClient::Init(const std::string& serial_number, bool lite) {
  // A second Init would start the monitors twice.
  if (init_called_) throw std::logic_error("[tavrel::mox::Robot] Communication services already started");
  init_called_ = true;
  if (!_ZelIsOk(InitMiddleware(serial_number, lite))) {
    throw std::runtime_error("[tavrel::mox::Robot] Failed to start communication services");
  }
  if (lite) return;
  connection_monitor = std::thread([this] { MonitorConnection(rt_states_sub); });
  pthread_setname_np(connection_monitor.native_handle(), "mox_connection");
  timeliness_monitor = std::thread([this] { MonitorTimeliness(rt_states_sub); });
  pthread_setname_np(timeliness_monitor.native_handle(), "mox_timeliness");
  if (verbose) spdlog::info("[tavrel::mox::Robot] Searching for [{}] ...", serial_number);
  for (int i = 0; i < kConnectWaitSteps; ++i) {
    if (connected.load()) break;
    middleware2::PauseMs(kConnectWaitStepMs);
  }
  if (connected.load()) return;
  throw std::runtime_error(
      "[tavrel::mox::Robot] Failed to connect to [" + serial_number +
      "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) Ethernet "
      "connection with the target robot is established; c) The specified serial number of the "
      "target robot is correct; d) No firewall is active or this MOX program is whitelisted; e) MOX "
      "version is compatible with the target robot's software version");
}

void MOXClient::MonitorConnection(const RealtimeStatesSub& rt_states) {
  const std_msgs::msg::Bool heartbeat;  // data false, reused for the thread's life
  uint64_t last_count = 0;
  int64_t last_basic_ns = 0;
  // Silence is what this thread saw while it ran, not the wall time since the
  // last sample: the real-time caller that reads the verdict keeps running
  // when this thread and the stream readers (normal priority) are starved.
  SilenceJudge states_silence(kSilenceLimitNs, kMaxSilenceStepNs);
  SilenceJudge basic_silence(kStatesStaleNs, kMaxSilenceStepNs);
  bool was_connected = false;
  while (!exit_requested.load()) {
    middleware2::PauseMs(kConnectionPeriodMs);
    if (!heartbeat_pub->writer->write(const_cast<std_msgs::msg::Bool*>(&heartbeat)) && verbose) {
      spdlog::warn("[tavrel::mox::Robot] Missed 1 heartbeat signal transmission");
    }
    const int64_t now = SteadyNowNs();
    const uint64_t count = rt_states.message_count.load();
    const bool link_up = !states_silence.Look(now, count != last_count);
    last_count = count;
    const int64_t basic_ns = data_stream.LastBasicSampleNs();
    // Not stale before the first basic sample: the link judgement covers that.
    basic_states_stale.store(basic_silence.Look(now, basic_ns != last_basic_ns) && basic_ns != 0);
    last_basic_ns = basic_ns;
    if (link_up && !was_connected) {
      was_connected = true;
      if (verbose) spdlog::info("[tavrel::mox::Robot] Connected to the robot");
    }
    if (!link_up && was_connected) {
      was_connected = false;
      if (verbose) spdlog::warn("[tavrel::mox::Robot] Disconnected from the robot, waiting for reconnection ...");
    }
    connected.store(link_up);
  }
}

void MOXClient::MonitorTimeliness(RealtimeStatesSub& rt_states) {
  while (!exit_requested.load()) {
    const int64_t now = SteadyNowNs();
    if (rt_states.message_count.load() == 0) {
      // The window starts with the first real-time sample, so a fresh
      // connection never compares against an invented count of 0.
      timeliness_limit_reached.store(false);
    } else {
      const uint64_t failures = rt_states.TimelinessFailures();
      // A count that goes backwards means the controller restarted: start over.
      if (!timeliness_samples.empty() && failures < timeliness_samples.back().failures) {
        timeliness_samples.clear();
      }
      timeliness_samples.push_back({now, failures});
      while (timeliness_samples.front().time_ns < now - kTimelinessWindowNs) {
        timeliness_samples.pop_front();
      }
      const uint32_t diff = static_cast<uint32_t>(timeliness_samples.back().failures) -
                            static_cast<uint32_t>(timeliness_samples.front().failures);
      const double limit = (1000.0 * timeliness_failure_limit.load()) * 0.01;
      timeliness_limit_reached.store(static_cast<double>(diff) > limit);
    }
    middleware2::PauseMs(kTimelinessPeriodMs);
  }
}

}  // namespace mox_impl
}  // namespace tavrel
