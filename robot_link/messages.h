// Message types and type supports the robot link uses.
#pragma once

#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/mox_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequestPubSubTypes.h"
