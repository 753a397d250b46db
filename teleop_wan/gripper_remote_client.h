// One site's side of remote gripper control for one WAN robot pair. On the
// leader's site it publishes gripper commands, sends lifecycle requests and
// keeps the newest gripper states from the follower; on the follower's site
// it drives the local gripper (GripperFollower) and answers both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tavrel/mox/data.h>
#include <tavrel/qov/data.h>

#include "teleop_service/pubsub.h"
#include "teleop_service/rpc.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/gripper_follower.h"
#include "teleop_wan/gripper_ports.h"
#include "teleop_wan/gripper_records.h"

namespace tavrel {
namespace mox {
class Robot;
}  // namespace mox

namespace qov_client {

class GripperRemoteControlClient {
 public:
  // What tests replace; empty members take the real parts.
  struct Parts {
    std::shared_ptr<const GripperClock> clock;
    // The follower's gripper on the robot (default: the robot's gripper client).
    std::function<std::unique_ptr<GripperDevice>(const mox::Robot&)> make_gripper;
  };

  // Declares the role's endpoints on `session` under the pair's keys; on the
  // follower's site also creates the gripper client and starts the workers.
  // std::invalid_argument for an empty robot or session, a role other than
  // WAN_TELEOP_LEADER or WAN_TELEOP_FOLLOWER, or serial numbers that cannot
  // stand in a key; the transport's exception when an endpoint cannot be
  // declared; the gripper client's errors, retagged.
  GripperRemoteControlClient(const std::pair<std::string, std::string>& robot_pair_sn,
                             std::shared_ptr<mox::Robot> robot,
                             std::shared_ptr<teleop_service::TeleopSession> session, qov::Role role, bool verbose);
  GripperRemoteControlClient(const std::pair<std::string, std::string>& robot_pair_sn,
                             std::shared_ptr<mox::Robot> robot,
                             std::shared_ptr<teleop_service::TeleopSession> session, qov::Role role, bool verbose,
                             Parts parts);
  // Follower's site: the endpoints that call in are undeclared first, then
  // the workers stop and an enabled gripper is stopped (not disabled).
  virtual ~GripperRemoteControlClient();
  GripperRemoteControlClient(const GripperRemoteControlClient&) = delete;
  GripperRemoteControlClient& operator=(const GripperRemoteControlClient&) = delete;

  // Leader's site. Commands return once handed to the publisher; nothing
  // acknowledges them. std::logic_error on the follower's site.
  void Move(double width, double velocity, double force_limit);
  void Grasp(double force);
  void Stop();
  // Leader's site. Block until the follower's reply or the time-out
  // (Enable 20 s, the others 5 s); std::runtime_error when none came or the
  // follower reports failure.
  void Enable(const std::string& gripper_name);
  void Disable();
  void Init();

  // Leader's site: from the newest states record (std::runtime_error when
  // none came or it is older than 1000 ms); the name of params() is empty.
  // Follower's site: the local gripper (std::logic_error when none is enabled).
  mox::GripperStates states() const;
  mox::GripperLimits params() const;

  // Follower's site: enables that gripper on the local robot, bringing the
  // robot to the operational state first.
  void EnableLocal(const std::string& gripper_name);

  qov::Role role() const { return role_; }
  const std::shared_ptr<mox::Robot>& robot() const { return robot_; }

 private:
  void CheckLeaderRole(const char* operation) const;
  void PublishCmd(GripperCmdType type, double width, double velocity, double force_limit, double grasp_force);
  void SendRpc(GripperRpcCmdType type, const std::string& gripper_name);
  GripperRemoteControlStates LatestStatesOrThrow() const;
  void DeclareLeaderEndpoints();
  void DeclareFollowerEndpoints();

  const qov::Role role_;
  std::string local_sn_;
  const std::shared_ptr<mox::Robot> robot_;
  const std::shared_ptr<teleop_service::TeleopSession> session_;
  const std::shared_ptr<const GripperClock> clock_;
  GripperKeys keys_;

  // Leader's site: written by the states handler, read by states()/params().
  mutable std::mutex states_mutex_;
  std::optional<GripperRemoteControlStates> latest_states_;

  // Follower's site: the gripper, its workers and the lifecycle handling.
  std::unique_ptr<GripperFollower> follower_;

  // Endpoints last, so that they go first: their handlers use the members above.
  std::shared_ptr<teleop_service::Publisher<GripperRemoteControlCmd>> cmd_pub_;
  std::shared_ptr<teleop_service::Subscriber<GripperRemoteControlStates>> states_sub_;
  std::shared_ptr<teleop_service::RpcClient<GripperRpcRequest, GripperRpcReply>> rpc_client_;
  std::shared_ptr<teleop_service::Subscriber<GripperRemoteControlCmd>> cmd_sub_;
  std::shared_ptr<teleop_service::Publisher<GripperRemoteControlStates>> states_pub_;
  std::shared_ptr<teleop_service::RpcServer<GripperRpcRequest, GripperRpcReply>> rpc_server_;
};

}  // namespace qov_client
}  // namespace tavrel
