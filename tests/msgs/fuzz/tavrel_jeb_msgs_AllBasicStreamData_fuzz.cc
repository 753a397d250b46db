/*
 * Fuzzes AllBasicStreamData payloads through the shared decode, encode and re-decode check.
 */
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs_fuzz.h"

TAVREL_MSGS_FUZZ_TARGET(tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType)
