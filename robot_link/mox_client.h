// Per-robot connection root: two participants, six components, the heartbeat
// and the connection and timeliness monitors. Members are public because the
// robot client calls the components directly.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/base/status.h>

#include "middleware/nodes.h"
#include "middleware/publisher.h"
#include "robot_link/jeb_data_rpc.h"
#include "robot_link/jeb_data_stream.h"
#include "robot_link/jeb_log_event.h"
#include "robot_link/messages.h"
#include "robot_link/motion_commands_pub.h"
#include "robot_link/operations_rpc.h"
#include "robot_link/realtime_states_sub.h"

namespace tavrel {
namespace mox_impl {

// Judges a stream silent from the looks a monitor thread takes at it, not
// from wall time alone: a look adds the time since the previous one, at most
// `max_step_ns`. A monitor that could not run for a while (a loaded machine
// that starves our own threads, the stream's reader with them) then does not
// count that while as silence, yet at its own period on an idle machine it
// reaches the limit as the wall clock does.
class SilenceJudge {
 public:
  // Silent from the start: a stream counts as lost until its first sample.
  SilenceJudge(int64_t limit_ns, int64_t max_step_ns)
      : limit_ns_(limit_ns), max_step_ns_(max_step_ns), silence_ns_(limit_ns + 1) {}
  // One look at `now_ns` (steady clock); `fresh`: a sample came since the
  // last look. Returns whether the silence is over the limit.
  bool Look(int64_t now_ns, bool fresh) {
    if (fresh) {
      silence_ns_ = 0;
    } else if (last_look_ns_ != 0 && silence_ns_ <= limit_ns_) {
      const int64_t step = now_ns - last_look_ns_;
      silence_ns_ += step < 0 ? 0 : (step > max_step_ns_ ? max_step_ns_ : step);
    }
    last_look_ns_ = now_ns;
    return silence_ns_ > limit_ns_;
  }

 private:
  int64_t limit_ns_;
  int64_t max_step_ns_;
  int64_t silence_ns_;
  int64_t last_look_ns_ = 0;
};

// Gives the threads the real-time participant starts a low real-time
// priority, so they read the states stream ahead of normal work. They are
// raised once the participant is made, not made from a raised thread: making
// it waits on locks that running participants' threads take too, and a maker
// at their priority could never run again on processors they keep busy.
// Without the right to it, nothing changes; a real-time maker passes its own
// priority on by itself.
class RealtimeReceiveThreads {
 public:
  RealtimeReceiveThreads();  // notes the threads alive now
  RealtimeReceiveThreads(const RealtimeReceiveThreads&) = delete;
  RealtimeReceiveThreads& operator=(const RealtimeReceiveThreads&) = delete;
  // Raises the threads started since that bear the maker's name (the
  // participant's threads inherit it; other threads of ours are named).
  void RaiseNewThreads();

 private:
  std::set<pid_t> before_;
  std::string maker_name_;
  bool maker_realtime_ = false;
};

class MOXClient {
 public:
  static constexpr uint32_t kDomainId = 10;

  struct TimelinessSample {
    int64_t time_ns;
    uint64_t failures;
  };

  MOXClient(const std::vector<std::string>& interface_whitelist, bool verbose);
  virtual ~MOXClient();
  MOXClient(const MOXClient&) = delete;
  MOXClient& operator=(const MOXClient&) = delete;

  // Opens the services of the robot; unless lite, starts the monitors and waits
  // up to about 2 s for the robot. Throws std::runtime_error on failure.
  void Init(const std::string& serial_number, bool lite);
  ZelSt InitMiddleware(const std::string& serial_number, bool lite);
  void MonitorConnection(const RealtimeStatesSub& rt_states);
  void MonitorTimeliness(RealtimeStatesSub& rt_states);

  middleware2::DefaultNode default_node;
  RealtimeReceiveThreads rt_receive_priority;  // notes the threads before rt_node is made
  middleware2::RealtimeUdpNode rt_node;
  JEBDataRpc data_rpc;
  JEBDataStream data_stream;
  JEBLogEvent log_event;
  RealtimeStatesSub rt_states_sub;
  MotionCommandsPub motion_cmds_pub;
  OperationsRPC operations_rpc;
  std::thread connection_monitor;
  std::thread timeliness_monitor;
  std::atomic<bool> connected{false};                 // written by the connection monitor; read by anyone
  // Basic states came, then stopped over the limit; written by the connection monitor, read by anyone.
  std::atomic<bool> basic_states_stale{false};
  std::atomic<bool> timeliness_limit_reached{false};  // written by the timeliness monitor; read by anyone
  std::atomic<bool> exit_requested{false};            // raised by the destructor; read by both monitors
  std::shared_ptr<middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>> heartbeat_pub;
  bool verbose;
  std::atomic<double> timeliness_failure_limit{2.0};  // percent; written by the robot client, read by the timeliness monitor
  std::deque<TimelinessSample> timeliness_samples;    // timeliness monitor thread only

 private:
  bool init_called_ = false;  // caller's thread only
};

}  // namespace mox_impl
}  // namespace tavrel
