// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Operation request to the robot server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fastrtps/utils/fixed_size_string.hpp>

#include "msgs/mox_msgs/msg/ToolParams.h"

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class RPCRequest {
 public:
  RPCRequest() = default;
  ~RPCRequest() = default;
  RPCRequest(const RPCRequest&) = default;
  RPCRequest(RPCRequest&&) = default;
  RPCRequest& operator=(const RPCRequest&) = default;
  RPCRequest& operator=(RPCRequest&&) = default;

  bool operator==(const RPCRequest& other) const;
  bool operator!=(const RPCRequest& other) const { return !(*this == other); }

  void procedure_id(uint16_t value) { procedure_id_ = value; }
  uint16_t procedure_id() const { return procedure_id_; }
  uint16_t& procedure_id() { return procedure_id_; }

  void int_args(const std::vector<int32_t>& value) { int_args_ = value; }
  void int_args(std::vector<int32_t>&& value) { int_args_ = std::move(value); }
  const std::vector<int32_t>& int_args() const { return int_args_; }
  std::vector<int32_t>& int_args() { return int_args_; }

  void float_args(const std::vector<float>& value) { float_args_ = value; }
  void float_args(std::vector<float>&& value) { float_args_ = std::move(value); }
  const std::vector<float>& float_args() const { return float_args_; }
  std::vector<float>& float_args() { return float_args_; }

  void string_args(const std::vector<std::string>& value) { string_args_ = value; }
  void string_args(std::vector<std::string>&& value) { string_args_ = std::move(value); }
  const std::vector<std::string>& string_args() const { return string_args_; }
  std::vector<std::string>& string_args() { return string_args_; }

  void long_string_arg(const eprosima::fastrtps::fixed_string<10000>& value) { long_string_arg_ = value; }
  void long_string_arg(eprosima::fastrtps::fixed_string<10000>&& value) { long_string_arg_ = std::move(value); }
  const eprosima::fastrtps::fixed_string<10000>& long_string_arg() const { return long_string_arg_; }
  eprosima::fastrtps::fixed_string<10000>& long_string_arg() { return long_string_arg_; }

  void raw_bytes_arg(const std::vector<unsigned char>& value) { raw_bytes_arg_ = value; }
  void raw_bytes_arg(std::vector<unsigned char>&& value) { raw_bytes_arg_ = std::move(value); }
  const std::vector<unsigned char>& raw_bytes_arg() const { return raw_bytes_arg_; }
  std::vector<unsigned char>& raw_bytes_arg() { return raw_bytes_arg_; }

  void tool_params(const ToolParams& value) { tool_params_ = value; }
  void tool_params(ToolParams&& value) { tool_params_ = std::move(value); }
  const ToolParams& tool_params() const { return tool_params_; }
  ToolParams& tool_params() { return tool_params_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const RPCRequest& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  uint16_t procedure_id_ = 0;
  std::vector<int32_t> int_args_;
  std::vector<float> float_args_;
  std::vector<std::string> string_args_;
  eprosima::fastrtps::fixed_string<10000> long_string_arg_;
  std::vector<unsigned char> raw_bytes_arg_;
  ToolParams tool_params_;
};

}  // namespace mox_msgs::msg
