// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Reply of the robot server to an operation request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "msgs/mox_msgs/msg/ToolParams.h"

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class RPCReply {
 public:
  RPCReply() = default;
  ~RPCReply() = default;
  RPCReply(const RPCReply&) = default;
  RPCReply(RPCReply&&) = default;
  RPCReply& operator=(const RPCReply&) = default;
  RPCReply& operator=(RPCReply&&) = default;

  bool operator==(const RPCReply& other) const;
  bool operator!=(const RPCReply& other) const { return !(*this == other); }

  void procedure_id(uint32_t value) { procedure_id_ = value; }
  uint32_t procedure_id() const { return procedure_id_; }
  uint32_t& procedure_id() { return procedure_id_; }

  void success(bool value) { success_ = value; }
  bool success() const { return success_; }
  bool& success() { return success_; }

  void int_container(const std::vector<int32_t>& value) { int_container_ = value; }
  void int_container(std::vector<int32_t>&& value) { int_container_ = std::move(value); }
  const std::vector<int32_t>& int_container() const { return int_container_; }
  std::vector<int32_t>& int_container() { return int_container_; }

  void float_container(const std::vector<float>& value) { float_container_ = value; }
  void float_container(std::vector<float>&& value) { float_container_ = std::move(value); }
  const std::vector<float>& float_container() const { return float_container_; }
  std::vector<float>& float_container() { return float_container_; }

  void string_container(const std::vector<std::string>& value) { string_container_ = value; }
  void string_container(std::vector<std::string>&& value) { string_container_ = std::move(value); }
  const std::vector<std::string>& string_container() const { return string_container_; }
  std::vector<std::string>& string_container() { return string_container_; }

  void raw_bytes_container(const std::vector<unsigned char>& value) { raw_bytes_container_ = value; }
  void raw_bytes_container(std::vector<unsigned char>&& value) { raw_bytes_container_ = std::move(value); }
  const std::vector<unsigned char>& raw_bytes_container() const { return raw_bytes_container_; }
  std::vector<unsigned char>& raw_bytes_container() { return raw_bytes_container_; }

  void tool_params(const ToolParams& value) { tool_params_ = value; }
  void tool_params(ToolParams&& value) { tool_params_ = std::move(value); }
  const ToolParams& tool_params() const { return tool_params_; }
  ToolParams& tool_params() { return tool_params_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const RPCReply& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  uint32_t procedure_id_ = 0;
  bool success_ = false;
  std::vector<int32_t> int_container_;
  std::vector<float> float_container_;
  std::vector<std::string> string_container_;
  std::vector<unsigned char> raw_bytes_container_;
  ToolParams tool_params_;
};

}  // namespace mox_msgs::msg
