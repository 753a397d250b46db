// Control modes, enabling, fault clearing, brakes and automatic recovery.
#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "foundation/impl_access.h"
#include "robot/robot_impl.h"
#include "robot/robot_waits.h"

namespace tavrel {
namespace mox {

namespace {

const std::string kSwitchTag = "[tavrel::mox::Robot::SwitchMode]";

// Longest wait for the joints to stop after a switch to IDLE; the switch goes on
// afterwards whether or not they stopped.
constexpr int kIdleStandstillCapMs = 700;
// Longest wait for the real-time states to show a mode the robot accepted.
// They arrive every millisecond, so this only runs out on a robot that did
// not switch or a link that stopped delivering.
constexpr int kModeReportDeadlineMs = 2000;
// Longest wait for automatic recovery to bring the joints to rest.
constexpr int kRecoveryDeadlineSec = 60;

}  // namespace

void Robot::Impl::SwitchMode(Mode mode) {
  const int value = static_cast<int>(mode);
  if (value < 1 || value > 11) {
    throw std::invalid_argument(kSwitchTag + " Invalid control mode input");
  }
  if (robot_model == robot_rules::VELMORA && value >= 2 && value <= 6) {
    throw std::invalid_argument(kSwitchTag + " Control mode [" + ExtCtrlModeStr[value] +
                                "] is not yet supported on Velmora");
  }
  if (!lite_instance && !robot_rules::IsOperational(ReadOperationalStatus())) {
    throw std::logic_error(NotOperationalText(kSwitchTag));
  }

  // The robot replies before its states show the new mode; returns once they do.
  auto wait_until_shown = [&](int shown) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kModeReportDeadlineMs);
    while (RawMode() != static_cast<uint32_t>(shown)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error(kSwitchTag + " Failed to switch control mode to [" +
                                 ExtCtrlModeStr[shown] + "]: the robot's states did not show it within " +
                                 std::to_string(kModeReportDeadlineMs) + " ms");
      }
      middleware2::PauseMs(1);
    }
  };

  const uint32_t current = RawMode();
  if (current < 1 || current > 12) {
    throw std::logic_error(kSwitchTag + " Robot is in an unknown control mode");
  }
  if (current != static_cast<uint32_t>(Mode::IDLE)) {
    if (!_ZelIsOk(client->operations_rpc.SwitchCtrlMode(zel::ExtCtrlMode::IDLE))) {
      throw std::runtime_error(kSwitchTag + " Failed to switch control mode to IDLE");
    }
    // Back to the mode it left: states that arrive late (a loaded computer)
    // still show that mode from before the IDLE step, and the wait below
    // would take them for the switch. They must show IDLE first.
    if (current == static_cast<uint32_t>(value)) wait_until_shown(static_cast<int>(Mode::IDLE));
    int elapsed = 0;
    while (true) {
      middleware2::PauseMs(10);
      elapsed += 10;
      if (elapsed >= kIdleStandstillCapMs) break;
      if (AtStandstill()) break;
    }
    spdlog::debug("[tavrel::mox::Robot] Time taken to decelerate and stop the robot: {} ms",
                  elapsed);
  }
  if (mode != Mode::IDLE) {
    if (!_ZelIsOk(client->operations_rpc.SwitchCtrlMode(static_cast<zel::ExtCtrlMode>(value)))) {
      throw std::runtime_error(kSwitchTag + " Failed to switch control mode to [" +
                               ExtCtrlModeStr[value] + "]");
    }
  }
  // A setting or command right after the switch then passes its mode check.
  wait_until_shown(value);
  {
    std::lock_guard<std::mutex> lock(command_mutex);
    command_seq = 0;
    client->motion_cmds_pub.Clear();
  }
  if (verbose) spdlog::info("[tavrel::mox::Robot] Control mode switched to [{}]", ExtCtrlModeStr[value]);
}

void Robot::SwitchMode(Mode mode) { pimpl_->SwitchMode(mode); }

void Robot::Stop() {
  if (robot_rules::IsFaultSystemState(pimpl_->client->data_stream.GetSystemState())) return;
  pimpl_->SwitchMode(Mode::IDLE);
}

void Robot::Enable() {
  const std::string tag = "[tavrel::mox::Robot::Enable]";
  if (!pimpl_->client->connected.load()) throw std::logic_error(tag + " Robot is not connected");
  if (pimpl_->client->data_stream.SafetyInputs()[robot_rules::kSafetyInputEstop]) {
    throw std::logic_error(tag + " E-stop is not released");
  }
  pimpl_->Call(1, tag);
}

bool Robot::ClearFault(unsigned int timeout_sec) {
  return ClearFaultWith(*this, timeout_sec, [](std::chrono::milliseconds period) {
    middleware2::PauseMs(static_cast<uint32_t>(period.count()));
    return true;
  });
}

bool ClearFaultWith(Robot& robot, unsigned int timeout_sec, const WaitPause& pause) {
  Robot::Impl& impl = *ImplAccess::Of(robot);
  impl.Call(2, "[tavrel::mox::Robot::ClearFault]");
  for (unsigned int count = 1;; ++count) {
    if (count > timeout_sec) return false;
    if (!pause(std::chrono::milliseconds(1000))) return false;
    if (!robot_rules::IsFaultSystemState(impl.client->data_stream.GetSystemState())) {
      return true;
    }
  }
}

void Robot::Brake(bool engage) {
  const std::string tag = "[tavrel::mox::Robot::Brake]";
  if (pimpl_->robot_model != robot_rules::KAPPA5) {
    throw std::logic_error(tag + " This function is only available to medical robots");
  }
  if (!pimpl_->AtStandstill()) {
    throw std::logic_error(tag + " Robot is not fully stopped");
  }
  pimpl_->Call(9, tag, {}, {engage ? 1 : 0}, {}, {},
               std::string(" Failed to ") + (engage ? "engage" : "release") + " the robot brakes");
}

void Robot::RunAutoRecovery() {
  const std::string tag = "[tavrel::mox::Robot::RunAutoRecovery]";
  Impl& impl = *pimpl_;
  if (impl.client->data_stream.SafetyBoardState() !=
      static_cast<int>(zel::SafetyBoardState::RECOVERY)) {
    spdlog::debug(tag + " Robot system is not in recovery state, nothing to be done");
    return;
  }
  // Targets come from the sample read before the mode request, so a sample
  // without one position per joint sends nothing at all.
  const RobotStates states = impl.States();
  const std::vector<double> targets =
      robot_rules::RecoveryTargets(states.link_position, impl.robot_info, tag);
  if (!_ZelIsOk(impl.client->operations_rpc.SwitchCtrlMode(zel::ExtCtrlMode::AUTO_RECOVERY))) {
    throw std::runtime_error(tag + " Failed to enter automatic recovery mode");
  }

  const size_t dof = impl.robot_info.DoF;
  mox_msgs::msg::JointCommands cmd;
  cmd.position().assign(targets.begin(), targets.end());
  cmd.velocity().assign(dof, 0.0f);
  cmd.acceleration().assign(dof, 0.0f);
  cmd.max_vel().assign(dof, 0.18f);
  cmd.max_acc().assign(dof, 0.5f);
  // Without its targets the robot never moves, and the standstill wait below
  // would report a recovery that did not happen.
  if (!_ZelIsOk(impl.SendCommand(
          [&](uint64_t seq) { impl.client->motion_cmds_pub.SetJointCommands(cmd, seq); }))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
  if (impl.verbose) spdlog::info(tag + " Automatic recovery in progress ...");

  // Wait for rest, but not for ever: a fault, leaving the recovery mode or
  // the deadline ends the wait with an error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRecoveryDeadlineSec);
  while (true) {
    middleware2::PauseMs(500);
    if (impl.AtStandstill()) break;
    if (robot_rules::IsFaultSystemState(impl.client->data_stream.GetSystemState())) {
      throw std::runtime_error(tag + " Robot faulted during automatic recovery");
    }
    if (impl.RawMode() != static_cast<uint32_t>(zel::ExtCtrlMode::AUTO_RECOVERY)) {
      throw std::runtime_error(tag + " Robot left the automatic recovery mode before it stopped");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(tag + " Robot did not come to a stop within " +
                               std::to_string(kRecoveryDeadlineSec) + " s");
    }
  }
  if (impl.verbose) spdlog::info(tag + " Automatic recovery complete, please reboot the robot");
}

}  // namespace mox
}  // namespace tavrel
