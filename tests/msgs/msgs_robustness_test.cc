// Bytes from the network are untrusted: short, corrupted and forged payloads are
// refused without a crash, and the receiver's last good message stays whole.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
#include "common/msgs_samples.h"
#include "msgs_test_util.h"

namespace {

using namespace msgs_test;

// Every strict prefix of a valid payload is refused and the target keeps its value.
template <class TS>
void ExpectEveryPrefixRejected(const typename TS::type& sent, const typename TS::type& last_good) {
  // Tags every failure in the loop with the type name, since one test runs this helper for every
  // topic type.
  SCOPED_TRACE(TS().getName());
  const Bytes full = EncodePayload<TS>(sent);
  // An empty encoding would make the loop run zero times and pass without checking anything, so
  // the case stops here.
  ASSERT_FALSE(full.empty());
  // length runs from 0 up to full.size() - 1, so every strict prefix including the empty one is
  // decoded; a 9-byte payload, for example, gives nine decodes.
  for (size_t length = 0; length < full.size(); ++length) {
    // target starts from last_good, which is copied anew each round, so the equality check shows a
    // refused decode left the earlier value untouched rather than partly overwritten.
    typename TS::type target = last_good;
    // An exact-size heap copy lets the sanitizer build catch any read past the end.
    Bytes prefix(full.begin(), full.begin() + length);
    EXPECT_FALSE(DecodePayload<TS>(prefix, target)) << "prefix of " << length << " bytes";
    EXPECT_EQ(target, last_good) << "prefix of " << length << " bytes";
  }
}

// Each sent value is paired with a different last-good value, either a default or another sample
// such as three stream entries against seven, so any partial write by a refused decode shows up.
TEST(MsgsRobustness, EveryPrefixOfEveryTopicTypeIsRejected) {
  ExpectEveryPrefixRejected<std_msgs::msg::BoolPubSubType>(FilledBool(), std_msgs::msg::Bool());
  ExpectEveryPrefixRejected<mox_msgs::msg::RealtimeStatesPubSubType>(FilledRealtimeStates(),
                                                                      RealtimeStatesExample());
  ExpectEveryPrefixRejected<mox_msgs::msg::RPCRequestPubSubType>(FilledRpcRequest(), RpcRequestExample());
  ExpectEveryPrefixRejected<mox_msgs::msg::RPCReplyPubSubType>(FilledRpcReply(), mox_msgs::msg::RPCReply());
  ExpectEveryPrefixRejected<mox_msgs::msg::MotionCommandsPubSubType>(FilledMotionCommands(),
                                                                      mox_msgs::msg::MotionCommands());
  ExpectEveryPrefixRejected<tavrel_jeb_msgs::msg::RPCRequestPubSubType>(FilledJebRpcRequest(),
                                                                         tavrel_jeb_msgs::msg::RPCRequest());
  ExpectEveryPrefixRejected<tavrel_jeb_msgs::msg::RPCReplyPubSubType>(FilledJebRpcReply(),
                                                                       tavrel_jeb_msgs::msg::RPCReply());
  ExpectEveryPrefixRejected<tavrel_jeb_msgs::msg::EventLogPubSubType>(FilledEventLog(),
                                                                       tavrel_jeb_msgs::msg::EventLog());
  ExpectEveryPrefixRejected<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(FilledAllBasicStreamData(7),
                                                                                 FilledAllBasicStreamData(3));
  ExpectEveryPrefixRejected<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>(
      FilledAllExtraStreamData(), tavrel_jeb_msgs::msg::AllExtraStreamData());
}

// One named overwrite of a valid payload; the bytes replace bad[offset, offset + bytes.size()) in
// place, so the payload length never changes.
struct Corruption {
  const char* what;
  size_t offset;      // payload offset of the first byte to overwrite
  std::vector<uint8_t> bytes;
};

// Overwrites bytes of a valid payload and expects the decode to be refused with the
// target unchanged.
template <class TS>
void ExpectCorruptionsRejected(const typename TS::type& sent, const std::vector<Corruption>& corruptions) {
  const Bytes valid = EncodePayload<TS>(sent);
  for (const auto& c : corruptions) {
    SCOPED_TRACE(c.what);
    Bytes bad = valid;
    // Guards the copy below: an offset plus length past the encoded size would write outside bad.
    ASSERT_LE(c.offset + c.bytes.size(), bad.size());
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.offset));
    // target starts equal to sent, so EXPECT_EQ catches a decode that changed fields before
    // refusing.
    typename TS::type target = sent;
    EXPECT_FALSE(DecodePayload<TS>(bad, target));
    EXPECT_EQ(target, sent);
  }
}

TEST(MsgsRobustness, BadBoolBytesAndForgedCountsAreRejected) {
  // Payload offsets: 4 header bytes, then the body offsets.
  ExpectCorruptionsRejected<std_msgs::msg::BoolPubSubType>(FilledBool(), {{"bool byte 2", 4, {0x02}}});
  // Offsets are the 4 header bytes plus the field's body offset; for example the is_moving byte at
  // body offset 28 is payload index 32.
  ExpectCorruptionsRejected<mox_msgs::msg::RealtimeStatesPubSubType>(
      FilledRealtimeStates(), {{"program_running 0xFF", 4, {0xFF}}, {"is_moving 7", 4 + 28, {0x07}}});
  // The count overwrites cover both a huge value and small over-claims, such as 8 where the label
  // gives 7, so the decoder must check each count against what the payload holds.
  ExpectCorruptionsRejected<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(
      FilledAllBasicStreamData(7),
      {{"safety input 0x80", 4 + 4, {0x80}},
       {"last digital input 2", 4 + 29, {0x02}},
       {"first joint count 2^32-1", 4 + 32, {0xFF, 0xFF, 0xFF, 0xFF}},
       {"first joint count one past the payload", 4 + 32, {0x90, 0x00, 0x00, 0x00}},
       {"last joint count 8 of 7", 4 + 32 + 11 * 32, {0x08, 0x00, 0x00, 0x00}}});
  // The string length 2^31 is written as the little-endian bytes 00 00 00 80, setting only the top
  // bit of the 32-bit word.
  ExpectCorruptionsRejected<tavrel_jeb_msgs::msg::RPCReplyPubSubType>(
      FilledJebRpcReply(), {{"success 2", 4 + 2, {0x02}},
                            {"string count 1000", 4 + 4, {0xE8, 0x03, 0x00, 0x00}},
                            {"first string length 2^31", 4 + 8, {0x00, 0x00, 0x00, 0x80}}});
  // The disable_gravity_comp offset skips 8 leading body bytes, six 32-byte blocks and 4 more
  // bytes, then overwrites one byte with 3.
  ExpectCorruptionsRejected<mox_msgs::msg::MotionCommandsPubSubType>(
      FilledMotionCommands(), {{"torque count 2^32-1", 4 + 8, {0xFF, 0xFF, 0xFF, 0xFF}},
                               {"disable_gravity_comp 3", 4 + 8 + 6 * 32 + 4, {0x03}}});
  ExpectCorruptionsRejected<mox_msgs::msg::RPCRequestPubSubType>(
      RpcRequestExample(), {{"int_args count 1000", 4 + 4, {0xE8, 0x03, 0x00, 0x00}},
                            {"long string length past the end", 4 + 32, {0x00, 0x01, 0x00, 0x00}}});
}

// Every case keeps the same valid body and changes only the 4-byte encapsulation header, so each
// refusal can come from the header alone.
TEST(MsgsRobustness, MalformedHeadersAreRejected) {
  const Bytes body = EncodeBody<mox_msgs::msg::RealtimeStatesPubSubType>(FilledRealtimeStates());
  struct HeaderCase {
    const char* what;
    Bytes header;
  };
  const std::vector<HeaderCase> cases = {
      {"non-zero first byte", {0x01, 0x01, 0x00, 0x00}},
      {"parameter list, little-endian", {0x00, 0x03, 0x00, 0x00}},
      {"parameter list, big-endian", {0x00, 0x02, 0x00, 0x00}},
      {"unknown representation", {0x00, 0x07, 0x00, 0x00}},
  };
  // The body is appended after the header, so each payload is 4 header bytes followed by the
  // unchanged little-endian body.
  for (const auto& c : cases) {
    Bytes payload = c.header;
    payload.insert(payload.end(), body.begin(), body.end());
    mox_msgs::msg::RealtimeStates target = RealtimeStatesExample();
    EXPECT_FALSE(DecodePayload<mox_msgs::msg::RealtimeStatesPubSubType>(payload, target)) << c.what;
    EXPECT_EQ(target, RealtimeStatesExample()) << c.what;
  }
  mox_msgs::msg::RealtimeStatesPubSubType support;
  mox_msgs::msg::RealtimeStates target;
  // A default-constructed payload owns no buffer, so the decoder must refuse it before reading
  // anything.
  SerializedPayload_t empty;  // no buffer at all
  EXPECT_FALSE(support.deserialize(&empty, &target));
  // An 8-byte zeroed buffer whose length is then raised one past max_size.
  SerializedPayload_t lying = PayloadOf(Bytes(8, 0));
  lying.length = lying.max_size + 1;  // a length beyond the buffer is never trusted
  EXPECT_FALSE(support.deserialize(&lying, &target));
}

// A forged count must not make the reader reserve more than the payload can hold.
TEST(MsgsRobustness, ForgedCountOfStringsIsRefusedBeforeAllocating) {
  // Three empty strings give a payload whose string count lies at payload index 8, the same spot
  // the string count 1000 corruption overwrites.
  tavrel_jeb_msgs::msg::RPCReply reply;
  reply.string_container(std::vector<std::string>(3));
  Bytes payload = EncodePayload<tavrel_jeb_msgs::msg::RPCReplyPubSubType>(reply);
  // Claim as many strings as there are bytes left: each needs at least its length word.
  const uint32_t forged = static_cast<uint32_t>(payload.size() - 12);
  std::memcpy(&payload[8], &forged, 4);
  tavrel_jeb_msgs::msg::RPCReply target;
  EXPECT_FALSE(DecodePayload<tavrel_jeb_msgs::msg::RPCReplyPubSubType>(payload, target));
  // The target started empty and must stay so, showing no strings were kept from the refused
  // decode.
  EXPECT_TRUE(target.string_container().empty());
}

// Alternating a truncated and a full payload through one support and one target three times shows
// a refused decode leaves no state that spoils the next good one.
TEST(MsgsRobustness, GoodSampleAfterBadOneDecodes) {
  tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType support;
  tavrel_jeb_msgs::msg::AllBasicStreamData target;
  Bytes good = EncodePayload<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(FilledAllBasicStreamData(7));
  // Drops the last byte, making the payload a strict prefix of the good one.
  Bytes bad(good.begin(), good.end() - 1);
  for (int round = 0; round < 3; ++round) {
    SerializedPayload_t bad_payload = PayloadOf(bad);
    EXPECT_FALSE(support.deserialize(&bad_payload, &target));
    SerializedPayload_t good_payload = PayloadOf(good);
    // ASSERT ends the test on failure, since the value check after it would then be meaningless.
    ASSERT_TRUE(support.deserialize(&good_payload, &target));
    EXPECT_EQ(target, FilledAllBasicStreamData(7));
  }
}

}  // namespace
