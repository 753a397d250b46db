/*
 * Drives several robots from application-written command records over a LAN. The handle forwards
 * to Impl, which connects to each robot when constructed. Init enables the robots, optionally
 * zeroes their force/torque sensors and sets initialized_. Start checks the records, switches the
 * robots to real-time Cartesian motion/force with softened stiffness, seeds each record and
 * stream, and starts one scheduler task per robot running StepTeleop. Each cycle streams the
 * record's target, or holds the last valid one; a failure clears the shared flags so every task
 * goes idle, and Stop clears them, ends the tasks and stops the robots.
 */
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <tavrel/mox/robot.h>

#include "teleop/config_checks.h"
#include "teleop/device_teleop_lan_impl.h"
#include "teleop/log_level_guard.h"
#include "teleop/robot_prep.h"
#include "teleop/step_tasks.h"

namespace tavrel {
namespace qov {

namespace {

using qov_client::RunContained;

// Prefix that AfterTag-stripped messages are logged under, and the tag RethrowWithTag puts on
// construction errors.
const std::string kTag = "[tavrel::qov::DeviceTeleopLan]";
const std::string kInitTag = "[tavrel::qov::DeviceTeleopLan::Init]";
const std::string kStartTag = "[tavrel::qov::DeviceTeleopLan::Start]";
const char* const kModeMismatch =
    "[tavrel::qov::DeviceTeleopLan] Control mode mismatch, please reinitialize and start again.";
const char* const kNotOperational =
    "[tavrel::qov::DeviceTeleopLan] One or more robots is not operational, please reinitialize and start again.";

// Streaming stiffness: a share of the nominal Cartesian stiffness, soft in rotation.
constexpr std::array<double, 6> kStiffnessFactors = {0.1, 0.1, 0.1, 0.005, 0.005, 0.005};
constexpr std::array<double, 6> kDampingRatios = {0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
// How far a target quaternion's length may be from 1.
constexpr double kUnitTolerance = 1e-3;

// False at the first NaN or infinity among the n values from v.
bool Finite(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// A target the robot can be sent: finite, and a unit quaternion.
bool Streamable(const MotionControlCmds::Pose& pose, const MotionControlCmds::Twist& velocity,
                const MotionControlCmds::Twist& acceleration) {
  // Every entry of pose, velocity and acceleration must be finite before the quaternion is
  // measured.
  if (!Finite(pose.data(), pose.size()) || !Finite(velocity.data(), velocity.size()) ||
      !Finite(acceleration.data(), acceleration.size())) {
    return false;
  }
  // Entries 3 to 6 of the pose are its quaternion. For example (0.7071, 0, 0, 0.7071) has length
  // about 0.99998 and passes; (1, 0, 0, 0.1) has length about 1.005 and is refused.
  const double norm = std::sqrt(pose[3] * pose[3] + pose[4] * pose[4] + pose[5] * pose[5] + pose[6] * pose[6]);
  return std::fabs(norm - 1.0) <= kUnitTolerance;
}

// True only when every pose, velocity and acceleration value is exactly 0.0.
bool NeverWritten(const MotionControlCmds::Values& v) {
  for (double x : v.pose) {
    if (x != 0.0) return false;
  }
  for (double x : v.velocity) {
    if (x != 0.0) return false;
  }
  for (double x : v.acceleration) {
    if (x != 0.0) return false;
  }
  return true;
}

std::string IndexError(const char* operation) {
  return std::string("[tavrel::qov::DeviceTeleopLan::") + operation +
         "] Input parameter [idx] is outside the valid range";
}

}  // namespace

// ---------------------------------------------------------------------------
// Implementation object
// ---------------------------------------------------------------------------

DeviceTeleopLan::Impl::Impl(const std::vector<std::string>& robot_sn_vec,
                            const std::vector<std::string>& network_interface_whitelist) {
  spdlog::info("| | | | | | | | Tavrel QOV {} | | | | | | | |", kVersion);
  // Duplicates are refused before any robot is connected; serials are compared in ComparableSerial
  // form.
  qov_client::CheckDistinctSerials(robot_sn_vec, "robot_sn_vec", kTag);
  // Errors from the address check or a connection are raised again under kTag.
  qov_client::RethrowWithTag(kTag, [&] {
    qov_client::validateNetworkConfig(network_interface_whitelist);
    qov_client::LogLevelGuard quiet(spdlog::level::err);
    for (const std::string& sn : robot_sn_vec) {
      spdlog::info(kTag + " Connecting to robot [{}]", sn);
      robots_.push_back(std::make_shared<mox::Robot>(sn, network_interface_whitelist, false, false));
    }
  });
  // One Stream per connected robot, so streams_[i] belongs to robots_[i].
  for (size_t i = 0; i < robots_.size(); ++i) streams_.push_back(std::make_unique<Stream>());
  spdlog::info(kTag + " Connected to all robots");
}

// Errors from stopping the tasks are logged, not raised, so the destructor never throws. The
// scheduler and then the robots are released only after StopTasks has run.
DeviceTeleopLan::Impl::~Impl() {
  try {
    StopTasks();
  } catch (const std::exception& e) {
    spdlog::error("{}{}", kTag, qov_client::AfterTag(e.what()));
  } catch (...) {
    spdlog::error(kTag + " Unknown exception while stopping the control tasks");
  }
  spdlog::info(">>>>> Tavrel QOV exited <<<<<");
  scheduler_.reset();
  for (auto& robot : robots_) robot.reset();
}

mox::Robot& DeviceTeleopLan::Impl::RobotAt(unsigned int idx, const char* operation) const {
  if (idx >= robots_.size()) throw std::invalid_argument(IndexError(operation));
  return *robots_[idx];
}

TeleopStatus DeviceTeleopLan::Impl::Status(unsigned int idx) const {
  // Only checks idx; the returned robot is not needed.
  RobotAt(idx, "Status");
  const bool initialized = initialized_.load();
  const bool started = started_.load();
  return streams_[idx]->recorder.Build(initialized, started, false, !started, robots_[idx]->fault(), false, false,
                                       TeleopIssueSide::NONE);
}

uint64_t DeviceTeleopLan::Impl::refused_records(unsigned int idx) const {
  RobotAt(idx, "refused_records");
  return streams_[idx]->refused.load();
}

void DeviceTeleopLan::Impl::Init(ZeroFTSensor zero_ft_sensor) {
  // A running loop must be stopped first, because Init switches the robots' modes.
  if (started_.load()) {
    throw std::logic_error(kInitTag + " Teleoperation control loop is running, please call Stop() first");
  }
  // Tasks left by a failed loop must not wake up when the flag is set again.
  StopTasks();
  spdlog::info(kInitTag + " Enabling connected robots ...");
  // Every robot is enabled before the first wait for it to become operational.
  for (const auto& robot : robots_) qov_client::EnableRobot(*robot, kInitTag, waits_);
  for (const auto& robot : robots_) qov_client::WaitOperational(*robot, kInitTag, waits_);
  if (zero_ft_sensor == ZeroFTSensor::Enable) {
    spdlog::info(kInitTag +
                 " Zeroing force/torque sensors ... Make sure all robots are not in contact with anything");
    // Every robot is commanded before any wait, so they zero together.
    for (const auto& robot : robots_) {
      // Each robot is switched to primitive execution before the zeroing primitive is sent to it.
      robot->SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
      robot->ExecutePrimitive("ZeroFTSensor", {}, true);
    }
    for (const auto& robot : robots_) {
      // Waits up to waits_.zeroing_sec for each robot's primitive to reach "terminated"; the label
      // names the robot by serial.
      qov_client::WaitForPrimitiveState(*robot, "terminated", waits_.zeroing_sec, kInitTag,
                                        "Robot " + robot->info().serial_number);
    }
  } else {
    spdlog::warn(kInitTag + " Skipping force/torque sensor zeroing as per user request");
  }
  initialized_.store(true);
  spdlog::info(kInitTag + " Initialization sequence complete");
}

void DeviceTeleopLan::Impl::Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) {
  {
    // Informational logs are held back until the tasks run. started_ is set only after StartTasks
    // returns, so a throw from PrepareStart or StartTasks leaves it false.
    qov_client::LogLevelGuard quiet(spdlog::level::warn);
    PrepareStart(cmds);
    StartTasks();
  }
  spdlog::info(kStartTag + " Teleoperation control loop has started");
  started_.store(true);
}

void DeviceTeleopLan::Impl::PrepareStart(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) {
  if (!initialized_.load()) {
    throw std::logic_error(kStartTag + " Initialization sequence has not been triggered yet");
  }
  if (cmds.size() != robots_.size()) {
    throw std::logic_error(kStartTag + " Number of MotionControlCmds does not match number of connected robots");
  }
  for (const auto& cmd : cmds) {
    // A null record is refused before anything changes, so robots and streams stay as they were.
    if (!cmd) throw std::invalid_argument(kStartTag + " Input parameter [cmds] holds an empty record");
  }
  // A running loop ends before its robots change mode under it.
  StopTasks();
  started_.store(false);
  // Every robot is switched before any impedance is set.
  for (const auto& robot : robots_) robot->SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE);
  for (const auto& robot : robots_) {
    std::array<double, 6> K = robot->info().K_x_nom;
    // Each nominal stiffness is scaled by its factor: for example 3000 in translation becomes 300
    // and 100 in rotation becomes 0.5. Damping is 0.7 on all six axes.
    for (size_t i = 0; i < K.size(); ++i) K[i] *= kStiffnessFactors[i];
    robot->SetCartesianImpedance(K, kDampingRatios);
  }
  // Copied here while no task runs; StepTeleop reads cmds_ without a lock.
  cmds_ = cmds;
  for (size_t i = 0; i < robots_.size(); ++i) {
    // A record the application never wrote would command the origin: it
    // starts as the robot's own pose at rest.
    const std::array<double, 7> here = robots_[i]->states().tcp_pose;
    if (NeverWritten(cmds_[i]->read())) cmds_[i]->write(here, {}, {});
    Stream& s = *streams_[i];
    // Holding starts from the robot's current pose, so a refused first record keeps the robot
    // where it is. Velocity and acceleration start at zero, and issues left by an earlier loop are
    // cleared.
    s.pose = s.good_pose = here;
    s.velocity.fill(0.0);
    s.acceleration.fill(0.0);
    s.recorder.Reset();
  }
}

void DeviceTeleopLan::Impl::StartTasks() {
  // Task i runs StepTeleop(i), one task per robot.
  qov_client::StartStepTasks(scheduler_, tasks_running_, static_cast<unsigned int>(robots_.size()),
                             [this](unsigned int i) { StepTeleop(i); });
}

void DeviceTeleopLan::Impl::StopTasks() { qov_client::StopStepTasks(scheduler_, tasks_running_); }

void DeviceTeleopLan::Impl::Stop() {
  // Flags are cleared before the tasks stop, so any cycle still running returns at its first
  // check.
  initialized_.store(false);
  started_.store(false);
  StopTasks();
  // Every robot is stopped even when one of them fails; the first error is raised.
  std::exception_ptr first;
  for (const auto& robot : robots_) {
    try {
      robot->Stop();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Clears both shared flags, so every robot's task goes idle at its next cycle, not only this one.
// The issue stays until the recorder's Reset in PrepareStart. A warning is logged at most once a
// second per robot, under kTag in place of the message's own tag.
void DeviceTeleopLan::Impl::Fail(Stream& s, TeleopIssueCode code, const char* text) noexcept {
  initialized_.store(false);
  started_.store(false);
  s.recorder.RaiseSticky(code, TeleopIssueSide::NONE, 0, 0.0, 0.0);
  if (s.failure_log.Allow(qov_client::SteadyNowNs())) spdlog::warn("{}{}", kTag, qov_client::AfterTag(text));
}

void DeviceTeleopLan::Impl::StepTeleop(unsigned int idx) noexcept {
  // Idle until Init succeeds, and again after any Fail or Stop.
  if (!initialized_.load() || idx >= robots_.size()) return;
  Stream& s = *streams_[idx];
  mox::Robot& robot = *robots_[idx];
  // A robot that has left the real-time mode or is no longer operational is failed before anything
  // is sent to it.
  if (robot.mode() != mox::Mode::RT_CARTESIAN_MOTION_FORCE) return Fail(s, TeleopIssueCode::CONTROL_MODE_MISMATCH, kModeMismatch);
  if (!robot.operational()) return Fail(s, TeleopIssueCode::ROBOT_NOT_OPERATIONAL, kNotOperational);
  if (idx >= cmds_.size()) {
    // Built in a fixed buffer; longer text is cut to 159 characters.
    char text[160];
    std::snprintf(text, sizeof(text), "%s Index [%u] exceeds the size of MotionControlCmds vector [%zu]",
                  kTag.c_str(), idx, cmds_.size());
    return Fail(s, TeleopIssueCode::CONTROL_MODE_MISMATCH, text);
  }
  // A record being written keeps its last copy: the task never waits for the application.
  cmds_[idx]->try_read(s.pose, s.velocity, s.acceleration);
  // Checked on the copy just read, so a refused record does not replace good_pose.
  const bool good = Streamable(s.pose, s.velocity, s.acceleration);
  RunContained(
      [&] {
        if (good) {
          // Only a checked target becomes the one to hold.
          s.good_pose = s.pose;
          robot.StreamCartesianMotionForce(s.pose, s.zero_wrench, s.velocity, s.acceleration);
          return;
        }
        // Counted on every refusal; the warning itself appears at most once a second.
        s.refused.fetch_add(1, std::memory_order_relaxed);
        if (s.refusal_log.Allow(qov_client::SteadyNowNs())) {
          spdlog::warn("[tavrel::qov::DeviceTeleopLan] Command record [{}] holds a non-finite value or a quaternion "
                       "that is not of unit length, holding the last valid target",
                       idx);
        }
        // Holds the last valid pose with zero velocity and acceleration.
        robot.StreamCartesianMotionForce(s.good_pose, s.zero_wrench, s.zero_twist, s.zero_twist);
      },
      [&](qov_client::CycleFailureKind kind, const char* text) {
        // A runtime_error from the robot is reported as ROBOT_NOT_OPERATIONAL; every other
        // exception kind is reported as CONTROL_MODE_MISMATCH.
        Fail(s,
             kind == qov_client::CycleFailureKind::kRuntime ? TeleopIssueCode::ROBOT_NOT_OPERATIONAL
                                                            : TeleopIssueCode::CONTROL_MODE_MISMATCH,
             text);
      });
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

DeviceTeleopLan::DeviceTeleopLan(const std::vector<std::string>& robot_sn_vec,
                                 const std::vector<std::string>& network_interface_whitelist)
    : pimpl_(std::make_unique<Impl>(robot_sn_vec, network_interface_whitelist)) {}

DeviceTeleopLan::~DeviceTeleopLan() = default;

void DeviceTeleopLan::Init(ZeroFTSensor zero_ft_sensor) { pimpl_->Init(zero_ft_sensor); }

void DeviceTeleopLan::Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) { pimpl_->Start(cmds); }

void DeviceTeleopLan::Stop() { pimpl_->Stop(); }

bool DeviceTeleopLan::fault(unsigned int idx) const { return pimpl_->RobotAt(idx, "fault").fault(); }

bool DeviceTeleopLan::any_fault() const {
  for (const auto& robot : pimpl_->robots_) {
    if (robot->fault()) return true;
  }
  return false;
}

std::vector<bool> DeviceTeleopLan::ClearFault(unsigned int timeout_sec) {
  std::vector<bool> cleared;
  // A robot that shows no fault counts as cleared, and ClearFault is not called for it. Each entry
  // answers for the robot at the same index.
  for (const auto& robot : pimpl_->robots_) cleared.push_back(!robot->fault() || robot->ClearFault(timeout_sec));
  return cleared;
}

std::array<bool, kIOPorts> DeviceTeleopLan::digital_inputs(unsigned int idx) const {
  return pimpl_->RobotAt(idx, "digital_inputs").digital_inputs();
}

// Shares ownership of the robot with the caller.
std::shared_ptr<mox::Robot> DeviceTeleopLan::instance(unsigned int idx) const {
  pimpl_->RobotAt(idx, "instance");
  return pimpl_->robots_[idx];
}

void DeviceTeleopLan::SetNullSpacePostures(unsigned int idx, const std::vector<double>& ref_positions) {
  const std::string tag = "[tavrel::qov::DeviceTeleopLan::SetNullSpacePostures]";
  // Refused unless the loop has started; the index is checked after that, and robot errors are
  // raised again under this tag.
  if (!pimpl_->started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  if (idx >= pimpl_->robots_.size()) throw std::invalid_argument(tag + " Input parameter [idx] is outside the valid range");
  qov_client::RethrowWithTag(tag, [&] { pimpl_->robots_[idx]->SetNullSpacePosture(ref_positions); });
}

void DeviceTeleopLan::SetRobotMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench) {
  const std::string tag = "[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench]";
  if (!pimpl_->started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  if (idx >= pimpl_->robots_.size()) throw std::invalid_argument(tag + " Input parameter [idx] is outside the valid range");
  // The wrench is checked before anything is sent, and the values are logged only after the robot
  // accepts them.
  qov_client::CheckMaxContactWrench(max_wrench, tag);
  qov_client::RethrowWithTag(tag, [&] { pimpl_->robots_[idx]->SetMaxContactWrench(max_wrench); });
  const auto& w = max_wrench;
  spdlog::info(tag + " Set remote robot max contact wrench: [{},{},{},{},{},{}]", w[0], w[1], w[2], w[3], w[4], w[5]);
}

}  // namespace qov
}  // namespace tavrel
