/*
 * Implements the WAN teleop handle over one shared peer session, one client per robot pair and one
 * step task per pair. The Impl constructor checks the pair list and network settings, opens the
 * session and builds the clients. Only then does it start the tasks, each of which calls
 * StepTeleop for its index. The destructor passes StopPairsThenTasks a per-pair started check and
 * stop action together with the scheduler. Public methods check the index through Impl::Client and
 * forward to that pair's client or robot; Init, Start, Stop, ClearFault and HomeAll go over every
 * pair in index order.
 */
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <tavrel/mox/robot.h>

#include "teleop/config_checks.h"
#include "teleop/robot_prep.h"
#include "teleop/step_tasks.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/transparent_wan_impl.h"

namespace tavrel {
namespace qov {

namespace {

const std::string kTag = "[tavrel::qov::TransparentCartesianTeleopWAN]";
const std::string kInitTag = "[tavrel::qov::TransparentCartesianTeleopWAN::Init]";
const std::string kStartTag = "[tavrel::qov::TransparentCartesianTeleopWAN::Start]";
const std::string kStopTag = "[tavrel::qov::TransparentCartesianTeleopWAN::Stop]";
const std::string kHomeTag = "[tavrel::qov::TransparentCartesianTeleopWAN::HomeAll]";
constexpr auto kHomePoll = std::chrono::milliseconds(200);

// Only these four fields are carried into the service settings; every other field keeps the
// service struct's default.
teleop_service::NetworkCfgStd PeerSettings(const NetworkCfgStd& cfg) {
  teleop_service::NetworkCfgStd out;
  out.is_tcp_server = cfg.is_tcp_server;
  out.public_ipv4_address = cfg.public_ipv4_address;
  out.listening_port = cfg.listening_port;
  out.wan_interface_whitelist = cfg.wan_interface_whitelist;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Implementation object
// ---------------------------------------------------------------------------

TransparentCartesianTeleopWAN::Impl::Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                          Role role, const NetworkCfgStd& network_cfg, bool verbose) {
  spdlog::info("| | | | | | | | Tavrel QOV {} | | | | | | | |", kVersion);
  // Runs outside the retagging and fills num_pairs_, role_ and robot_pairs_sn_, which the steps
  // below read.
  InitRobotPairs(robot_pairs_sn, role);
  qov_client::RethrowWithTag(kTag, [&] {
    qov_client::validateNetworkConfig(network_cfg);
    // Opened before the clients, because every client is built on it.
    session_ = std::make_shared<teleop_service::TeleopSession>(PeerSettings(network_cfg));
    for (size_t i = 0; i < num_pairs_; ++i) {
      clients_[i] = std::make_shared<qov_client::TransparentWANClient>(robot_pairs_sn[i], session_, role_,
                                                                       network_cfg, verbose);
    }
    // Started last, after every client exists, so no task steps a pair whose client is not yet
    // built.
    qov_client::StartStepTasks(scheduler_, tasks_running_, static_cast<unsigned int>(num_pairs_),
                               [this](unsigned int i) { StepTeleop(i); });
  });
}

void TransparentCartesianTeleopWAN::Impl::InitRobotPairs(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role) {
  // The size is checked before the serials, so an oversized list reports only its count.
  if (robot_pairs_sn.size() > kMaxRobotPairsNum) {
    throw std::invalid_argument(kTag + " size of robot_pairs_sn is: " + std::to_string(robot_pairs_sn.size()) +
                                ", exceeds the allowed robot pairs: " + std::to_string(kMaxRobotPairsNum));
  }
  qov_client::CheckDistinctSerials(robot_pairs_sn, "robot_pairs_sn", kTag);
  // Fields are assigned only after both checks have passed.
  num_pairs_ = robot_pairs_sn.size();
  role_ = role;
  robot_pairs_sn_ = robot_pairs_sn;
}

TransparentCartesianTeleopWAN::Impl::~Impl() {
  // A null client slot counts as not started and is not stopped.
  qov_client::StopPairsThenTasks(
      kTag, kStopTag, num_pairs_, [this](size_t i) { return clients_[i] && clients_[i]->started(); },
      [this](size_t i) {
        if (clients_[i]) clients_[i]->Stop();
      },
      scheduler_, tasks_running_);
}

qov_client::TransparentWANClient& TransparentCartesianTeleopWAN::Impl::Client(unsigned int idx) const {
  if (idx >= num_pairs_) throw std::invalid_argument(kTag + " Input parameter [idx] is outside the valid range");
  return *clients_[idx];
}

void TransparentCartesianTeleopWAN::Impl::StepTeleop(unsigned int idx) noexcept {
  // The client's step keeps its own failures; nothing else may leave the task.
  if (idx >= num_pairs_ || idx >= kMaxRobotPairsNum) return;
  try {
    clients_[idx]->Step();
  } catch (...) {
    // The warning goes through the pair's own barrier_log_, so how often one failing pair is
    // logged depends on that entry's Allow and not on the other pairs.
    if (barrier_log_[idx].Allow(qov_client::SteadyNowNs())) spdlog::warn(kTag + " Exception occurred.");
  }
}

void TransparentCartesianTeleopWAN::Impl::InitPairs(const std::vector<unsigned int>& pairs,
                                                    bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  // Each phase runs over every given pair before the next phase begins, so the robots enable
  // together and the waits only collect them. Example: pairs {0, 1} send enable to 0 and 1, then
  // wait for 0 and then 1. The indices are not checked here; both callers pass valid ones.
  for (unsigned int i : pairs) clients_[i]->SendEnableSignal();
  for (unsigned int i : pairs) clients_[i]->WaitForOperational();
  if (zero_ft_sensor == ZeroFTSensor::Enable) {
    for (unsigned int i : pairs) clients_[i]->SendCaliSensorSignal();
    for (unsigned int i : pairs) clients_[i]->WaitForCaliSensorDone();
  } else {
    spdlog::warn(kInitTag + " Skipping force/torque sensor calibration as per user request.");
  }
  // Each pair's Init comes only after all pairs are operational and, if requested, calibrated.
  for (unsigned int i : pairs) clients_[i]->Init(limit_wrist_singular);
}

void TransparentCartesianTeleopWAN::Impl::HomeAll() {
  for (size_t i = 0; i < num_pairs_; ++i) {
    // Every pair is checked before any robot moves, so one running pair leaves all the robots
    // where they are.
    if (clients_[i]->started()) {
      throw std::logic_error(kHomeTag +
                             " Cannot home robots while teleoperation is running, please call Stop() first");
    }
  }
  spdlog::info(kHomeTag + " Homing all connected robots of the current role ...");
  for (size_t i = 0; i < num_pairs_; ++i) {
    mox::Robot& robot = *clients_[i]->instance();
    // The mode is switched before the primitive is sent.
    robot.SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    robot.ExecutePrimitive("Home", {}, true);
  }
  // Every robot moves at once; the waits only collect them.
  for (size_t i = 0; i < num_pairs_; ++i) {
    qov_client::WaitForPrimitiveState(*clients_[i]->instance(), "reachedTarget", qov_client::kHomingTimeoutSec,
                                      kHomeTag, "Robot " + clients_[i]->local_sn());
  }
  // A pause of kHomePoll after the last wait, before the completion line is logged.
  std::this_thread::sleep_for(kHomePoll);
  spdlog::info(kHomeTag + " All connected robots of the current role homed");
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

TransparentCartesianTeleopWAN::TransparentCartesianTeleopWAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
    const NetworkCfgStd& network_cfg, bool verbose)
    : pimpl_(std::make_unique<Impl>(robot_pairs_sn, role, network_cfg, verbose)) {}

TransparentCartesianTeleopWAN::~TransparentCartesianTeleopWAN() = default;

Role TransparentCartesianTeleopWAN::role() const { return pimpl_->role_; }

std::pair<std::string, std::string> TransparentCartesianTeleopWAN::robot_pair_sn(unsigned int idx) const {
  // Called only for its range check, which throws std::invalid_argument past the last pair; the
  // gripper control's Build relies on that throw to find the number of pairs.
  pimpl_->Client(idx);
  return pimpl_->robot_pairs_sn_[idx];
}

void TransparentCartesianTeleopWAN::Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  spdlog::info(kInitTag + " Initialize all connected robots ...");
  std::vector<unsigned int> pairs;
  // Indices 0 up to num_pairs_ - 1, in order.
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) pairs.push_back(i);
  pimpl_->InitPairs(pairs, limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopWAN::InitWithIdx(unsigned int idx, bool limit_wrist_singular,
                                                ZeroFTSensor zero_ft_sensor) {
  // Range check only, before anything is logged or sent.
  pimpl_->Client(idx);
  spdlog::info(kInitTag + " Initialize connected robot in pair index: {}", idx);
  pimpl_->InitPairs({idx}, limit_wrist_singular, zero_ft_sensor);
}

void TransparentCartesianTeleopWAN::Start() {
  // No index check is needed here. If one pair's Start throws, the later pairs stay unstarted and
  // the log line is not written.
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) pimpl_->clients_[i]->Start();
  spdlog::info(kStartTag + " Teleoperation control loop has started");
}

void TransparentCartesianTeleopWAN::StartWithIdx(unsigned int idx) {
  pimpl_->Client(idx).Start();
  spdlog::info(kStartTag + " Teleoperation control loop has started, robot pair index: {}", idx);
}

void TransparentCartesianTeleopWAN::Stop() {
  // As in Start, a throw ends the loop at that pair.
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) pimpl_->clients_[i]->Stop();
  spdlog::info(kStopTag + " Teleoperation control loop has stopped");
}

void TransparentCartesianTeleopWAN::StopWithIdx(unsigned int idx) {
  pimpl_->Client(idx).Stop();
  spdlog::info(kStopTag + " Teleoperation control loop has stopped, robot pair index: {}", idx);
}

void TransparentCartesianTeleopWAN::Engage(unsigned int idx, bool engaged) { pimpl_->Client(idx).Engage(engaged); }

// The negation of the client's started flag.
bool TransparentCartesianTeleopWAN::stopped(unsigned int idx) const { return !pimpl_->Client(idx).started(); }

bool TransparentCartesianTeleopWAN::fault(unsigned int idx) const {
  // The local shared_ptr keeps the robot alive for the duration of the call.
  const std::shared_ptr<mox::Robot> robot = pimpl_->Client(idx).instance();
  return robot->fault();
}

std::array<bool, kIOPorts> TransparentCartesianTeleopWAN::digital_inputs(unsigned int idx) const {
  const std::shared_ptr<mox::Robot> robot = pimpl_->Client(idx).instance();
  return robot->digital_inputs();
}

std::shared_ptr<mox::Robot> TransparentCartesianTeleopWAN::instance(unsigned int idx) const {
  return pimpl_->Client(idx).instance();
}

bool TransparentCartesianTeleopWAN::CheckTeleopConnectionLatency(unsigned int idx, double& latency_ms) const {
  return pimpl_->Client(idx).CheckTeleopConnectionLatency(latency_ms);
}

void TransparentCartesianTeleopWAN::SetTeleopLatencyLimit(unsigned int idx, double threshold_ms) {
  pimpl_->Client(idx).SetTeleopLatencyLimit(threshold_ms);
}

void TransparentCartesianTeleopWAN::SetAxisLockCmd(unsigned int idx, const AxisLock& cmd) {
  pimpl_->Client(idx).SetAxisLockCmd(cmd);
}

void TransparentCartesianTeleopWAN::GetAxisLockState(unsigned int idx, AxisLock& state) const {
  pimpl_->Client(idx).GetAxisLockState(state);
}

AxisLock TransparentCartesianTeleopWAN::GetAxisLockState(unsigned int idx) const {
  return pimpl_->Client(idx).GetAxisLockState();
}

void TransparentCartesianTeleopWAN::GetTeleopStatus(unsigned int idx, TeleopStatus& status) const {
  status = pimpl_->Client(idx).GetTeleopStatus();
}

TeleopStatus TransparentCartesianTeleopWAN::GetTeleopStatus(unsigned int idx) const {
  return pimpl_->Client(idx).GetTeleopStatus();
}

// Entry i is the result for pair i; a throw from any pair ends the call with no vector returned.
std::vector<bool> TransparentCartesianTeleopWAN::ClearFault(unsigned int timeout_sec) {
  std::vector<bool> cleared;
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) {
    cleared.push_back(pimpl_->clients_[i]->instance()->ClearFault(timeout_sec));
  }
  return cleared;
}

void TransparentCartesianTeleopWAN::SetMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench) {
  // The index is checked outside the retagging, so a range error keeps kTag while a failure of the
  // setter carries this method's tag.
  auto& client = pimpl_->Client(idx);
  qov_client::RethrowWithTag("[tavrel::qov::TransparentCartesianTeleopWAN::SetMaxContactWrench]",
                             [&] { client.SetMaxContactWrench(max_wrench); });
}

void TransparentCartesianTeleopWAN::SetNullSpacePosture(unsigned int idx,
                                                        const std::vector<double>& ref_joint_positions) {
  auto& client = pimpl_->Client(idx);
  qov_client::RethrowWithTag("[tavrel::qov::TransparentCartesianTeleopWAN::SetNullSpacePosture]",
                             [&] { client.SetNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopWAN::HomeAll() { pimpl_->HomeAll(); }

}  // namespace qov
}  // namespace tavrel
