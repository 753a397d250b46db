// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Request to the data service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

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

  void request_id(uint16_t value) { request_id_ = value; }
  uint16_t request_id() const { return request_id_; }
  uint16_t& request_id() { return request_id_; }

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
  uint16_t request_id_ = 0;
};

}  // namespace tavrel_jeb_msgs::msg
