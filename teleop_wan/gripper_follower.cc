/*
 * Executes the follower side of remote gripper control. Commands posted by the transport land in a
 * single-slot mailbox drained by the command worker. Lifecycle requests enter a bounded queue,
 * each with a deadline counted from its arrival, and are answered one at a time by the lifecycle
 * worker, while a third thread reads and publishes the enabled gripper's states. Every gripper
 * call takes gripper_mutex_, so the threads and the application never overlap on the device.
 * Lifecycle work and recovery raise forget_last_cmd_ so a repeated command reaches the gripper
 * again, while the newest executed stamp keeps older commands out.
 */
#include "teleop_wan/gripper_follower.h"

#include <pthread.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "teleop/config_checks.h"

namespace tavrel {
namespace qov_client {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
// The fault clearing and the operational wait of an enable, as the robot
// needs them when nobody waits for a reply.
constexpr unsigned int kClearFaultTimeoutS = 30;
// The number of one-second waits for the robot to become operational after Enable, when no
// deadline ends the wait sooner.
constexpr int kOperationalChecks = 10;

std::string Tagged(const std::string& text) { return std::string(kGripperTag) + text; }

int TypeValue(GripperCmdType type) { return static_cast<int>(type); }
int TypeValue(GripperRpcCmdType type) { return static_cast<int>(type); }

std::runtime_error OutOfTime() {
  return std::runtime_error(Tagged(" Lifecycle request could not be completed within the leader's time-out"));
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool SameCommand(const GripperRemoteControlCmd& a, const GripperRemoteControlCmd& b) {
  // Plain comparisons: a NaN never equals, so it is never taken for a repeat.
  return a.type == b.type && a.width == b.width && a.velocity == b.velocity && a.force_limit == b.force_limit &&
         a.grasp_force == b.grasp_force;
}

}  // namespace

// 20 s for an enable and 5 s for anything else; the budgets below stay 3 s and 1 s short of these.
double LifecycleReplyTimeoutS(GripperRpcCmdType type) {
  return type == GripperRpcCmdType::ENABLE_GRIPPER ? kEnableReplyTimeoutS : kOtherReplyTimeoutS;
}

std::chrono::nanoseconds LifecycleWorkBudget(GripperRpcCmdType type) {
  // The reply still has to travel back and the last gripper call may run
  // up to its own request time-out, so the follower stops short of the
  // leader's wait.
  return type == GripperRpcCmdType::ENABLE_GRIPPER ? std::chrono::seconds(17) : std::chrono::seconds(4);
}

// A null clock is replaced by a default one, but a null gripper or robot is refused, since every
// path calls them without checking.
GripperFollower::GripperFollower(std::unique_ptr<GripperDevice> gripper, std::unique_ptr<FollowerRobot> robot,
                                 std::shared_ptr<const GripperClock> clock, GripperFollowerSettings settings)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : std::make_shared<const GripperClock>()),
      robot_(std::move(robot)),
      gripper_(std::move(gripper)) {
  if (!gripper_ || !robot_) {
    throw std::invalid_argument(Tagged(" The follower side needs a gripper and a robot"));
  }
}

GripperFollower::~GripperFollower() { Stop(); }

void GripperFollower::Start(StatesSink publish) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  // Refused after Stop as well: a second Stop returns early, so threads started now would never be
  // joined.
  if (started_ || stopped_) {
    throw std::logic_error(Tagged(" The follower side was started already"));
  }
  started_ = true;
  // Started under stop_mutex_, so a concurrent Stop waits until all three threads exist before it
  // joins them.
  cmd_worker_thread_ = std::thread([this] { CmdWorkerLoop(); });
  lifecycle_thread_ = std::thread([this] { LifecycleLoop(); });
  states_pub_thread_ = std::thread([this, publish = std::move(publish)] { StatesPubLoop(publish); });
}

void GripperFollower::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // Raised and announced under each queue's mutex: a worker is either
  // before its check of the flag or already waiting, never in between.
  {
    std::lock_guard<std::mutex> lock(cmd_mutex_);
    stopping_ = true;
    cmd_cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    requests_cv_.notify_all();
  }
  // Joined before the queue is emptied, so the lifecycle worker can no longer take an item; a
  // request in progress finishes its current step first.
  for (std::thread* t : {&cmd_worker_thread_, &lifecycle_thread_, &states_pub_thread_}) {
    if (t->joinable()) {
      t->join();
    }
  }
  // Swapped out under the lock and answered outside it, so no reply sink runs while
  // requests_mutex_ is held.
  std::deque<QueuedRequest> unstarted;
  {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    unstarted.swap(requests_);
  }
  for (QueuedRequest& item : unstarted) {
    item.reply(Failure(Tagged(" Follower side is shutting down")));
  }
  // A gripper counts as enabled when its params carry a non-empty name. A failure here is only
  // logged, because Stop also runs from the destructor.
  std::lock_guard<std::mutex> lock(gripper_mutex_);
  try {
    if (!gripper_->params().name.empty()) {
      gripper_->Stop();  // fingers halted; the gripper stays enabled
    }
  } catch (const std::exception& e) {
    spdlog::warn("{} Failed to stop gripper on destruction: {}", kGripperTag, e.what());
  }
}

// Overwrites any command the worker has not taken yet, so only the newest one is executed.
void GripperFollower::PostCommand(const GripperRemoteControlCmd& cmd) noexcept {
  {
    std::lock_guard<std::mutex> lock(cmd_mutex_);
    pending_cmd_ = cmd;
  }
  cmd_cv_.notify_all();
}

void GripperFollower::PostRequest(const GripperRpcRequest& request, ReplySink reply) noexcept {
  try {
    std::string refusal;
    {
      std::lock_guard<std::mutex> lock(requests_mutex_);
      // Stop raises stopping_ before it locks this mutex to notify, so a request accepted here is
      // either taken by the worker or answered by Stop's drain.
      if (stopping_) {
        refusal = Tagged(" Follower side is shutting down");
      } else if (requests_.size() >= kMaxQueuedRequests) {
        refusal = Tagged(" Follower side is busy with earlier lifecycle requests");
      } else {
        // The deadline counts from arrival, so a request that waits behind others has less of its
        // budget left. Example: an enable queued at steady time T must finish by T + 17 s.
        const int64_t budget_ns = std::chrono::nanoseconds(LifecycleWorkBudget(request.type)).count();
        requests_.push_back(QueuedRequest{request, reply, clock_->SteadyNs() + budget_ns});
      }
    }
    if (refusal.empty()) {
      requests_cv_.notify_all();
      return;
    }
    spdlog::error("{} Refused lifecycle command type {}: {}", kGripperTag, TypeValue(request.type), refusal);
    // A refused request is answered at once on the caller's thread, outside the lock.
    reply(Failure(refusal));
  } catch (...) {  // out of memory: no answer, and the leader's query ends
  }
}

void GripperFollower::EnableLocal(const std::string& gripper_name) {
  DoEnableLocal(gripper_name, kNoDeadline, false);
  // Raised only after an enable that did not throw, so a command equal to the last one is carried
  // out on the newly enabled gripper.
  forget_last_cmd_ = true;
}

mox::GripperStates GripperFollower::states() const {
  std::lock_guard<std::mutex> lock(gripper_mutex_);
  if (gripper_->params().name.empty()) {
    throw std::logic_error(Tagged(" No gripper is enabled"));
  }
  return gripper_->states();
}

mox::GripperLimits GripperFollower::params() const {
  std::lock_guard<std::mutex> lock(gripper_mutex_);
  mox::GripperLimits limits = gripper_->params();
  if (limits.name.empty()) {
    throw std::logic_error(Tagged(" No gripper is enabled"));
  }
  return limits;
}

std::optional<GripperRemoteControlCmd> GripperFollower::TakeCommand() {
  std::lock_guard<std::mutex> lock(cmd_mutex_);
  std::optional<GripperRemoteControlCmd> cmd = std::move(pending_cmd_);
  pending_cmd_.reset();
  return cmd;
}

void GripperFollower::CmdWorkerLoop() {
  NameThisThread("gripper-cmd");
  // The wait lasts at most idle_wait, so stopping_ is checked again even without a notify. A
  // command already in the mailbox is taken without waiting.
  while (!stopping_) {
    std::optional<GripperRemoteControlCmd> cmd;
    {
      std::unique_lock<std::mutex> lock(cmd_mutex_);
      if (!pending_cmd_) {
        const auto deadline = std::chrono::steady_clock::now() + settings_.idle_wait;
        cmd_cv_.wait_until(lock, deadline, [this] { return stopping_.load() || pending_cmd_.has_value(); });
      }
      cmd = std::move(pending_cmd_);
      pending_cmd_.reset();
    }
    // A command taken just as Stop began is dropped instead of being sent to the gripper.
    if (cmd && !stopping_) {
      ExecuteCmd(*cmd);
    }
  }
  spdlog::info("{} Cmd worker thread exiting.", kGripperTag);
}

void GripperFollower::ExecuteCmd(const GripperRemoteControlCmd& cmd) {
  // Compares the leader's wall clock with ours, so skew between the sites shifts the age, and a
  // command stamped in our future has a negative age and passes. Example: stamped 600 ms ago, the
  // age is 600 > 500, so the command is dropped.
  const int64_t age_ms = clock_->WallMs() - cmd.timestamp_ms;
  if (age_ms > kStaleCommandMs) {
    spdlog::warn("{} Dropping stale gripper command (age {} ms)", kGripperTag, age_ms);
    return;
  }
  // A replayed or overtaken command would take the fingers back to what the
  // leader asked for before; the same millisecond is not earlier.
  if (newest_cmd_stamp_ms_ && cmd.timestamp_ms < *newest_cmd_stamp_ms_) {
    spdlog::warn("{} Dropping out-of-order gripper command (stamped {} ms before the last one carried out)",
                 kGripperTag, *newest_cmd_stamp_ms_ - cmd.timestamp_ms);
    return;
  }
  // Cleared before the repeat test, so after a lifecycle request or a recovery even an identical
  // command reaches the gripper.
  if (forget_last_cmd_.exchange(false)) {
    last_cmd_.reset();
  }
  // A STOP always goes through: the fingers may have been set moving by
  // anything since the last one.
  if (cmd.type != GripperCmdType::STOP && last_cmd_ && SameCommand(*last_cmd_, cmd)) {
    newest_cmd_stamp_ms_ = cmd.timestamp_ms;  // what the gripper carries out, said again
    return;
  }
  if (!IsGripperEnabled()) {
    spdlog::warn("{} Received gripper command but no gripper is enabled, issue an Enable RPC first", kGripperTag);
    return;
  }
  // Keeps kCommandSpacingMs between the end of the previous call and this one. Example: 12 ms
  // elapsed gives an 18 ms sleep. Integer division rounds elapsed down, so the pause is never
  // shorter than needed.
  if (last_cmd_time_ns_) {
    const int64_t elapsed_ms = (clock_->SteadyNs() - *last_cmd_time_ns_) / kNsPerMs;
    if (elapsed_ms < kCommandSpacingMs) {
      clock_->SleepFor(std::chrono::milliseconds(kCommandSpacingMs - elapsed_ms));
    }
  }
  // Taken after the spacing sleep, so the states reader and lifecycle work are not blocked during
  // the pause.
  std::lock_guard<std::mutex> lock(gripper_mutex_);
  try {
    switch (cmd.type) {
      case GripperCmdType::MOVE:
        gripper_->Move(cmd.width, cmd.velocity, cmd.force_limit);
        break;
      case GripperCmdType::GRASP:
        gripper_->Grasp(cmd.grasp_force);
        break;
      case GripperCmdType::STOP:
        gripper_->Stop();
        break;
      // An unknown type returns before the bookkeeping below, so it neither counts as executed nor
      // moves the ordering stamp.
      default:
        spdlog::warn("{} Unknown gripper command type: {}", kGripperTag, TypeValue(cmd.type));
        return;
    }
    // Recorded only after the call returned. A throwing call leaves these unchanged, so the same
    // command sent again is tried again.
    last_cmd_ = cmd;
    last_cmd_time_ns_ = clock_->SteadyNs();
    newest_cmd_stamp_ms_ = cmd.timestamp_ms;
    if (settings_.verbose) {
      spdlog::debug("{} Executed gripper command type {}", kGripperTag, TypeValue(cmd.type));
    }
  } catch (const std::exception& e) {
    spdlog::error("{} Failed to execute gripper command type {}: {}", kGripperTag, TypeValue(cmd.type), e.what());
  }
}

void GripperFollower::LifecycleLoop() {
  NameThisThread("gripper-rpc");
  for (;;) {
    QueuedRequest item;
    {
      std::unique_lock<std::mutex> lock(requests_mutex_);
      requests_cv_.wait(lock, [this] { return stopping_.load() || !requests_.empty(); });
      // Once stopping_ is seen, queued requests are left for Stop to answer.
      if (stopping_) {
        break;  // Stop answers what is left
      }
      item = std::move(requests_.front());
      requests_.pop_front();
    }
    item.reply(HandleRpcRequest(item.request, item.deadline_ns));
  }
  spdlog::info("{} Lifecycle worker thread exiting.", kGripperTag);
}

// Every outcome becomes a reply: any exception, including running out of time, becomes success
// false with its text. The wall stamp records when handling began.
GripperRpcReply GripperFollower::HandleRpcRequest(const GripperRpcRequest& request, int64_t deadline_ns) {
  GripperRpcReply reply;
  reply.success = false;
  reply.timestamp_ms = clock_->WallMs();
  // Raised both here and at the end. A command the worker executes while the request runs consumes
  // this first flag, and the second still makes the next command reach the gripper.
  forget_last_cmd_ = true;
  try {
    switch (request.type) {
      case GripperRpcCmdType::DISABLE_GRIPPER: {
        RequireTimeLeft(deadline_ns);
        {
          std::lock_guard<std::mutex> lock(gripper_mutex_);
          gripper_->Disable();
        }
        spdlog::info("{} Disabled gripper", kGripperTag);
        break;
      }
      case GripperRpcCmdType::INIT_GRIPPER: {
        // INIT is refused without an enabled gripper, before the deadline is checked.
        if (!IsGripperEnabled()) {
          throw std::logic_error("No gripper is enabled");
        }
        RequireTimeLeft(deadline_ns);
        {
          std::lock_guard<std::mutex> lock(gripper_mutex_);
          gripper_->Init();
        }
        spdlog::info("{} Triggered init of gripper", kGripperTag);
        break;
      }
      case GripperRpcCmdType::ENABLE_GRIPPER:
        DoEnableLocal(request.gripper_name, deadline_ns, true);
        break;
      default:
        throw std::invalid_argument("Unknown RPC command type: " + std::to_string(TypeValue(request.type)));
    }
    reply.success = true;
  } catch (const std::exception& e) {
    reply.message = e.what();
  } catch (...) {
    reply.message = Tagged(" Unknown failure");
  }
  if (!reply.success) {
    spdlog::error("{} Failed to execute lifecycle command type {}: {}", kGripperTag, TypeValue(request.type),
                  reply.message);
  }
  // Whatever the request did to the gripper, a command that comes again
  // afterwards is carried out again.
  forget_last_cmd_ = true;
  return reply;
}

// The robot is made operational before the gripper is touched. The deadline is checked again
// afterwards, because that wait can take several seconds.
void GripperFollower::DoEnableLocal(const std::string& gripper_name, int64_t deadline_ns, bool remote) {
  if (gripper_name.empty()) {
    throw std::invalid_argument(Tagged(" Input parameter [gripper_name] is empty"));
  }
  EnsureLocalRobotOperational(deadline_ns, remote);
  RequireTimeLeft(deadline_ns);
  std::lock_guard<std::mutex> lock(gripper_mutex_);
  // gripper_mutex_ is held from here to the end, so no states are read during the switch. Asking
  // for the gripper already enabled succeeds without a call; a different one is disabled first.
  const std::string enabled = gripper_->params().name;
  if (enabled == gripper_name) {
    spdlog::info("{} Gripper [{}] is already enabled, skip enable", kGripperTag, gripper_name);
    return;
  }
  if (!enabled.empty()) {
    spdlog::info("{} Disabling gripper [{}] before enabling [{}]", kGripperTag, enabled, gripper_name);
    gripper_->Disable();
  }
  spdlog::info("{} Enabling gripper [{}] ...", kGripperTag, gripper_name);
  gripper_->Enable(gripper_name);
  spdlog::info("{} Enabled gripper [{}]", kGripperTag, gripper_name);
}

void GripperFollower::EnsureLocalRobotOperational(int64_t deadline_ns, bool remote) {
  if (robot_->operational()) {
    return;
  }
  const std::string& sn = settings_.local_sn;
  RethrowWithTag(kGripperTag, [&] {
    RequireTimeLeft(deadline_ns);
    if (!robot_->estop_released()) {
      throw std::runtime_error(Tagged(" E-stop of robot [" + sn + "] has not been released"));
    }
    if (robot_->fault()) {
      spdlog::warn("{} Fault occurred on robot {}, trying to clear ...", kGripperTag, sn);
      if (remote) {
        spdlog::warn("{} Remote gripper enable request of pair [{}] is clearing the fault of robot {}", kGripperTag,
                     settings_.pair_name, sn);
      }
      unsigned int clear_s = kClearFaultTimeoutS;
      if (deadline_ns != kNoDeadline) {
        // Leave a second for enabling the robot and the gripper.
        const int64_t left_s = (deadline_ns - clock_->SteadyNs()) / kNsPerSecond - 1;
        if (left_s < 1) {
          throw OutOfTime();
        }
        clear_s = static_cast<unsigned int>(std::min<int64_t>(left_s, kClearFaultTimeoutS));
      }
      if (!robot_->ClearFault(clear_s)) {
        throw std::runtime_error(Tagged(" Fault on robot " + sn + " cannot be cleared."));
      }
      spdlog::info("{} Fault on robot {} is cleared", kGripperTag, sn);
    }
    spdlog::info("{} Enabling robot {} ...", kGripperTag, sn);
    if (remote) {
      spdlog::warn("{} Remote gripper enable request of pair [{}] is enabling robot {}", kGripperTag,
                   settings_.pair_name, sn);
    }
    robot_->Enable();
    const std::string still_waiting = Tagged(" Still waiting for robot " + sn +
                                             " to become operational, please check that the robot 1) has no fault, "
                                             "2) is in [Auto (remote)] mode");
    // Each round tests, then sleeps one second. Example: if the robot turns operational after 2.5
    // s, three sleeps pass and the fourth test succeeds. The tenth round throws right after its
    // sleep, without testing again.
    for (int check = 1; !robot_->operational(); ++check) {
      // With a deadline, give up when the next check would come after it.
      if (deadline_ns != kNoDeadline && clock_->SteadyNs() + kNsPerSecond > deadline_ns) {
        throw std::runtime_error(still_waiting);
      }
      // Ends the wait at the next round once Stop has begun, so Stop's join is not held up by the
      // remaining checks.
      if (stopping_) {
        throw std::runtime_error(Tagged(" Follower side is shutting down"));
      }
      clock_->SleepFor(std::chrono::seconds(1));
      if (check == kOperationalChecks) {
        throw std::runtime_error(still_waiting);
      }
    }
    spdlog::info("{} Robot {} is now enabled", kGripperTag, sn);
  });
}

bool GripperFollower::IsGripperEnabled() const {
  std::lock_guard<std::mutex> lock(gripper_mutex_);
  return !gripper_->params().name.empty();
}

void GripperFollower::RequireTimeLeft(int64_t deadline_ns) const {
  // kNoDeadline skips the check, and reaching the deadline exactly counts as out of time.
  if (deadline_ns != kNoDeadline && clock_->SteadyNs() >= deadline_ns) {
    throw OutOfTime();
  }
}

GripperRpcReply GripperFollower::Failure(const std::string& message) const {
  GripperRpcReply reply;
  reply.success = false;
  reply.message = message;
  reply.timestamp_ms = clock_->WallMs();
  return reply;
}

void GripperFollower::StatesPubLoop(const StatesSink& publish) {
  NameThisThread("gripper-states");
  while (!stopping_) {
    PublishStatesOnce(publish);
    clock_->SleepFor(settings_.states_period);
  }
  spdlog::info("{} States publishing thread exiting.", kGripperTag);
}

void GripperFollower::PublishStatesOnce(const StatesSink& publish) {
  GripperRemoteControlStates record;
  try {
    // Limits and states are read under one hold, so a record pairs them from the same gripper. The
    // lock is released before the record is built and published.
    std::unique_lock<std::mutex> lock(gripper_mutex_);
    const mox::GripperLimits limits = gripper_->params();
    if (limits.name.empty()) {
      lock.unlock();
      // A round with no gripper enabled counts as a clean reading, so only consecutive failures
      // lead to recovery.
      read_failure_count_ = 0;
      return;  // nothing enabled, nothing to publish
    }
    const mox::GripperStates reading = gripper_->states();
    lock.unlock();
    read_failure_count_ = 0;
    record = MakeStatesRecord(reading, limits, clock_->WallMs());
  } catch (const std::exception& e) {
    const int64_t now = clock_->SteadyNs();
    // At most one warning per second, however often the readings fail.
    if (!last_read_warn_ns_ || now - *last_read_warn_ns_ > kNsPerSecond - 1) {
      last_read_warn_ns_ = now;
      spdlog::warn("{} Failed to read gripper states: {}", kGripperTag, e.what());
    }
    // With the 10 ms period, 500 failures in a row take about 5 s plus the reading time. The count
    // restarts at zero before recovery is tried, so a failed recovery is retried after another 500
    // failures.
    if (++read_failure_count_ >= kReadFailuresBeforeRecovery) {
      read_failure_count_ = 0;
      TryRecoverEnabledGripper();
    }
    return;
  }
  // A record read while Stop is under way is not published.
  if (stopping_) {
    return;
  }
  try {
    publish(record);
  } catch (...) {  // the next reading follows shortly
  }
}

void GripperFollower::TryRecoverEnabledGripper() {
  {
    // Disable and Enable of the same name run under one hold of gripper_mutex_, so no command or
    // reading runs between them. A failure is only logged.
    std::lock_guard<std::mutex> lock(gripper_mutex_);
    std::string name;
    try {
      name = gripper_->params().name;
      if (name.empty()) {
        return;
      }
      spdlog::warn("{} Re-enabling gripper [{}] after persistent states-read failure ...", kGripperTag, name);
      gripper_->Disable();
      gripper_->Enable(name);
      spdlog::info("{} Gripper [{}] recovered", kGripperTag, name);
    } catch (const std::exception& e) {
      spdlog::error("{} Failed to recover gripper [{}]: {}", kGripperTag, name, e.what());
    }
  }
  // Raised even when recovery failed or nothing was enabled, so the next command reaches the
  // gripper instead of being taken for a repeat.
  forget_last_cmd_ = true;
}

}  // namespace qov_client
}  // namespace tavrel
