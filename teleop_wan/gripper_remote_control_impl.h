// The implementation of the public gripper control class: one router
// session and one site client per pair of the WAN object it was built on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <tavrel/qov/gripper_remote_control.h>
#include <tavrel/qov/transparent_wan.h>

#include "teleop_service/network_settings.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/gripper_remote_client.h"

namespace tavrel {
namespace qov_client {

// What gripper control takes from the WAN object: its role, its pairs (the
// pair call throws std::invalid_argument past the last pair) and this
// site's robot of each pair.
struct GripperPairSource {
  std::function<qov::Role()> role;
  std::function<std::pair<std::string, std::string>(unsigned int)> robot_pair_sn;
  std::function<std::shared_ptr<mox::Robot>(unsigned int)> instance;
};

// The pairs, role and robots of a WAN object, read while the gripper control
// is built (the source must not outlive `teleop`).
GripperPairSource PairSourceOf(const qov::TransparentCartesianTeleopWAN& teleop);

// Opens a pair's session from the router settings; tests open it otherwise.
using GripperSessionOpener =
    std::function<std::shared_ptr<teleop_service::TeleopSession>(const teleop_service::NetworkCfgPro&)>;

// The router session of the settings (client over QUIC with mutual TLS).
std::shared_ptr<teleop_service::TeleopSession> OpenRouterSession(const teleop_service::NetworkCfgPro& cfg);

// Builds the implementation: one session and client per pair, errors
// retagged with the class's tag; on failure what was built is released
// again, in reverse order.
std::unique_ptr<qov::GripperRemoteControl::Impl> MakeGripperRemoteControlImpl(
    const GripperPairSource& source, const qov::NetworkCfgPro& network_cfg, bool verbose,
    const GripperSessionOpener& open_session = OpenRouterSession);

}  // namespace qov_client

namespace qov {

class GripperRemoteControl::Impl {
 public:
  Impl() = default;
  // Logs the exit line of a built object, then releases the sessions and
  // the clients, the last of each pair closing its session.
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The construction steps that the retagging covers.
  void Build(const qov_client::GripperPairSource& source, const NetworkCfgPro& network_cfg, bool verbose,
             const qov_client::GripperSessionOpener& open_session);

  // The pair's client; std::invalid_argument for an idx not below num_pairs_.
  qov_client::GripperRemoteControlClient& Client(unsigned int idx) const;

  // Written by Build only.
  std::array<std::shared_ptr<qov_client::GripperRemoteControlClient>, kMaxRobotPairsNum> clients_;
  std::array<std::shared_ptr<teleop_service::TeleopSession>, kMaxRobotPairsNum> sessions_;
  uint64_t num_pairs_ = 0;
  bool built_ = false;  // set once construction succeeded: only then the exit line
};

}  // namespace qov
}  // namespace tavrel
