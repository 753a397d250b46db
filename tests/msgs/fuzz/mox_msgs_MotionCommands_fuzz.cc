/*
 * Fuzzes MotionCommands payloads through the shared decode, encode and re-decode check.
 */
#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs_fuzz.h"

TAVREL_MSGS_FUZZ_TARGET(mox_msgs::msg::MotionCommandsPubSubType)
