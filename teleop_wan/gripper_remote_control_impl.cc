/*
 * Builds and serves the gripper control handle for the robot pairs of a WAN teleop object.
 * PairSourceOf wraps the WAN object's role, pair serials and robots as callables.
 * MakeGripperRemoteControlImpl hands those callables and a session opener to Impl::Build, which
 * opens one session and one client per pair until the pair call throws or the array bound is
 * reached. built_ is set only after Build returns. Each public gripper operation goes through
 * Impl::Client, which checks the index against num_pairs_ and then forwards to that pair's client;
 * the destructor releases the sessions, then the clients.
 */
#include "teleop_wan/gripper_remote_control_impl.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include <tavrel/mox/robot.h>

#include "teleop/config_checks.h"

namespace tavrel {
namespace qov_client {

GripperPairSource PairSourceOf(const qov::TransparentCartesianTeleopWAN& teleop) {
  GripperPairSource source;
  // Each callable captures teleop by reference and reads it only when called, so every call sees
  // the WAN object's state at that moment.
  source.role = [&teleop] { return teleop.role(); };
  source.robot_pair_sn = [&teleop](unsigned int idx) { return teleop.robot_pair_sn(idx); };
  source.instance = [&teleop](unsigned int idx) { return teleop.instance(idx); };
  return source;
}

std::shared_ptr<teleop_service::TeleopSession> OpenRouterSession(const teleop_service::NetworkCfgPro& cfg) {
  return std::make_shared<teleop_service::TeleopSession>(cfg);
}

std::unique_ptr<qov::GripperRemoteControl::Impl> MakeGripperRemoteControlImpl(const GripperPairSource& source,
                                                                               const qov::NetworkCfgPro& network_cfg,
                                                                               bool verbose,
                                                                               const GripperSessionOpener& open_session) {
  auto impl = std::make_unique<qov::GripperRemoteControl::Impl>();
  RethrowWithTag(kGripperTag, [&] { impl->Build(source, network_cfg, verbose, open_session); });
  // Reached only when Build returned normally. If Build throws, the exception leaves this function
  // and impl is destroyed on the way out; its destructor releases whatever pairs were opened and
  // skips the exit line, because built_ is still false.
  impl->built_ = true;
  return impl;
}

}  // namespace qov_client

namespace qov {

GripperRemoteControl::Impl::~Impl() {
  if (built_) {
    spdlog::info(">>>>> Tavrel QOV gripper teleop exited <<<<<");
  }
  // A session closes with its client, the last holder.
  for (size_t i = sessions_.size(); i-- > 0;) sessions_[i].reset();
  // Both loops count down from the last slot; slots that Build never filled hold null, and reset
  // does nothing on them.
  for (size_t i = clients_.size(); i-- > 0;) clients_[i].reset();
}

void GripperRemoteControl::Impl::Build(const qov_client::GripperPairSource& source, const NetworkCfgPro& network_cfg,
                                       bool verbose, const qov_client::GripperSessionOpener& open_session) {
  const std::string tag = qov_client::kGripperTag;
  // Checked before any pair is read, so an empty path opens no session.
  if (network_cfg.client_config_file.empty()) {
    throw std::invalid_argument(tag + " client_config_file is empty.");
  }
  // Read once, so every client of this object gets the same role.
  const Role role = source.role();
  // The bound is also the size of clients_ and sessions_, so idx always names an existing slot.
  for (unsigned int idx = 0; idx < kMaxRobotPairsNum; ++idx) {
    std::pair<std::string, std::string> pair;
    try {
      // Only this call's std::invalid_argument ends the loop. A throw from instance, from loading
      // the settings, from opening the session or from building the client leaves Build.
      pair = source.robot_pair_sn(idx);
    } catch (const std::invalid_argument&) {
      break;  // the WAN object has no pair idx
    }
    // Read anew for every pair.
    const teleop_service::NetworkCfgPro settings =
        teleop_service::LoadNetworkCfgProFromFile(network_cfg.client_config_file);
    // The session is stored first, so the client is built on that same shared session. Example:
    // with two pairs, idx 0 and 1 fill their slots, the pair call for idx 2 throws, and num_pairs_
    // ends at 2.
    sessions_[idx] = open_session(settings);
    clients_[idx] = std::make_shared<qov_client::GripperRemoteControlClient>(pair, source.instance(idx),
                                                                            sessions_[idx], role, verbose);
    // Counted only after both slots of the pair are set, so slots 0 up to num_pairs_ - 1 are
    // always filled.
    ++num_pairs_;
  }
  if (num_pairs_ == 0) {
    throw std::invalid_argument(tag + " The referenced TransparentCartesianTeleopWAN instance has no connected robot pair");
  }
}

qov_client::GripperRemoteControlClient& GripperRemoteControl::Impl::Client(unsigned int idx) const {
  // With two pairs, idx 0 and 1 pass and idx 2 throws; idx is unsigned, so no negative index can
  // reach here.
  if (idx >= num_pairs_) {
    throw std::invalid_argument(std::string(qov_client::kGripperTag) + " Input parameter [idx] is outside the valid range");
  }
  return *clients_[idx];
}

// The handle's operations: the index check, then the pair's client.

GripperRemoteControl::GripperRemoteControl(const TransparentCartesianTeleopWAN& teleop,
                                           const NetworkCfgPro& network_cfg, bool verbose)
    : pimpl_(qov_client::MakeGripperRemoteControlImpl(qov_client::PairSourceOf(teleop), network_cfg, verbose)) {}

// Defaulted here, where Impl is a complete type, because the unique_ptr must destroy it.
GripperRemoteControl::~GripperRemoteControl() = default;

mox::GripperStates GripperRemoteControl::states(unsigned int idx) const { return pimpl_->Client(idx).states(); }

mox::GripperLimits GripperRemoteControl::params(unsigned int idx) const { return pimpl_->Client(idx).params(); }

void GripperRemoteControl::Enable(unsigned int idx, const std::string& gripper_name) {
  pimpl_->Client(idx).Enable(gripper_name);
}

void GripperRemoteControl::Disable(unsigned int idx) { pimpl_->Client(idx).Disable(); }

void GripperRemoteControl::Init(unsigned int idx) { pimpl_->Client(idx).Init(); }

void GripperRemoteControl::EnableLocal(unsigned int idx, const std::string& gripper_name) {
  pimpl_->Client(idx).EnableLocal(gripper_name);
}

void GripperRemoteControl::Move(unsigned int idx, double width, double velocity, double force_limit) {
  pimpl_->Client(idx).Move(width, velocity, force_limit);
}

void GripperRemoteControl::Grasp(unsigned int idx, double force) { pimpl_->Client(idx).Grasp(force); }

void GripperRemoteControl::Stop(unsigned int idx) { pimpl_->Client(idx).Stop(); }

// Hands out the client's robot pointer, which the caller then shares.
std::shared_ptr<mox::Robot> GripperRemoteControl::instance(unsigned int idx) const {
  return pimpl_->Client(idx).robot();
}

bool GripperRemoteControl::fault(unsigned int idx) const {
  const std::shared_ptr<mox::Robot> robot = pimpl_->Client(idx).robot();  // held for the call
  return robot->fault();
}

}  // namespace qov
}  // namespace tavrel
