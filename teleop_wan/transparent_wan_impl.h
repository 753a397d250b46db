// Implementation object of tavrel::qov::TransparentCartesianTeleopWAN.
// Internal: tests and benchmarks reach the pairs' clients through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/mox/scheduler.h>
#include <tavrel/qov/transparent_wan.h>

#include "teleop/contained_cycle.h"
#include "teleop_wan/transparent_wan_client.h"

namespace tavrel {
namespace teleop_service {
class TeleopSession;
}  // namespace teleop_service

namespace qov {

class TransparentCartesianTeleopWAN::Impl {
  // Task thread of pair i only: its barrier's log rate limit. First, so it
  // outlives the tasks whatever happens to the scheduler.
  std::array<qov_client::RateLimiter, kMaxRobotPairsNum> barrier_log_{
      qov_client::RateLimiter(1000000000), qov_client::RateLimiter(1000000000)};

 public:
  // Everything is opened, connected and started here; a failure releases
  // what was built so far (no stop sequence) and throws.
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
       const NetworkCfgStd& network_cfg, bool verbose);
  // Stops every pair, then the tasks, whatever one of them raises.
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Throws the index error unless idx < num_pairs_.
  qov_client::TransparentWANClient& Client(unsigned int idx) const;
  // Bring-up of the given pairs, one stage for all of them after the other.
  void InitPairs(const std::vector<unsigned int>& pairs, bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor);
  void HomeAll();
  // The body of pair idx's task; never lets anything out.
  void StepTeleop(unsigned int idx) noexcept;

  // Written during construction only, read without a lock afterwards.
  std::array<std::shared_ptr<qov_client::TransparentWANClient>, kMaxRobotPairsNum> clients_;
  std::shared_ptr<teleop_service::TeleopSession> session_;
  uint64_t num_pairs_ = 0;
  Role role_ = UNKNOWN;
  std::vector<std::pair<std::string, std::string>> robot_pairs_sn_;
  std::unique_ptr<mox::Scheduler> scheduler_;

 private:
  void InitRobotPairs(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role);

  bool tasks_running_ = false;  // construction and teardown only
};

}  // namespace qov
}  // namespace tavrel
