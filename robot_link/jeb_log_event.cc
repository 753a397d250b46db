/*
 * Receives the robot's event-log messages and keeps them for the client: Init creates a subscriber
 * that takes each message into rx_msg_ and calls SubCallback, which turns it into a RobotEvent,
 * appends it to the list under the mutex and echoes levels 1 to 4 to spdlog. Events hands out
 * copies of that list. SanitizeForLog escapes control bytes before the description reaches the
 * log.
 */
#include "robot_link/jeb_log_event.h"

#include <chrono>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "middleware/pause.h"
#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

std::string SanitizeForLog(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char c) {
    char buf[5];
    // Four characters plus the terminator fit buf exactly, e.g. byte 0x0a gives "\x0a".
    std::snprintf(buf, sizeof(buf), "\\x%02x", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // At the last byte next is 0, so a trailing 0xc2 falls through and is copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0080..U+009F in UTF-8: C1 controls, among them the one-character
      // escape-sequence introducer (U+009B) that terminals obey.
      escape(c);
      escape(next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

JEBLogEvent::~JEBLogEvent() { subscriber.reset(); }

ZelSt JEBLogEvent::Init(const middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = kRobotLogTopicPrefix + suffix;
  spdlog::debug("[tavrel::mox::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::EventLogPubSubType>>(
      node.participant, topic, [this] { SubCallback(); }, &rx_msg_, 1);
  sub->InitializeDefaultProfile(10);
  middleware2::PauseMs(100);
  subscriber = std::move(sub);
  return _MakeZelState(kZelOk);
}

void JEBLogEvent::SubCallback() {
  tavrel::mox::RobotEvent ev;
  // The value is narrowed to 16 unsigned bits first, so the stored level is always within
  // 0..65535.
  ev.level = static_cast<int>(static_cast<uint16_t>(rx_msg_.level()));
  ev.id = rx_msg_.id();
  ev.description = rx_msg_.description();
  ev.consequences = rx_msg_.consequences();
  ev.probable_causes = rx_msg_.probable_causes();
  ev.recommended_actions = rx_msg_.recommended_actions();
  // Arrival time on this computer's wall clock, not a time sent by the controller.
  ev.timestamp = std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> lk(mutex);
    // Appended before the level check, so events at levels outside 1..4 are kept but never logged.
    events.push_back(ev);
  }
  spdlog::level::level_enum level;
  switch (ev.level) {
    case 1: level = spdlog::level::info; break;
    case 2: level = spdlog::level::warn; break;
    case 3: level = spdlog::level::err; break;
    case 4: level = spdlog::level::critical; break;
    default: return;
  }
  spdlog::log(level, "[Event Log] [{}] {}", ev.id, SanitizeForLog(ev.description));
}

std::vector<tavrel::mox::RobotEvent> JEBLogEvent::Events() {
  std::lock_guard<std::mutex> lk(mutex);
  return events;
}

}  // namespace mox_impl
}  // namespace tavrel
