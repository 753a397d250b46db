// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// One robot event record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class EventLog {
 public:
  EventLog() = default;
  ~EventLog() = default;
  EventLog(const EventLog&) = default;
  EventLog(EventLog&&) = default;
  EventLog& operator=(const EventLog&) = default;
  EventLog& operator=(EventLog&&) = default;

  bool operator==(const EventLog& other) const;
  bool operator!=(const EventLog& other) const { return !(*this == other); }

  void level(uint16_t value) { level_ = value; }
  uint16_t level() const { return level_; }
  uint16_t& level() { return level_; }

  void id(int32_t value) { id_ = value; }
  int32_t id() const { return id_; }
  int32_t& id() { return id_; }

  void description(const std::string& value) { description_ = value; }
  void description(std::string&& value) { description_ = std::move(value); }
  const std::string& description() const { return description_; }
  std::string& description() { return description_; }

  void consequences(const std::string& value) { consequences_ = value; }
  void consequences(std::string&& value) { consequences_ = std::move(value); }
  const std::string& consequences() const { return consequences_; }
  std::string& consequences() { return consequences_; }

  void probable_causes(const std::string& value) { probable_causes_ = value; }
  void probable_causes(std::string&& value) { probable_causes_ = std::move(value); }
  const std::string& probable_causes() const { return probable_causes_; }
  std::string& probable_causes() { return probable_causes_; }

  void recommended_actions(const std::string& value) { recommended_actions_ = value; }
  void recommended_actions(std::string&& value) { recommended_actions_ = std::move(value); }
  const std::string& recommended_actions() const { return recommended_actions_; }
  std::string& recommended_actions() { return recommended_actions_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const EventLog& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  uint16_t level_ = 0;
  int32_t id_ = 0;
  std::string description_;
  std::string consequences_;
  std::string probable_causes_;
  std::string recommended_actions_;
};

}  // namespace tavrel_jeb_msgs::msg
