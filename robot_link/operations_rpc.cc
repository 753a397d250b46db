/*
 * Builds requests for numbered procedures on the robot server, sends them through one RPC client
 * and turns the replies into typed results. Init must run first to create the client. Every
 * operation except the per-parameter loop of RequestDeviceParams then goes through Call, which
 * retries failed sends and accepts a reply only when it reports success and echoes the request's
 * procedure id. Typed operations check the reply's container sizes before reading, and most write
 * their outputs only after every check passes. Crc32 checks a downloaded file's bytes against the
 * checksum the server sends with them.
 */
#include "robot_link/operations_rpc.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "robot_link/jeb_log_event.h"
#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

namespace {

constexpr size_t kLongTextCapacity = 10000;

// The long text travels up to its first NUL and at most 10000 characters.
void SetLongText(mox_msgs::msg::RPCRequest& request, const std::string& text) {
  size_t n = std::strlen(text.c_str());
  if (n > kLongTextCapacity) n = kLongTextCapacity;
  // Copies exactly n bytes, so the string sent never holds a NUL and never exceeds
  // kLongTextCapacity.
  request.long_string_arg() = std::string(text.data(), n);
}

// Entry i is the remainder of byte i after eight shift-and-xor steps, so Crc32 can process a whole
// byte per lookup.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Shifts right one bit per step, xoring in the constant whenever the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
  // Built once, on the first call; C++11 makes that initialization happen only once even with
  // concurrent first calls.
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  // The early return gives the same value the loop would: 0xFFFFFFFF xor 0xFFFFFFFF is 0.
  if (size == 0) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The topic is the RPC prefix plus the robot suffix, e.g. suffix "AB_12" gives
// "tavrel_mox/RPC/AB_12". A second Init replaces the client, and Init always reports kZelOk.
ZelSt OperationsRPC::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = kRpcTopicPrefix + suffix;
  spdlog::debug("[tavrel::mox::Robot] Creating RPC client on topic: {}", topic);
  rpc_client = std::make_shared<RpcClient>(node.participant, topic);
  return _MakeZelState(kZelOk);
}

bool OperationsRPC::Call(mox_msgs::msg::RPCRequest& request, mox_msgs::msg::RPCReply& reply) {
  // Without Init there is no client, and the call fails without sending anything.
  if (!rpc_client) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return false;
  }
  bool answered = false;
  // Stops at the first attempt that gets a reply, with at most kMaxAttempts (3) attempts, each
  // given kTimeoutSec (2.0 s).
  for (int attempt = 0; attempt < kMaxAttempts && !answered; ++attempt) {
    answered = rpc_client->SendRequestAndGetReply(request, reply, kTimeoutSec);
  }
  if (!answered) {
    spdlog::debug("Failed to send remote call or server reply timeout");
    return false;
  }
  // A reply that reports success but carries a different procedure id also counts as failure.
  if (!reply.success() || reply.procedure_id() != static_cast<uint32_t>(request.procedure_id())) {
    spdlog::debug("Remote procedure failed");
    return false;
  }
  return true;
}

// These are minimum counts: extra entries in any container are accepted.
bool OperationsRPC::HasEntries(const mox_msgs::msg::RPCReply& reply, uint16_t id, size_t ints,
                               size_t floats, size_t texts) {
  if (reply.int_container().size() >= ints && reply.float_container().size() >= floats &&
      reply.string_container().size() >= texts) {
    return true;
  }
  spdlog::error("[tavrel::mox::Robot] Reply to operation [{}] carries fewer entries than expected", id);
  return false;
}

// The reply's contents are discarded; only whether Call succeeded reaches the caller.
ZelSt OperationsRPC::GeneralCall(uint16_t id, const std::string& long_text,
                                 const std::vector<int>& ints, const std::vector<float>& floats,
                                 const std::vector<std::string>& texts) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(id);
  SetLongText(request, long_text);
  // Each int is converted to the message's int32_t element type.
  request.int_args() = std::vector<int32_t>(ints.begin(), ints.end());
  request.float_args() = floats;
  request.string_args() = texts;
  return _MakeZelState(Call(request, reply) ? kZelOk : kZelFault);
}

ZelSt OperationsRPC::SwitchCtrlMode(zel::ExtCtrlMode mode) {
  return GeneralCall(7, "", {static_cast<int>(mode)}, {}, {});
}

// Reply layout: ints [DoF_e, DoF_m, DoF, force-torque flag], string 0 as server text, and floats
// as four blocks of DoF values.
ZelSt OperationsRPC::RequestRobotInfo(tavrel::mox::RobotInfo& info) {
  constexpr uint16_t kId = 6;
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(kId);
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  if (!HasEntries(reply, kId, 4, 0, 1)) return _MakeZelState(kZelFault);

  // Filled on a copy and committed only when the whole reply checks out.
  tavrel::mox::RobotInfo tmp = info;
  // Read as signed 64-bit so that negative counts are caught before the conversion to size_t.
  const int64_t dof_e = reply.int_container()[0];
  const int64_t dof_m = reply.int_container()[1];
  const int64_t dof = reply.int_container()[2];
  tmp.server_text = reply.string_container()[0];
  tmp.has_ft_sensor = reply.int_container()[3] != 0;
  if (dof_e < 0 || dof_m < 0 || dof < 0) {
    spdlog::error("[tavrel::mox::Robot] Robot information carries a negative joint count");
    return _MakeZelState(kZelFault);
  }
  // For example, DoF_e 0 and DoF_m 7 need DoF 7; any other total is rejected.
  if (dof_e + dof_m != dof) {
    spdlog::debug("DoF_e + DoF_m != DoF");
    return _MakeZelState(kZelFault);
  }
  const size_t n = static_cast<size_t>(dof);
  const auto& f = reply.float_container();
  // With DoF 7 the reply needs 28 floats: upper limits f[0..6], lower f[7..13], velocity maxima
  // f[14..20], torque maxima f[21..27].
  if (f.size() != 4 * n) {
    spdlog::error("[tavrel::mox::Robot] Concatenated float container has invalid total size");
    return _MakeZelState(kZelFault);
  }
  tmp.DoF_e = static_cast<uint64_t>(dof_e);
  tmp.DoF_m = static_cast<uint64_t>(dof_m);
  tmp.DoF = static_cast<uint64_t>(dof);
  tmp.joint_pos_upper.resize(n);
  tmp.joint_pos_lower.resize(n);
  tmp.joint_vel_max.resize(n);
  tmp.joint_torque_max.resize(n);
  for (size_t i = 0; i < n; ++i) {
    tmp.joint_pos_upper[i] = static_cast<double>(f[i]);
    tmp.joint_pos_lower[i] = static_cast<double>(f[n + i]);
    tmp.joint_vel_max[i] = static_cast<double>(f[2 * n + i]);
    tmp.joint_torque_max[i] = static_cast<double>(f[3 * n + i]);
  }
  // On any earlier return `info` keeps its previous contents.
  info = std::move(tmp);
  return _MakeZelState(kZelOk);
}

// The caller picks the procedure id. The first 3 CoM values, the first 6 inertia values and the
// first 7 TCP-location values are narrowed to float.
ZelSt OperationsRPC::UpdateTool(uint16_t id, const std::string& tool_name,
                                const tavrel::mox::ToolParams& params) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(id);
  auto& tp = request.tool_params();
  tp.name(tool_name);
  tp.mass(static_cast<float>(params.mass));
  for (size_t i = 0; i < 3; ++i) tp.CoM()[i] = static_cast<float>(params.CoM[i]);
  for (size_t i = 0; i < 6; ++i) tp.inertia()[i] = static_cast<float>(params.inertia[i]);
  for (size_t i = 0; i < 7; ++i) tp.tcp_location()[i] = static_cast<float>(params.tcp_location[i]);
  return _MakeZelState(Call(request, reply) ? kZelOk : kZelFault);
}

ZelSt OperationsRPC::RequestToolParams(const std::string& tool_name, std::string& name_out,
                                       tavrel::mox::ToolParams& params_out) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  // An empty name selects procedure 34 with no name sent; any other name selects 35 and sends it.
  if (tool_name.empty()) {
    request.procedure_id(34);
  } else {
    request.procedure_id(35);
    request.tool_params().name(tool_name);
  }
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  const auto& tp = reply.tool_params();
  // The returned name comes from the reply, which need not match the name that was asked for.
  name_out = tp.name();
  params_out.mass = static_cast<double>(tp.mass());
  for (size_t i = 0; i < 3; ++i) params_out.CoM[i] = static_cast<double>(tp.CoM()[i]);
  for (size_t i = 0; i < 6; ++i) params_out.inertia[i] = static_cast<double>(tp.inertia()[i]);
  for (size_t i = 0; i < 7; ++i) params_out.tcp_location[i] = static_cast<double>(tp.tcp_location()[i]);
  return _MakeZelState(kZelOk);
}

// Only mass, CoM and inertia are written; params_out.tcp_location keeps its previous values.
ZelSt OperationsRPC::RequestToolPayloadCaliResult(tavrel::mox::ToolParams& params_out) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(37);
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  const auto& tp = reply.tool_params();
  params_out.mass = static_cast<double>(tp.mass());
  for (size_t i = 0; i < 3; ++i) params_out.CoM[i] = static_cast<double>(tp.CoM()[i]);
  for (size_t i = 0; i < 6; ++i) params_out.inertia[i] = static_cast<double>(tp.inertia()[i]);
  return _MakeZelState(kZelOk);
}

ZelSt OperationsRPC::RequestFile(uint16_t id, const std::string& file_name,
                                 std::vector<uint8_t>& bytes_out) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(id);
  // The file name goes out as the long text, so it is cut at its first NUL and at 10000
  // characters.
  SetLongText(request, file_name);
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  if (!HasEntries(reply, id, 1, 0, 1)) return _MakeZelState(kZelFault);
  // The server must echo the requested name in string 0, and it sends the checksum in int 0.
  if (reply.string_container()[0] != file_name) {
    spdlog::debug("Wrong filename is returned");
    return _MakeZelState(kZelFault);
  }
  const auto& bytes = reply.raw_bytes_container();
  const uint32_t crc = Crc32(bytes.data(), bytes.size());
  // The int32 checksum is reinterpreted as uint32, so checksums with the top bit set arrive as
  // negative ints.
  if (crc != static_cast<uint32_t>(reply.int_container()[0])) {
    spdlog::debug("CRC32 checksum mismatch");
    return _MakeZelState(kZelFault);
  }
  // bytes_out is replaced only after both the name and the checksum match.
  bytes_out.assign(bytes.begin(), bytes.end());
  return _MakeZelState(kZelOk);
}

ZelSt OperationsRPC::SendFile(uint16_t id, const std::string& file_name, uint32_t value,
                              const std::vector<uint8_t>& bytes) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(id);
  SetLongText(request, file_name);
  // The value travels as the single int argument, and the file bytes travel in the raw-bytes
  // field.
  request.int_args() = {static_cast<int32_t>(value)};
  request.raw_bytes_arg() = std::vector<unsigned char>(bytes.begin(), bytes.end());
  return _MakeZelState(Call(request, reply) ? kZelOk : kZelFault);
}

ZelSt OperationsRPC::RequestDeviceStatus(const std::string& device_name,
                                         std::pair<bool, bool>& status_out) {
  constexpr uint16_t kId = 45;
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(kId);
  request.string_args() = {device_name};
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  if (!HasEntries(reply, kId, 2, 0, 0)) return _MakeZelState(kZelFault);
  // Any nonzero int counts as true, for the first and the second flag alike.
  status_out = {reply.int_container()[0] != 0, reply.int_container()[1] != 0};
  return _MakeZelState(kZelOk);
}

ZelSt OperationsRPC::RequestWorkCoordPose(const std::string& name, std::array<double, 7>& pose_out) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(53);
  request.string_args() = {name};
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  const auto& f = reply.float_container();
  // Exactly 7 floats are required: fewer or more fail the call and leave pose_out untouched.
  if (f.size() != 7) {
    spdlog::debug("Size mismatch between float_container and pose_output");
    return _MakeZelState(kZelFault);
  }
  for (size_t i = 0; i < 7; ++i) pose_out[i] = static_cast<double>(f[i]);
  return _MakeZelState(kZelOk);
}

ZelSt OperationsRPC::RequestStringList(uint16_t id, std::vector<std::string>& list_out) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(id);
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  // The list is taken as it is, even when empty; RequestServerVersion is what rejects an empty
  // one.
  list_out = reply.string_container();
  return _MakeZelState(kZelOk);
}

ZelSt OperationsRPC::RequestServerVersion(std::string& version_out) {
  constexpr uint16_t kId = 3;
  std::vector<std::string> list;
  if (!_ZelIsOk(RequestStringList(kId, list))) return _MakeZelState(kZelFault);
  if (list.empty()) {
    spdlog::error("[tavrel::mox::Robot] Reply to operation [{}] carries fewer entries than expected", kId);
    return _MakeZelState(kZelFault);
  }
  version_out = list[0];
  spdlog::debug("Received server version = {}", SanitizeForLog(version_out));
  spdlog::debug("[tavrel::mox::Robot] Synced server version");
  return _MakeZelState(kZelOk);
}

// Two phases: procedure 43 lists the device's parameter names, then procedure 44 fetches each
// name's value.
ZelSt OperationsRPC::RequestDeviceParams(const std::string& device_name,
                                         tavrel::mox::DeviceParams& params_out) {
  std::vector<std::string> names;
  {
    mox_msgs::msg::RPCRequest request;
    mox_msgs::msg::RPCReply reply;
    request.procedure_id(43);
    request.string_args() = {device_name};
    // A failed listing returns before params_out is cleared, so earlier contents survive.
    if (!Call(request, reply)) return _MakeZelState(kZelFault);
    names = reply.string_container();
  }
  params_out.clear();
  for (const auto& name : names) {
    mox_msgs::msg::RPCRequest request;
    mox_msgs::msg::RPCReply reply;
    request.procedure_id(44);
    request.string_args() = {device_name, name};
    // Retries inline instead of using Call, so a reply that fails or carries another id skips only
    // that parameter. A send with no reply after all attempts aborts and leaves params_out partly
    // filled.
    bool answered = false;
    for (int attempt = 0; attempt < kMaxAttempts && !answered; ++attempt) {
      answered = rpc_client->SendRequestAndGetReply(request, reply, kTimeoutSec);
    }
    if (!answered) {
      spdlog::debug("Failed to send remote call or server reply timeout");
      return _MakeZelState(kZelFault);
    }
    if (!reply.success() || reply.procedure_id() != 44u) {
      spdlog::warn(
          "[tavrel::mox::Device::params] Data type of parameter [{}] is not supported yet and will be omitted",
          SanitizeForLog(name));  // the name is the controller's text
      continue;
    }
    if (params_out.count(name) != 0) continue;  // a repeated name keeps its first value
    const auto& ints = reply.int_container();
    const auto& floats = reply.float_container();
    const auto& texts = reply.string_container();
    // The first non-empty container, checked in the order ints, floats, texts, decides the type.
    // One int gives int; more than one int fails the whole request. One float gives double and
    // several give vector<double>, e.g. {0.5, 1.5}; texts follow the same rule. A reply with all
    // three empty adds nothing.
    if (!ints.empty()) {
      if (ints.size() > 1) {
        spdlog::debug("int vector is not a supported variant");
        return _MakeZelState(kZelFault);
      }
      params_out.emplace(name, static_cast<int>(ints[0]));
    } else if (!floats.empty()) {
      if (floats.size() == 1) {
        params_out.emplace(name, static_cast<double>(floats[0]));
      } else {
        params_out.emplace(name, std::vector<double>(floats.begin(), floats.end()));
      }
    } else if (!texts.empty()) {
      if (texts.size() == 1) {
        params_out.emplace(name, texts[0]);
      } else {
        params_out.emplace(name, texts);
      }
    }
  }
  return _MakeZelState(kZelOk);
}

ZelSt OperationsRPC::RequestReachability(const std::array<double, 7>& pose,
                                         const std::vector<double>& seed_positions, bool flag,
                                         std::pair<bool, std::vector<double>>& result_out) {
  mox_msgs::msg::RPCRequest request;
  mox_msgs::msg::RPCReply reply;
  request.procedure_id(10);
  // The flag is sent as a single int, 1 or 0.
  request.int_args() = {flag ? 1 : 0};
  auto& f = request.float_args();
  // The floats are the 7 pose values followed by the seeds, e.g. 7 seeds give 14 floats.
  f.reserve(7 + seed_positions.size());
  for (double v : pose) f.push_back(static_cast<float>(v));
  for (double v : seed_positions) f.push_back(static_cast<float>(v));
  if (!Call(request, reply)) return _MakeZelState(kZelFault);
  // The reply must hold exactly one int (the reachable flag) and exactly as many floats as seeds
  // were sent.
  if (reply.int_container().size() != 1) {
    spdlog::debug("Size of int container is {}, expecting 1", reply.int_container().size());
    return _MakeZelState(kZelFault);
  }
  if (reply.float_container().size() != seed_positions.size()) {
    spdlog::debug("Size of float container is {}, expecting {}", reply.float_container().size(),
                  seed_positions.size());
    return _MakeZelState(kZelFault);
  }
  result_out.first = reply.int_container()[0] != 0;
  result_out.second.assign(reply.float_container().begin(), reply.float_container().end());
  return _MakeZelState(kZelOk);
}

}  // namespace mox_impl
}  // namespace tavrel
