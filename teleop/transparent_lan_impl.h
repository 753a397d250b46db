// Implementation object of tavrel::qov::TransparentCartesianTeleopLAN.
// Internal: the demo and the tests reach the pairs' clients through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/mox/scheduler.h>
#include <tavrel/qov/transparent_lan.h>

#include "teleop/contained_cycle.h"
#include "teleop/init_stop.h"
#include "teleop/transparent_lan_client.h"

namespace tavrel {
namespace qov {

class TransparentCartesianTeleopLAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The body of pair idx's task: the client's cycle behind a barrier that
  // lets nothing out of the task.
  void StepTeleop(unsigned int idx) noexcept;
  void HomeAll();
  // Throws the index error unless idx < num_pairs_.
  qov_client::TransparentLANClient& Client(unsigned int idx) const;
  // The clients' Stop of the pairs set in `pairs`, in index order, once an
  // Init under way over any of them has ended.
  void StopPairs(uint32_t pairs);

  std::array<std::shared_ptr<qov_client::TransparentLANClient>, kMaxRobotPairsNum> clients_;
  uint64_t num_pairs_ = 0;
  std::unique_ptr<mox::Scheduler> scheduler_;
  // Lets Stop and StopWithIdx, from another thread, end an Init under way.
  qov_client::InitStop init_stop_;

 private:
  bool tasks_running_ = false;  // construction and teardown only
  // Task thread of pair i only: its barrier's log rate limit.
  std::array<qov_client::RateLimiter, kMaxRobotPairsNum> barrier_log_{
      qov_client::RateLimiter(1000000000), qov_client::RateLimiter(1000000000)};
};

}  // namespace qov
}  // namespace tavrel
