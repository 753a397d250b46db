// Queries to the controller's data service: version, primitive states, plan
// information and manipulability. One attempt each; 100000 or 300000.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/base/status.h>
#include <tavrel/mox/data.h>

#include "middleware/nodes.h"
#include "middleware/rpc_client.h"
#include "robot_link/messages.h"

namespace tavrel {
namespace mox_impl {

// Holds one RPC client. Each request method waits up to kTimeoutSec for its reply before
// returning.
class JEBDataRpc {
 public:
  using RpcClient = middleware2::FastDDSRpcClient<tavrel_jeb_msgs::msg::RPCRequestPubSubType,
                                                  tavrel_jeb_msgs::msg::RPCReplyPubSubType>;
  // Reply timeout in seconds, passed on every request.
  static constexpr double kTimeoutSec = 2.0;

  JEBDataRpc() = default;
  virtual ~JEBDataRpc() = default;
  // Copying is deleted, so an object's client is reached only through its own rpc_client.
  JEBDataRpc(const JEBDataRpc&) = delete;
  JEBDataRpc& operator=(const JEBDataRpc&) = delete;

  ZelSt Init(const middleware2::DefaultNode& node, const std::string& suffix);

  ZelSt RequestStringList(uint16_t request_id, std::vector<std::string>& list_out);
  ZelSt RequestJEBVersion(std::string& version_out);
  ZelSt RequestPtStates(std::vector<std::string>& states_out);
  ZelSt RequestPlanInfo(tavrel::mox::PlanInfo& info_out);
  ZelSt RequestManipulability(std::array<double, 3>& first_out, std::array<double, 3>& second_out);

  // Stays empty until Init runs; a request made before then fails in Call instead of using a null
  // client.
  std::shared_ptr<RpcClient> rpc_client;

 private:
  // True only for a successful reply that echoes request_id. Every request method builds on it.
  bool Call(uint16_t request_id, tavrel_jeb_msgs::msg::RPCReply& reply);
};

}  // namespace mox_impl
}  // namespace tavrel
