/*
 * Implements one site's side of remote gripper control. The constructor validates its inputs,
 * picks the local serial number by role, builds the pair's keys and declares only that role's
 * endpoints. On the leader's site, commands are published with a wall-clock stamp, lifecycle
 * requests block on an RPC, and a subscriber keeps the newest states record, which states() and
 * params() read after an age check. On the follower's site, incoming commands and requests are
 * posted to GripperFollower, whose worker publishes states through states_pub_. The destructor
 * undeclares the endpoints that call in before the workers stop.
 */
#include "teleop_wan/gripper_remote_client.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include <tavrel/mox/robot.h>

#include "teleop/config_checks.h"

namespace tavrel {
namespace qov_client {

namespace {

using CmdPublisher = teleop_service::Publisher<GripperRemoteControlCmd>;
using CmdSubscriber = teleop_service::Subscriber<GripperRemoteControlCmd>;
using StatesPublisher = teleop_service::Publisher<GripperRemoteControlStates>;
using StatesSubscriber = teleop_service::Subscriber<GripperRemoteControlStates>;
using LifecycleClient = teleop_service::RpcClient<GripperRpcRequest, GripperRpcReply>;
using LifecycleServer = teleop_service::RpcServer<GripperRpcRequest, GripperRpcReply>;

// Prefixes every error message with kGripperTag so it can be attributed to the gripper path.
std::string Tagged(const std::string& text) { return std::string(kGripperTag) + text; }

}  // namespace

GripperRemoteControlClient::GripperRemoteControlClient(const std::pair<std::string, std::string>& robot_pair_sn,
                                                       std::shared_ptr<mox::Robot> robot,
                                                       std::shared_ptr<teleop_service::TeleopSession> session,
                                                       qov::Role role, bool verbose)
    : GripperRemoteControlClient(robot_pair_sn, std::move(robot), std::move(session), role, verbose, Parts{}) {}

// When Parts leaves the clock empty, the real clock is built here, so clock_ is never null
// afterwards.
GripperRemoteControlClient::GripperRemoteControlClient(const std::pair<std::string, std::string>& robot_pair_sn,
                                                       std::shared_ptr<mox::Robot> robot,
                                                       std::shared_ptr<teleop_service::TeleopSession> session,
                                                       qov::Role role, bool verbose, Parts parts)
    : role_(role),
      robot_(std::move(robot)),
      session_(std::move(session)),
      clock_(parts.clock ? parts.clock : std::make_shared<const GripperClock>()) {
  // Both pointers are checked before any endpoint is declared, so a rejected construction leaves
  // nothing registered.
  if (!robot_) {
    throw std::invalid_argument(Tagged(" Null mox::Robot instance from the arm teleop instance"));
  }
  if (!session_) {
    throw std::invalid_argument(Tagged(" Null TeleopSession"));
  }
  // The leader takes the first serial number and the follower the second; any other role is
  // rejected before keys or endpoints exist.
  if (role_ == qov::WAN_TELEOP_LEADER) {
    local_sn_ = robot_pair_sn.first;
  } else if (role_ == qov::WAN_TELEOP_FOLLOWER) {
    local_sn_ = robot_pair_sn.second;
  } else {
    throw std::invalid_argument(Tagged(" Invalid role provided."));
  }
  // The keys always take the leader first, whichever site builds them, and this can throw before
  // any endpoint is declared.
  keys_ = MakeGripperKeys(robot_pair_sn.first, robot_pair_sn.second);
  if (role_ == qov::WAN_TELEOP_LEADER) {
    DeclareLeaderEndpoints();
    spdlog::debug("{} Leader side ready. Topics: {}", kGripperTag, keys_.base);
  } else {
    GripperFollowerSettings settings;
    settings.local_sn = local_sn_;
    // For the serial numbers "L1" and "F2" the pair name is "L1-F2".
    settings.pair_name = robot_pair_sn.first + "-" + robot_pair_sn.second;
    settings.verbose = verbose;
    const auto make_gripper = parts.make_gripper ? parts.make_gripper : MakeRobotGripper;
    // Exceptions from constructing the gripper client leave retagged with kGripperTag.
    std::unique_ptr<GripperDevice> gripper = RethrowWithTag(kGripperTag, [&] { return make_gripper(*robot_); });
    // follower_ must exist before DeclareFollowerEndpoints, whose handlers capture its raw
    // pointer.
    follower_ = std::make_unique<GripperFollower>(std::move(gripper), MakeFollowerRobot(robot_), clock_,
                                                  std::move(settings));
    DeclareFollowerEndpoints();
    spdlog::debug("{} Follower side ready. Topics: {}", kGripperTag, keys_.base);
  }
}

GripperRemoteControlClient::~GripperRemoteControlClient() {
  // Nothing may call in while the workers stop: zenoh lets the undeclaration
  // wait for a handler still running.
  rpc_server_.reset();
  // Undeclared before Stop, so no command is posted to follower_ once its workers are stopping.
  cmd_sub_.reset();
  if (follower_) {
    follower_->Stop();  // the states publisher is joined before states_pub_ goes
  }
}

void GripperRemoteControlClient::DeclareLeaderEndpoints() {
  const auto& zenoh_session = session_->session;
  cmd_pub_ = std::make_shared<CmdPublisher>(zenoh_session, keys_.cmd);
  states_sub_ = std::make_shared<StatesSubscriber>(zenoh_session, keys_.states,
                                                   [this](const GripperRemoteControlStates& states) {
                                                     // The last record delivered wins; stamps are not compared.
                                                     std::lock_guard<std::mutex> lock(states_mutex_);
                                                     // The first record delivered makes states() and
                                                     // params() usable on the leader's site.
                                                     latest_states_ = states;
                                                   });
  rpc_client_ = std::make_shared<LifecycleClient>(zenoh_session, keys_.rpc);
}

void GripperRemoteControlClient::DeclareFollowerEndpoints() {
  const auto& zenoh_session = session_->session;
  // The raw pointer stays valid in the handlers because follower_ is declared before the endpoints
  // and is therefore destroyed after them.
  GripperFollower* follower = follower_.get();
  cmd_sub_ = std::make_shared<CmdSubscriber>(
      zenoh_session, keys_.cmd, [follower](const GripperRemoteControlCmd& cmd) { follower->PostCommand(cmd); });
  states_pub_ = std::make_shared<StatesPublisher>(zenoh_session, keys_.states);
  // The request leaves zenoh's thread at once; the lifecycle worker answers it.
  rpc_server_ = std::make_shared<LifecycleServer>(
      zenoh_session, keys_.rpc,
      LifecycleServer::DeferredHandler(
          [follower](const GripperRpcRequest& request, teleop_service::RpcResponder<GripperRpcReply> responder) {
            // The responder is copied into the reply callback, so the follower's worker can answer
            // after this handler has returned.
            follower->PostRequest(request, [responder](const GripperRpcReply& reply) { responder.Reply(reply); });
          }));
  StatesPublisher* states_pub = states_pub_.get();
  // Started only after states_pub_ exists, because the publish callback captures its raw pointer.
  follower_->Start([states_pub](const GripperRemoteControlStates& states) { states_pub->Publish(states); });
}

void GripperRemoteControlClient::CheckLeaderRole(const char* operation) const {
  if (role_ != qov::WAN_TELEOP_LEADER) {
    // For "Move" the message reads as the tag followed by "::Move This instance is not initialized
    // as leader robot."
    throw std::logic_error(Tagged(std::string("::") + operation + " This instance is not initialized as leader robot."));
  }
}

void GripperRemoteControlClient::Move(double width, double velocity, double force_limit) {
  CheckLeaderRole("Move");
  // Fields that a MOVE does not use are sent as 0.
  PublishCmd(GripperCmdType::MOVE, width, velocity, force_limit, 0.0);
}

void GripperRemoteControlClient::Grasp(double force) {
  CheckLeaderRole("Grasp");
  PublishCmd(GripperCmdType::GRASP, 0.0, 0.0, 0.0, force);
}

void GripperRemoteControlClient::Stop() {
  CheckLeaderRole("Stop");
  PublishCmd(GripperCmdType::STOP, 0.0, 0.0, 0.0, 0.0);
}

void GripperRemoteControlClient::Enable(const std::string& gripper_name) {
  CheckLeaderRole("Enable");
  // An empty name is rejected locally, so no request is sent for it.
  if (gripper_name.empty()) {
    throw std::invalid_argument(Tagged("::Enable Input parameter [gripper_name] is empty"));
  }
  SendRpc(GripperRpcCmdType::ENABLE_GRIPPER, gripper_name);
}

void GripperRemoteControlClient::Disable() {
  CheckLeaderRole("Disable");
  SendRpc(GripperRpcCmdType::DISABLE_GRIPPER, "");
}

void GripperRemoteControlClient::Init() {
  CheckLeaderRole("Init");
  SendRpc(GripperRpcCmdType::INIT_GRIPPER, "");
}

void GripperRemoteControlClient::PublishCmd(GripperCmdType type, double width, double velocity, double force_limit,
                                            double grasp_force) {
  GripperRemoteControlCmd cmd;
  cmd.timestamp_ms = clock_->WallMs();  // first: the command's age counts from here
  cmd.type = type;
  cmd.width = width;
  cmd.velocity = velocity;
  cmd.force_limit = force_limit;
  cmd.grasp_force = grasp_force;
  try {
    cmd_pub_->Publish(cmd);
  } catch (...) {
    throw std::runtime_error(Tagged(" Failed to publish gripper command to the WAN topic"));
  }
}

void GripperRemoteControlClient::SendRpc(GripperRpcCmdType type, const std::string& gripper_name) {
  GripperRpcRequest request;
  request.type = type;
  request.gripper_name = gripper_name;
  request.timestamp_ms = clock_->WallMs();
  GripperRpcReply reply;
  reply.success = false;
  reply.timestamp_ms = 0;
  bool answered = false;
  try {
    // Blocks the caller until the follower replies or the time-out chosen for this request type
    // runs out.
    answered = rpc_client_->Call(request, reply, LifecycleReplyTimeoutS(type));
  } catch (const zenoh::ZException&) {
    // Only the name can fail to encode, and only when it is not UTF-8.
    throw std::invalid_argument(Tagged("::Enable Input parameter [gripper_name] is not valid UTF-8"));
  }
  // A false result covers both a time-out and a transport failure; the two are not told apart.
  if (!answered) {
    throw std::runtime_error(Tagged(
        " Gripper lifecycle RPC timed out or failed, please check the WAN connection and the follower side status"));
  }
  if (!reply.success) {
    // The follower's error text is appended, so the leader sees why the command failed.
    throw std::runtime_error(Tagged(" Follower failed to execute lifecycle command: " + reply.message));
  }
}

GripperRemoteControlStates GripperRemoteControlClient::LatestStatesOrThrow() const {
  std::lock_guard<std::mutex> lock(states_mutex_);
  // Nothing has arrived since construction, which happens when the follower is not publishing or
  // not reachable.
  if (!latest_states_) {
    throw std::runtime_error(Tagged(
        " No gripper states received from follower, please check the WAN connection and that the gripper is "
        "enabled on the follower"));
  }
  // Wall clocks of two sites: they must agree well within this limit.
  const int64_t age_ms = clock_->WallMs() - latest_states_->timestamp_ms;
  // With now at 10,500 ms, a stamp of 9,400 gives an age of 1,100 and throws, while 9,600 gives
  // 900 and passes; a negative age, from a follower clock running ahead, also passes.
  if (age_ms > 1000) {
    throw std::runtime_error(Tagged(" Gripper states are stale (age " + std::to_string(age_ms) +
                                    " ms), the follower side may have stopped"));
  }
  // Returned by copy while the lock is held, so a concurrent handler write cannot tear the record.
  return *latest_states_;
}

mox::GripperStates GripperRemoteControlClient::states() const {
  if (role_ != qov::WAN_TELEOP_LEADER) {
    // The constructor accepts only the two roles, so a non-leader here is the follower and
    // follower_ is set.
    return follower_->states();
  }
  return StatesOf(LatestStatesOrThrow());
}

mox::GripperLimits GripperRemoteControlClient::params() const {
  if (role_ != qov::WAN_TELEOP_LEADER) {
    return follower_->params();
  }
  return LimitsOf(LatestStatesOrThrow());
}

void GripperRemoteControlClient::EnableLocal(const std::string& gripper_name) {
  // Checked explicitly because follower_ is null on the leader's site.
  if (role_ != qov::WAN_TELEOP_FOLLOWER) {
    throw std::logic_error(Tagged("::EnableLocal This instance is not initialized as follower robot."));
  }
  follower_->EnableLocal(gripper_name);
}

}  // namespace qov_client
}  // namespace tavrel
