// Topic names of one robot: prefix + suffix, where the suffix is the serial
// number with every "-" replaced by "_". The endpoint templates add "rt/";
// request/reply pairs add "_request" and "_reply".
#pragma once

#include <string>

namespace tavrel {
namespace mox_impl {

inline const std::string kHeartbeatTopicPrefix = "tavrel_mox/heartbeat/";
inline const std::string kRtStatesTopicPrefix = "tavrel_mox/rt_states/";
inline const std::string kMotionCommandsTopicPrefix = "tavrel_mox/motion_commands/";
inline const std::string kRpcTopicPrefix = "tavrel_mox/RPC/";
inline const std::string kRobotLogTopicPrefix = "tavrel_jeb/robot_log/";
inline const std::string kBasicStreamDataTopicPrefix = "tavrel_jeb/basic_stream_data/";
inline const std::string kExtraStreamDataTopicPrefix = "tavrel_jeb/extra_stream_data/";
inline const std::string kNonStreamRpcTopicPrefix = "tavrel_jeb/non_stream_rpc/";

// Only "-" changes; every other character stays.
inline std::string TopicSuffix(const std::string& serial_number) {
  std::string suffix = serial_number;
  for (char& c : suffix) {
    if (c == '-') c = '_';
  }
  return suffix;
}

}  // namespace mox_impl
}  // namespace tavrel
