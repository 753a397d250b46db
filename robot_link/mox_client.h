// Per-robot connection root: two participants, six components, the heartbeat
// and the connection and timeliness monitors. Members are public because the
// robot client calls the components directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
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
