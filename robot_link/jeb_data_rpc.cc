/*
 * Sends single requests to the controller's data service and unpacks each reply into the caller's
 * outputs. Init creates the shared RPC client, and every later request needs it. Each request then
 * goes through Call, which accepts a reply only when the reply reports success and echoes the
 * request id. Results come back as ZelSt, with kZelFault on any failure, and outputs are written
 * only after the reply has passed its checks.
 */
#include "robot_link/jeb_data_rpc.h"

#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

namespace {

void LogTooFewEntries(uint16_t id) {
  spdlog::error("[tavrel::mox::Robot] Reply to data request [{}] carries fewer entries than expected", id);
}

}  // namespace

// The topic is the non-stream RPC prefix plus suffix. Init always returns kZelOk and replaces any
// client made before.
ZelSt JEBDataRpc::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = kNonStreamRpcTopicPrefix + suffix;
  spdlog::debug("[tavrel::mox::Robot] Creating RPC client on topic: {}", topic);
  rpc_client = std::make_shared<RpcClient>(node.participant, topic);
  return _MakeZelState(kZelOk);
}

bool JEBDataRpc::Call(uint16_t request_id, tavrel_jeb_msgs::msg::RPCReply& reply) {
  tavrel_jeb_msgs::msg::RPCRequest request;
  request.request_id(request_id);
  // Fails when Init has not run, when the send fails, or when no reply arrives within kTimeoutSec;
  // these failures are logged only at debug level.
  if (!rpc_client || !rpc_client->SendRequestAndGetReply(request, reply, kTimeoutSec)) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return false;
  }
  // A reply carrying another request id is rejected like a failed one.
  if (!reply.success() || reply.request_id() != request.request_id()) {
    spdlog::debug("Remote procedure failed");
    return false;
  }
  return true;
}

ZelSt JEBDataRpc::RequestStringList(uint16_t request_id, std::vector<std::string>& list_out) {
  tavrel_jeb_msgs::msg::RPCReply reply;
  if (!Call(request_id, reply)) return _MakeZelState(kZelFault);
  list_out = reply.string_container();
  return _MakeZelState(kZelOk);
}

ZelSt JEBDataRpc::RequestJEBVersion(std::string& version_out) {
  std::vector<std::string> list;
  if (!_ZelIsOk(RequestStringList(1, list))) return _MakeZelState(kZelFault);
  if (list.empty()) {
    LogTooFewEntries(1);
    return _MakeZelState(kZelFault);
  }
  version_out = list[0];
  return _MakeZelState(kZelOk);
}

ZelSt JEBDataRpc::RequestPtStates(std::vector<std::string>& states_out) {
  return RequestStringList(2, states_out);
}

ZelSt JEBDataRpc::RequestPlanInfo(tavrel::mox::PlanInfo& info_out) {
  std::vector<std::string> list;
  if (!_ZelIsOk(RequestStringList(3, list))) return _MakeZelState(kZelFault);
  // Needs exactly 8 entries: six texts, a number and a flag. Any other count is a fault.
  if (list.size() != 8) {
    spdlog::error("[tavrel::mox::Robot] Size of plan info container is incorrect");
    return _MakeZelState(kZelFault);
  }
  // Parsed into a copy: a reply whose numbers do not read leaves the output as it was.
  tavrel::mox::PlanInfo tmp;
  for (size_t i = 0; i < 6; ++i) tmp.plan_text[i] = list[i];
  try {
    // std::stod and std::stoi throw on text that does not read. "nan" and "inf" do read, so the
    // isfinite check throws too and turns them into a fault. Any nonzero integer, such as "2",
    // sets the flag.
    tmp.plan_value = std::stod(list[6]);
    tmp.plan_flag = std::stoi(list[7]) != 0;
    if (!std::isfinite(tmp.plan_value)) throw std::out_of_range("stod");
  } catch (const std::exception& e) {
    spdlog::error("[tavrel::mox::Robot] Plan info carries an unreadable number ({})", e.what());
    return _MakeZelState(kZelFault);
  }
  info_out = std::move(tmp);
  return _MakeZelState(kZelOk);
}

ZelSt JEBDataRpc::RequestManipulability(std::array<double, 3>& first_out,
                                        std::array<double, 3>& second_out) {
  tavrel_jeb_msgs::msg::RPCReply reply;
  if (!Call(8, reply)) return _MakeZelState(kZelFault);
  const auto& f = reply.float_container();
  if (f.size() < 8) {
    LogTooFewEntries(8);
    return _MakeZelState(kZelFault);
  }
  // Entries 0 and 1 are skipped. For {a, b, 1, 2, 3, 4, 5, 6}, first_out gets {1, 2, 3} and
  // second_out gets {4, 5, 6}.
  for (size_t i = 0; i < 3; ++i) {
    first_out[i] = static_cast<double>(f[2 + i]);
    second_out[i] = static_cast<double>(f[5 + i]);
  }
  return _MakeZelState(kZelOk);
}

}  // namespace mox_impl
}  // namespace tavrel
