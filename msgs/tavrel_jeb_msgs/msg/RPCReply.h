// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Reply of the data service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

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

  void request_id(uint16_t value) { request_id_ = value; }
  uint16_t request_id() const { return request_id_; }
  uint16_t& request_id() { return request_id_; }

  void success(bool value) { success_ = value; }
  bool success() const { return success_; }
  bool& success() { return success_; }

  void string_container(const std::vector<std::string>& value) { string_container_ = value; }
  void string_container(std::vector<std::string>&& value) { string_container_ = std::move(value); }
  const std::vector<std::string>& string_container() const { return string_container_; }
  std::vector<std::string>& string_container() { return string_container_; }

  void float_container(const std::vector<float>& value) { float_container_ = value; }
  void float_container(std::vector<float>&& value) { float_container_ = std::move(value); }
  const std::vector<float>& float_container() const { return float_container_; }
  std::vector<float>& float_container() { return float_container_; }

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
  uint16_t request_id_ = 0;
  bool success_ = false;
  std::vector<std::string> string_container_;
  std::vector<float> float_container_;
};

}  // namespace tavrel_jeb_msgs::msg
