// Robot event log: every received event becomes a RobotEvent stamped with this
// computer's clock, appended to a list that only grows, and echoed to the log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavrel/base/status.h>
#include <tavrel/mox/data.h>

#include "middleware/nodes.h"
#include "middleware/subscriber.h"
#include "robot_link/messages.h"

namespace tavrel {
namespace mox_impl {

// Control characters (line breaks, escape sequences) written as \xNN, so a
// controller's text cannot forge log lines or terminal output.
std::string SanitizeForLog(const std::string& text);

class JEBLogEvent {
 public:
  JEBLogEvent() = default;
  virtual ~JEBLogEvent();
  JEBLogEvent(const JEBLogEvent&) = delete;
  JEBLogEvent& operator=(const JEBLogEvent&) = delete;

  ZelSt Init(const middleware2::DefaultNode& node, const std::string& suffix);
  void SubCallback();

  // Copy of the whole list, oldest first, taken under the mutex.
  std::vector<tavrel::mox::RobotEvent> Events();

  std::shared_ptr<middleware2::FastDDSSubscriber<tavrel_jeb_msgs::msg::EventLogPubSubType>> subscriber;
  std::vector<tavrel::mox::RobotEvent> events;  // guarded by mutex: listener appends, robot client copies
  std::mutex mutex;

 private:
  tavrel_jeb_msgs::msg::EventLog rx_msg_;  // listener thread only (DDS take)
};

}  // namespace mox_impl
}  // namespace tavrel
