// Operation requests to the robot server: one generic call plus typed
// operations that fill records of the robot client from the reply. Every
// operation returns 100000 or 300000 and throws nothing of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/base/status.h>
#include <tavrel/mox/data.h>

#include "middleware/nodes.h"
#include "middleware/rpc_client.h"
#include "robot_link/messages.h"

namespace tavrel {
namespace mox_impl {

// Standard CRC-32 (IEEE 802.3 / zlib); 0 for no bytes.
uint32_t Crc32(const uint8_t* data, size_t size);

class OperationsRPC {
 public:
  using RpcClient =
      middleware2::FastDDSRpcClient<mox_msgs::msg::RPCRequestPubSubType, mox_msgs::msg::RPCReplyPubSubType>;

  // Attempts per operation when sending fails or no reply comes in time.
  static constexpr int kMaxAttempts = 3;
  static constexpr double kTimeoutSec = 2.0;

  OperationsRPC() = default;
  virtual ~OperationsRPC() = default;
  OperationsRPC(const OperationsRPC&) = delete;
  OperationsRPC& operator=(const OperationsRPC&) = delete;

  ZelSt Init(const middleware2::DefaultNode& node, const std::string& suffix);

  ZelSt GeneralCall(uint16_t id, const std::string& long_text, const std::vector<int>& ints,
                    const std::vector<float>& floats, const std::vector<std::string>& texts);
  ZelSt SwitchCtrlMode(zel::ExtCtrlMode mode);
  ZelSt RequestRobotInfo(tavrel::mox::RobotInfo& info);
  ZelSt UpdateTool(uint16_t id, const std::string& tool_name, const tavrel::mox::ToolParams& params);
  ZelSt RequestToolParams(const std::string& tool_name, std::string& name_out,
                          tavrel::mox::ToolParams& params_out);
  ZelSt RequestToolPayloadCaliResult(tavrel::mox::ToolParams& params_out);
  ZelSt RequestFile(uint16_t id, const std::string& file_name, std::vector<uint8_t>& bytes_out);
  ZelSt SendFile(uint16_t id, const std::string& file_name, uint32_t value,
                 const std::vector<uint8_t>& bytes);
  ZelSt RequestDeviceStatus(const std::string& device_name, std::pair<bool, bool>& status_out);
  ZelSt RequestWorkCoordPose(const std::string& name, std::array<double, 7>& pose_out);
  ZelSt RequestStringList(uint16_t id, std::vector<std::string>& list_out);
  ZelSt RequestServerVersion(std::string& version_out);
  ZelSt RequestDeviceParams(const std::string& device_name, tavrel::mox::DeviceParams& params_out);
  ZelSt RequestReachability(const std::array<double, 7>& pose, const std::vector<double>& seed_positions,
                            bool flag, std::pair<bool, std::vector<double>>& result_out);

  std::shared_ptr<RpcClient> rpc_client;

 private:
  // Sends with up to kMaxAttempts; true after a successful reply that echoes the id.
  bool Call(mox_msgs::msg::RPCRequest& request, mox_msgs::msg::RPCReply& reply);
  // False when `reply` is too short for what the operation reads (logged).
  static bool HasEntries(const mox_msgs::msg::RPCReply& reply, uint16_t id, size_t ints,
                         size_t floats, size_t texts);
};

}  // namespace mox_impl
}  // namespace tavrel
