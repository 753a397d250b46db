// Size tables and the fixed answers each DDS type support gives the library.
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "msgs/mox_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/GripperStatesPubSubTypes.h"
#include "msgs/mox_msgs/msg/JointCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/mox_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/mox_msgs/msg/SystemStatusPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequestPubSubTypes.h"
#include "common/msgs_samples.h"
#include "msgs_test_util.h"

namespace {

using namespace msgs_test;

// One row of the maximum-size table: from_offset[i] is the expected getMaxCdrSerializedSize result
// when serialization starts at byte offset i, so the results differ with the alignment padding
// each start offset needs.
struct MaxSizeCase {
  const char* type;
  std::function<size_t(size_t)> max_size;
  std::vector<size_t> from_offset;  // from offset 0, 1, 2, ...
};

// Wraps the static size function so rows for different message types fit in one vector.
template <class T>
std::function<size_t(size_t)> MaxOf() {
  return [](size_t offset) { return T::getMaxCdrSerializedSize(offset); };
}

TEST(MsgsTypeSupport, MaximumSizesFromEachStartOffset) {
  namespace mox = mox_msgs::msg;
  namespace jeb = tavrel_jeb_msgs::msg;
  // Worked example: Time gives 8 from offset 0 and 11 from offset 1, that is 3 padding bytes to
  // reach offset 4 and then 8 bytes; Bool gives 1 from every offset since a single byte needs no
  // padding.
  const std::vector<MaxSizeCase> cases = {
      {"Bool", MaxOf<std_msgs::msg::Bool>(), {1, 1, 1, 1}},
      {"mox SystemStatus", MaxOf<mox::SystemStatus>(), {18, 17, 16, 15, 14, 13, 12, 11}},
      {"GripperStates", MaxOf<mox::GripperStates>(), {9, 12, 11, 10}},
      {"RealtimeStates", MaxOf<mox::RealtimeStates>(), {29, 28, 27, 26, 25, 24, 23, 22}},
      {"ToolParams", MaxOf<mox::ToolParams>(), {328, 331, 330, 329}},
      {"CartesianCommands", MaxOf<mox::CartesianCommands>(), {116, 119, 118, 117}},
      {"JointCommands", MaxOf<mox::JointCommands>(), {2430, 2433, 2432, 2431}},
      {"MotionCommands", MaxOf<mox::MotionCommands>(),
       {54564, 54571, 54570, 54569, 54568, 54567, 54566, 54565}},
      {"mox RPCRequest", MaxOf<mox::RPCRequest>(), {1037156, 1037155, 1037154, 1037157}},
      {"mox RPCReply", MaxOf<mox::RPCReply>(), {1027152, 1027155, 1027154, 1027153}},
      {"jeb RPCRequest", MaxOf<jeb::RPCRequest>(), {2, 3, 2, 3}},
      {"jeb SystemStatus", MaxOf<jeb::SystemStatus>(), {30, 31, 30, 31}},
      {"Time", MaxOf<builtin_interfaces::msg::Time>(), {8, 11, 10, 9}},
      {"ExtraCartesianData", MaxOf<jeb::ExtraCartesianData>(), {76, 79, 78, 77}},
      {"BasicCartesianData", MaxOf<jeb::BasicCartesianData>(), {152, 155, 154, 153}},
      {"ExtraJointData", MaxOf<jeb::ExtraJointData>(), {808, 811, 810, 809}},
      {"BasicJointData", MaxOf<jeb::BasicJointData>(), {4848, 4851, 4850, 4849}},
      {"EventLog", MaxOf<jeb::EventLog>(), {1048, 1047, 1046, 1049}},
      {"jeb RPCReply", MaxOf<jeb::RPCReply>(), {26412, 26415, 26414, 26413}},
      {"AllExtraStreamData", MaxOf<jeb::AllExtraStreamData>(), {884, 887, 886, 885}},
      {"AllBasicStreamData", MaxOf<jeb::AllBasicStreamData>(), {5040, 5039, 5038, 5041}},
  };
  // The loop index is the start offset itself, so entry i is checked against max_size(i).
  for (const auto& c : cases) {
    for (size_t offset = 0; offset < c.from_offset.size(); ++offset) {
      EXPECT_EQ(c.max_size(offset), c.from_offset[offset]) << c.type << " from offset " << offset;
    }
  }
}

// Expected answers from one type support: its registered name, its m_typeSize, and its is_bounded
// and is_plain results.
struct SupportCase {
  std::function<std::unique_ptr<eprosima::fastdds::dds::TopicDataType>()> make;
  const char* type_name;
  // Each row equals 4 header bytes plus the offset-0 maximum from the table above, rounded up to a
  // multiple of 4; for example Bool gives 4 + 1 = 5, rounded to 8, and RealtimeStates gives 4 + 29
  // = 33, rounded to 36.
  uint32_t registered_size;
  bool bounded;
  bool plain;
};

// Returns a factory so each test builds a fresh support object behind the common TopicDataType
// base.
template <class TS>
std::function<std::unique_ptr<eprosima::fastdds::dds::TopicDataType>()> Make() {
  return [] { return std::make_unique<TS>(); };
}

// Built anew on each call, so every test constructs and owns its own supports.
std::vector<SupportCase> SupportCases() {
  namespace mox = mox_msgs::msg;
  namespace jeb = tavrel_jeb_msgs::msg;
  // Only types whose C++ layout equals the body (no bools, no padding) are plain.
  return {
      {Make<std_msgs::msg::BoolPubSubType>(), "std_msgs::msg::dds_::Bool_", 8, true, false},
      {Make<mox::RealtimeStatesPubSubType>(), "mox_msgs::msg::dds_::RealtimeStates_", 36, true, false},
      {Make<mox::RPCRequestPubSubType>(), "mox_msgs::msg::dds_::RPCRequest_", 1037160, false, false},
      {Make<mox::RPCReplyPubSubType>(), "mox_msgs::msg::dds_::RPCReply_", 1027156, false, false},
      {Make<mox::MotionCommandsPubSubType>(), "mox_msgs::msg::dds_::MotionCommands_", 54568, false, false},
      {Make<mox::SystemStatusPubSubType>(), "mox_msgs::msg::dds_::SystemStatus_", 24, true, false},
      {Make<mox::GripperStatesPubSubType>(), "mox_msgs::msg::dds_::GripperStates_", 16, true, false},
      {Make<mox::JointCommandsPubSubType>(), "mox_msgs::msg::dds_::JointCommands_", 2436, false, false},
      {Make<mox::CartesianCommandsPubSubType>(), "mox_msgs::msg::dds_::CartesianCommands_", 120, true, true},
      {Make<jeb::RPCRequestPubSubType>(), "tavrel_jeb_msgs::msg::dds_::RPCRequest_", 8, true, true},
      {Make<jeb::RPCReplyPubSubType>(), "tavrel_jeb_msgs::msg::dds_::RPCReply_", 26416, false, false},
      {Make<jeb::EventLogPubSubType>(), "tavrel_jeb_msgs::msg::dds_::EventLog_", 1052, false, false},
      {Make<jeb::AllExtraStreamDataPubSubType>(), "tavrel_jeb_msgs::msg::dds_::AllExtraStreamData_", 888, false,
       false},
      {Make<jeb::AllBasicStreamDataPubSubType>(), "tavrel_jeb_msgs::msg::dds_::AllBasicStreamData_", 5044, false,
       false},
  };
}

TEST(MsgsTypeSupport, NamesSizesAndLayoutAnswers) {
  for (const auto& c : SupportCases()) {
    auto support = c.make();
    SCOPED_TRACE(c.type_name);
    EXPECT_STREQ(support->getName(), c.type_name);
    EXPECT_EQ(support->m_typeSize, c.registered_size);
    // No type here has a key, so every row must report getKey as undefined.
    EXPECT_FALSE(support->m_isGetKeyDefined);
    EXPECT_EQ(support->is_bounded(), c.bounded);
    EXPECT_EQ(support->is_plain(), c.plain);

    // Bounded types construct a default sample in raw memory; the others refuse.
    alignas(std::max_align_t) unsigned char memory[256];
    // Fills the buffer with a non-zero pattern so the constructed sample starts from memory that
    // is not zeroed.
    std::memset(memory, 0x5A, sizeof(memory));
    const bool constructed = support->construct_sample(memory);
    // construct_sample must succeed exactly for the bounded types and return false for the rest.
    EXPECT_EQ(constructed, c.bounded);
    if (constructed) {
      // A default sample of a bounded type serializes like a fresh one.
      void* fresh = support->createData();
      // Both payloads get the registered size, which covers the largest encoding of a bounded type
      // plus its header.
      SerializedPayload_t pa(c.registered_size), pb(c.registered_size);
      ASSERT_TRUE(support->serialize(memory, &pa));
      ASSERT_TRUE(support->serialize(fresh, &pb));
      // Only the encoded lengths are compared here, not the bytes.
      EXPECT_EQ(pa.length, pb.length);
      support->deleteData(fresh);
    }
  }
}

// getKey is tried with force false and true; keyless types refuse both and leave the handle
// undefined, and deleteData is also handed nullptr for every type.
TEST(MsgsTypeSupport, KeylessGetKeyLeavesHandleUnset) {
  for (const auto& c : SupportCases()) {
    auto support = c.make();
    void* data = support->createData();
    for (bool force : {false, true}) {
      eprosima::fastrtps::rtps::InstanceHandle_t handle;
      EXPECT_FALSE(support->getKey(data, &handle, force)) << c.type_name;
      EXPECT_FALSE(handle.isDefined()) << c.type_name;
    }
    support->deleteData(data);
    support->deleteData(nullptr);
  }
}

TEST(MsgsTypeSupport, SizeProviderFollowsTheValue) {
  mox_msgs::msg::RPCRequestPubSubType request_support;
  mox_msgs::msg::RPCRequest request;
  auto provider = request_support.getSerializedSizeProvider(&request);
  // 108 is the encoded size of a default request, and 128 after the example is assigned to the
  // same object.
  EXPECT_EQ(provider(), 108u);
  request = RpcRequestExample();
  EXPECT_EQ(provider(), 128u);  // the same callable sees the value as it is now

  tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType basic_support;
  tavrel_jeb_msgs::msg::AllBasicStreamData basic;
  // A default stream sample encodes to 244 bytes and FilledAllBasicStreamData(7) to 580, which is
  // 336 more.
  EXPECT_EQ(basic_support.getSerializedSizeProvider(&basic)(), 244u);
  basic = FilledAllBasicStreamData(7);
  EXPECT_EQ(basic_support.getSerializedSizeProvider(&basic)(), 580u);
}

// 42 is a sentinel length: a failed serialize must leave it untouched.
TEST(MsgsTypeSupport, SerializeIntoTooSmallPayloadFailsAndKeepsLength) {
  mox_msgs::msg::RPCRequestPubSubType support;
  mox_msgs::msg::RPCRequest request = RpcRequestExample();
  // Every capacity is below the 128 bytes the example needs, from 0 up to 127, one byte short.
  for (uint32_t capacity : {0u, 2u, 4u, 100u, 127u}) {
    // At least one byte is allocated even for capacity 0, then max_size is set to the capacity
    // under test so the payload claims no more room than that.
    SerializedPayload_t payload(capacity == 0 ? 1 : capacity);
    payload.max_size = capacity;
    payload.length = 42;
    EXPECT_FALSE(support.serialize(&request, &payload)) << "capacity " << capacity;
    EXPECT_EQ(payload.length, 42u);
  }
  // Exactly 128 bytes suffices, matching the size provider's answer for the example.
  SerializedPayload_t exact(128);
  EXPECT_TRUE(support.serialize(&request, &exact));
  EXPECT_EQ(exact.length, 128u);
}

// The library calls one type support from several threads at once; each decode
// must see only its own payload.
TEST(MsgsTypeSupport, ConcurrentDecodesThroughOneSupportStaySeparate) {
  // One support object is shared by all threads.
  tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType support;
  constexpr int kThreads = 4;
  std::vector<Bytes> payloads;
  // Thread t gets the payload of FilledAllBasicStreamData(t + 1), so each thread expects a
  // different value and a decode that picked up another thread's data is counted.
  for (int t = 0; t < kThreads; ++t) {
    payloads.push_back(EncodePayload<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(
        FilledAllBasicStreamData(static_cast<size_t>(t + 1))));
  }
  // Each thread writes only its own slot, so the counters need no locking; they are read only
  // after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value so each thread keeps its own index; payloads, mismatches and support are
    // captured by reference and outlive the threads because of the joins below.
    threads.emplace_back([&, t] {
      const auto expected = FilledAllBasicStreamData(static_cast<size_t>(t + 1));
      tavrel_jeb_msgs::msg::AllBasicStreamData target;
      // 500 decodes per thread, each from a fresh payload copy into the thread's own target.
      for (int i = 0; i < 500; ++i) {
        SerializedPayload_t payload = PayloadOf(payloads[static_cast<size_t>(t)]);
        if (!support.deserialize(&payload, &target) || !(target == expected)) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  // Joining before the checks makes every counter final when it is read.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
