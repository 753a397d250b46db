/*
 * Fuzzes Bool payloads through the shared decode, encode and re-decode check, one target per type.
 */
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs_fuzz.h"

TAVREL_MSGS_FUZZ_TARGET(std_msgs::msg::BoolPubSubType)
