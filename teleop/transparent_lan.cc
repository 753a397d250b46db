/*
 * Implements the LAN handle of transparent Cartesian teleoperation. A pimpl object owns the
 * TransparentLANClient of each leader–follower pair and one scheduler, and task i steps client i
 * every cycle from construction until destruction. Public per-pair methods check the index through
 * Impl::Client and then forward to that client. Init runs each phase (enable, wait for
 * operational, optional sensor zeroing, client Init) across all selected pairs before the next
 * phase begins. Init and Stop coordinate through init_stop_: Init holds a Run for its pair mask
 * and passes it to every client request, and StopPairs asks the same object before it stops any
 * robot.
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
#include "teleop/transparent_lan_impl.h"

namespace tavrel {
namespace qov {

namespace {

const std::string kTag = "[tavrel::qov::TransparentCartesianTeleopLAN]";
const std::string kInitTag = "[tavrel::qov::TransparentCartesianTeleopLAN::Init]";
const std::string kStartTag = "[tavrel::qov::TransparentCartesianTeleopLAN::Start]";
const std::string kStopTag = "[tavrel::qov::TransparentCartesianTeleopLAN::Stop]";
const std::string kHomeTag = "[tavrel::qov::TransparentCartesianTeleopLAN::HomeAll]";
constexpr auto kHomePoll = std::chrono::milliseconds(200);

// Builds a pair mask with bit i set for pair i. For example, 2 pairs give (1 << 2) - 1 = 3, binary
// 11, and 0 pairs give 0, so StopPairs then stops nothing.
uint32_t AllPairs(uint64_t num_pairs) { return (1u << num_pairs) - 1u; }

void SkipZeroingWarning() {
  spdlog::warn(kInitTag + " Skipping force/torque sensor calibration as per user request.");
}

}  // namespace

// ---------------------------------------------------------------------------
// Implementation object
// ---------------------------------------------------------------------------

TransparentCartesianTeleopLAN::Impl::Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                          const std::vector<std::string>& network_interface_whitelist) {
  spdlog::info("| | | | | | | | Tavrel QOV {} | | | | | | | |", kVersion);
  // Both checks run before any client is built, so a list that is too long or has repeated serials
  // throws with no robot connected.
  if (robot_pairs_sn.size() > kMaxRobotPairsNum) {
    throw std::invalid_argument(kTag + " size of robot_pairs_sn is: " + std::to_string(robot_pairs_sn.size()) +
                                ", exceeds the allowed robot pairs: " + std::to_string(kMaxRobotPairsNum));
  }
  qov_client::CheckDistinctSerials(robot_pairs_sn, "robot_pairs_sn", kTag);
  num_pairs_ = robot_pairs_sn.size();
  // Clients are built first and the tasks start last, because StepTeleop(i) dereferences
  // clients_[i] on every cycle and so needs every client to exist already.
  qov_client::RethrowWithTag(kTag, [&] {
    for (size_t i = 0; i < num_pairs_; ++i) {
      clients_[i] = std::make_shared<qov_client::TransparentLANClient>(
          robot_pairs_sn[i].first, robot_pairs_sn[i].second, network_interface_whitelist);
    }
    qov_client::StartStepTasks(scheduler_, tasks_running_, static_cast<unsigned int>(num_pairs_),
                               [this](unsigned int i) { StepTeleop(i); });
  });
}

// Pairs stop first and then the tasks. The stop line is logged only if some pair was still
// started. Each step's failure is logged and the teardown continues.
TransparentCartesianTeleopLAN::Impl::~Impl() {
  qov_client::StopPairsThenTasks(
      kTag, kStopTag, num_pairs_, [this](size_t i) { return clients_[i] && clients_[i]->started(); },
      [this](size_t i) {
        if (clients_[i]) clients_[i]->Stop();
      },
      scheduler_, tasks_running_);
  // The scheduler is released before the clients, so no task can still step a client that has been
  // destroyed.
  scheduler_.reset();
  clients_[1].reset();
  clients_[0].reset();
}

// This is the single index check behind every per-pair public method: an idx at or beyond
// num_pairs_ throws invalid_argument tagged with kTag. The returned reference stays valid as long
// as the Impl exists.
qov_client::TransparentLANClient& TransparentCartesianTeleopLAN::Impl::Client(unsigned int idx) const {
  if (idx >= num_pairs_) throw std::invalid_argument(kTag + " Input parameter [idx] is outside the valid range");
  return *clients_[idx];
}

// Bit i of `pairs` selects pair i. The hold from init_stop_ stays in scope across every client
// Stop, and each client is given what the hold reports for its own pair's Init.
void TransparentCartesianTeleopLAN::Impl::StopPairs(uint32_t pairs) {
  // An Init under way ends first, so the robots are stopped after its last request.
  const qov_client::InitStop::Hold hold = init_stop_.Ask(pairs);
  for (unsigned int i = 0; i < num_pairs_; ++i) {
    if ((pairs >> i & 1u) != 0) clients_[i]->Stop(hold.ended_init(i));
  }
}

// The function is noexcept and runs on a scheduler task, so an exception leaving it would
// terminate the process. The bound check on kMaxRobotPairsNum also keeps idx inside barrier_log_
// and clients_.
void TransparentCartesianTeleopLAN::Impl::StepTeleop(unsigned int idx) noexcept {
  // The client's cycle keeps its own failures; nothing else may leave the task.
  if (idx >= num_pairs_ || idx >= kMaxRobotPairsNum) return;
  try {
    clients_[idx]->Step();
  } catch (...) {
    // The warning is rate-limited on steady time through barrier_log_, so a client that throws on
    // every cycle does not flood the log.
    if (barrier_log_[idx].Allow(qov_client::SteadyNowNs())) {
      spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] Exception occurred. Try reinitialize and start again");
    }
  }
}

// The started check runs over every pair before any robot moves, so a single running pair blocks
// homing of all pairs.
void TransparentCartesianTeleopLAN::Impl::HomeAll() {
  for (size_t i = 0; i < num_pairs_; ++i) {
    if (clients_[i]->started()) {
      throw std::logic_error(kHomeTag +
                             " Cannot home robots while teleoperation is running, please call Stop() first");
    }
  }
  spdlog::info(kHomeTag + " Homing all connected robots ...");
  for (size_t i = 0; i < num_pairs_; ++i) {
    mox::Robot& leader = *clients_[i]->leader_robot();
    mox::Robot& follower = *clients_[i]->follower_robot();
    // Every robot is switched and sent "Home" without blocking between robots, so all of them move
    // at the same time.
    leader.SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    follower.SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    leader.ExecutePrimitive("Home", {}, true);
    follower.ExecutePrimitive("Home", {}, true);
  }
  // Every robot moves at once; the waits only collect them.
  for (size_t i = 0; i < num_pairs_; ++i) {
    const qov_client::TransparentLANClient& c = *clients_[i];
    // Leaders and followers are waited on in pair order. Each wait is bounded by
    // kHomingTimeoutSec, and the serial number names the robot in its messages.
    qov_client::WaitForPrimitiveState(*c.leader_robot(), "reachedTarget", qov_client::kHomingTimeoutSec, kHomeTag,
                                      "Leader robot " + c.leader_robot()->info().serial_number);
    qov_client::WaitForPrimitiveState(*c.follower_robot(), "reachedTarget", qov_client::kHomingTimeoutSec, kHomeTag,
                                      "Follower robot " + c.follower_robot()->info().serial_number);
  }
  // A fixed kHomePoll pause follows once every robot has reached its target, before the completion
  // line is logged.
  std::this_thread::sleep_for(kHomePoll);
  spdlog::info(kHomeTag + " All connected robots homed");
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

TransparentCartesianTeleopLAN::TransparentCartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : pimpl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

TransparentCartesianTeleopLAN::~TransparentCartesianTeleopLAN() = default;

void TransparentCartesianTeleopLAN::Init(bool limit_wrist_singular, ZeroFTSensor zero_ft_sensor) {
  Impl& impl = *pimpl_;
  // The Run covers all pairs for the whole sequence and is passed to every client request, which
  // lets a concurrent StopPairs wait for it.
  qov_client::InitStop::Run run = impl.init_stop_.Begin(AllPairs(impl.num_pairs_));
  spdlog::info(kInitTag + " Enabling all connected robots ...");
  // Each phase finishes for all pairs before the next begins: all pairs enable first, then every
  // pair is awaited as operational.
  for (unsigned int i = 0; i < impl.num_pairs_; ++i) impl.Client(i).SendEnableSignal(run);
  for (unsigned int i = 0; i < impl.num_pairs_; ++i) impl.Client(i).WaitForOperational(run);
  // Zeroing happens only on ZeroFTSensor::Enable. It is sent to every pair before any wait for
  // completion, so sensors calibrate in parallel.
  if (zero_ft_sensor == ZeroFTSensor::Enable) {
    for (unsigned int i = 0; i < impl.num_pairs_; ++i) impl.Client(i).SendCaliSensorSignal(run);
    for (unsigned int i = 0; i < impl.num_pairs_; ++i) impl.Client(i).WaitForCaliSensorDone(run);
  } else {
    SkipZeroingWarning();
  }
  for (unsigned int i = 0; i < impl.num_pairs_; ++i) impl.Client(i).Init(limit_wrist_singular, run);
  spdlog::info(kInitTag + " Initialization sequence complete");
}

void TransparentCartesianTeleopLAN::InitWithIdx(unsigned int idx, bool limit_wrist_singular,
                                                ZeroFTSensor zero_ft_sensor) {
  // Client(idx) runs before Begin, so an out-of-range idx throws before the shift 1u << idx is
  // computed and before init_stop_ records a run.
  qov_client::TransparentLANClient& client = pimpl_->Client(idx);
  qov_client::InitStop::Run run = pimpl_->init_stop_.Begin(1u << idx);
  spdlog::info(kInitTag + " Initialize connected robot in pair index: {}", idx);
  client.SendEnableSignal(run);
  client.WaitForOperational(run);
  if (zero_ft_sensor == ZeroFTSensor::Enable) {
    client.SendCaliSensorSignal(run);
    client.WaitForCaliSensorDone(run);
  } else {
    SkipZeroingWarning();
  }
  client.Init(limit_wrist_singular, run);
}

void TransparentCartesianTeleopLAN::Start() {
  // Pairs start in index order. If one client's Start throws, later pairs stay unstarted and the
  // started line is not logged.
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) pimpl_->Client(i).Start();
  spdlog::info(kStartTag + " Teleoperation control loop has started");
}

void TransparentCartesianTeleopLAN::StartWithIdx(unsigned int idx) {
  pimpl_->Client(idx).Start();
  spdlog::info(kStartTag + " Teleoperation control loop has started, robot pair index: {}", idx);
}

void TransparentCartesianTeleopLAN::Stop() {
  // The stop line is logged here unconditionally. This is why the destructor logs it only for
  // pairs that were still started.
  pimpl_->StopPairs(AllPairs(pimpl_->num_pairs_));
  spdlog::info(kStopTag + " Teleoperation control loop has stopped");
}

void TransparentCartesianTeleopLAN::StopWithIdx(unsigned int idx) {
  pimpl_->Client(idx);  // the index error before anything stops
  // The mask selects only this pair, so an Init under way on another pair does not hold up this
  // stop.
  pimpl_->StopPairs(1u << idx);
  spdlog::info(kStopTag + " Teleoperation control loop has stopped, robot pair index: {}", idx);
}

void TransparentCartesianTeleopLAN::Engage(unsigned int idx, bool engaged) { pimpl_->Client(idx).Engage(engaged); }

// Reports the negation of started, so a pair that was never started also reads as stopped.
bool TransparentCartesianTeleopLAN::stopped(unsigned int idx) const { return !pimpl_->Client(idx).started(); }

std::pair<bool, bool> TransparentCartesianTeleopLAN::fault(unsigned int idx) const {
  return pimpl_->Client(idx).fault();
}

// Returns at the first pair that has a fault. Later pairs are not queried.
bool TransparentCartesianTeleopLAN::any_fault() const {
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) {
    if (pimpl_->Client(i).any_fault()) return true;
  }
  return false;
}

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> TransparentCartesianTeleopLAN::digital_inputs(
    unsigned int idx) const {
  return pimpl_->Client(idx).digital_inputs();
}

std::pair<std::shared_ptr<mox::Robot>, std::shared_ptr<mox::Robot>> TransparentCartesianTeleopLAN::instances(
    unsigned int idx) const {
  const qov_client::TransparentLANClient& c = pimpl_->Client(idx);
  return {c.leader_robot(), c.follower_robot()};
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(unsigned int idx, double stiff_scale) {
  pimpl_->Client(idx).SetFollowerCartStiff(stiff_scale);
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(unsigned int idx, const std::array<double, 6>& K_x) {
  pimpl_->Client(idx).SetFollowerCartStiff(K_x);
}

void TransparentCartesianTeleopLAN::SetRepulsiveForce(unsigned int idx, const std::array<double, 3>& repulsive_force,
                                                      bool in_world) {
  pimpl_->Client(idx).SetRepulsiveForce(repulsive_force, in_world);
}

void TransparentCartesianTeleopLAN::SetAxisLockCmd(unsigned int idx, const AxisLock& cmd) {
  pimpl_->Client(idx).SetLocalAxisLockCmd(cmd);
}

void TransparentCartesianTeleopLAN::GetAxisLockState(unsigned int idx, AxisLock& lock) {
  pimpl_->Client(idx).GetLocalAxisLockState(lock);
}

AxisLock TransparentCartesianTeleopLAN::GetAxisLockState(unsigned int idx) {
  return pimpl_->Client(idx).GetLocalAxisLockState();
}

void TransparentCartesianTeleopLAN::GetTeleopStatus(unsigned int idx, TeleopStatus& status) const {
  status = pimpl_->Client(idx).GetTeleopStatus();
}

TeleopStatus TransparentCartesianTeleopLAN::GetTeleopStatus(unsigned int idx) const {
  return pimpl_->Client(idx).GetTeleopStatus();
}

// Pairs are cleared one after another in index order, each client allowed up to timeout_sec. The
// result holds one entry per pair at that pair's index.
std::vector<std::pair<bool, bool>> TransparentCartesianTeleopLAN::ClearFault(unsigned int timeout_sec) {
  std::vector<std::pair<bool, bool>> results;
  for (unsigned int i = 0; i < pimpl_->num_pairs_; ++i) results.push_back(pimpl_->Client(i).ClearFault(timeout_sec));
  return results;
}

void TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench(unsigned int idx,
                                                              const std::array<double, 6>& max_wrench) {
  // The index is checked outside RethrowWithTag, so an index error keeps the kTag message while
  // the client's own errors get the method tag.
  qov_client::TransparentLANClient& client = pimpl_->Client(idx);
  qov_client::RethrowWithTag("[tavrel::qov::TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench]",
                             [&] { client.SetLeaderMaxContactWrench(max_wrench); });
}

void TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench(unsigned int idx,
                                                                const std::array<double, 6>& max_wrench) {
  qov_client::TransparentLANClient& client = pimpl_->Client(idx);
  qov_client::RethrowWithTag("[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench]",
                             [&] { client.SetFollowerMaxContactWrench(max_wrench); });
}

void TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture(unsigned int idx,
                                                              const std::vector<double>& ref_joint_positions) {
  qov_client::TransparentLANClient& client = pimpl_->Client(idx);
  qov_client::RethrowWithTag("[tavrel::qov::TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture]",
                             [&] { client.SetLeaderNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture(unsigned int idx,
                                                                const std::vector<double>& ref_joint_positions) {
  qov_client::TransparentLANClient& client = pimpl_->Client(idx);
  qov_client::RethrowWithTag("[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture]",
                             [&] { client.SetFollowerNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor(unsigned int idx, double factor) {
  pimpl_->Client(idx).SetWrenchFeedbackScalingFactor(factor);
  // The log line is written only after the client accepted the factor. A throwing setter leaves no
  // log line.
  spdlog::info("[tavrel::qov::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] robot pair index:{}, "
               "factor:{}",
               idx, factor);
}

void TransparentCartesianTeleopLAN::HomeAll() { pimpl_->HomeAll(); }

}  // namespace qov
}  // namespace tavrel
