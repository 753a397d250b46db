// Byte-exact wire format: every worked example encodes to its bytes and decodes back,
// both byte orders decode, and the size functions agree with what is written.
#include <cmath>
#include <functional>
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

// Builds a hex pattern of n zero bytes, one "00 " token per byte.
std::string Zeros(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "00 ";
  return s;
}

struct GoldenCase {
  std::string name;
  bool whole_payload;  // the pattern includes the 4-byte header
  std::string hex;
  // Produces the bytes that are matched against hex: the whole payload or only the body, as
  // whole_payload says.
  std::function<Bytes()> encode;
  // Decodes the bytes (padding filled with 0xAA) and tells whether the result equals the value.
  std::function<bool(const Bytes&)> decodes_to_value;
};

// Builds a case whose lambdas capture value and whole_payload by copy, so a case can still be run
// after the locals in GoldenCases are gone.
template <class TS>
GoldenCase Golden(std::string name, const typename TS::type& value, std::string hex, bool whole_payload = false) {
  GoldenCase c;
  c.name = std::move(name);
  c.whole_payload = whole_payload;
  c.hex = std::move(hex);
  c.encode = [value, whole_payload] {
    return whole_payload ? EncodePayload<TS>(value) : EncodeBody<TS>(value);
  };
  c.decodes_to_value = [value, whole_payload](const Bytes& bytes) {
    Bytes payload = bytes;
    // A body-only pattern has no header, so the little-endian CDR header 00 01 00 00 is put in
    // front before decoding.
    if (!whole_payload) payload.insert(payload.begin(), {0x00, 0x01, 0x00, 0x00});
    typename TS::type decoded;
    // A case passes only if decoding succeeds and the decoded value equals the original.
    return DecodePayload<TS>(payload, decoded) && decoded == value;
  };
  return c;
}

std::vector<GoldenCase> GoldenCases() {
  // The empty name takes 8 bytes, a length word of 1, the NUL and 3 padding bytes, and 68 zero
  // bytes follow, 76 bytes in all, the same size measured below for a 3-letter name.
  const std::string tool_params_default = "01 00 00 00 00 ?? ?? ?? " + Zeros(68);
  mox_msgs::msg::RPCReply reply21;
  reply21.procedure_id(21);
  reply21.success(true);
  tavrel_jeb_msgs::msg::RPCRequest jeb_request;
  jeb_request.request_id(5);
  tavrel_jeb_msgs::msg::RPCReply jeb_reply;
  jeb_reply.request_id(5);
  jeb_reply.success(true);
  jeb_reply.string_container({"abc"});
  tavrel_jeb_msgs::msg::AllBasicStreamData basic_status;
  basic_status.system_status(JebSystemStatusExample());
  std_msgs::msg::Bool heartbeat_false;

  return {
      Golden<std_msgs::msg::BoolPubSubType>("Bool true", FilledBool(), "00 01 00 00 01", true),
      Golden<std_msgs::msg::BoolPubSubType>("Bool false", heartbeat_false, "00 01 00 00 00", true),
      Golden<mox_msgs::msg::RealtimeStatesPubSubType>(
          "RealtimeStates example", RealtimeStatesExample(),
          "01 ?? ?? ?? ?? ?? ?? ?? | 05 00 00 00 00 00 00 00 | 03 00 ?? ?? | CD CC 4C 3D | 00 00 20 41 | 00"),
      Golden<mox_msgs::msg::RPCRequestPubSubType>(
          "RPCRequest 124-byte example", RpcRequestExample(),
          "07 00 ?? ?? | 02 00 00 00 01 00 00 00 FE FF FF FF | 00 00 00 00 | 01 00 00 00 | 03 00 00 00 61 62 00 ?? |"
          "01 00 00 00 00 ?? ?? ?? | 01 00 00 00 FF ?? ?? ?? |" + tool_params_default),
      Golden<mox_msgs::msg::RPCRequestPubSubType>(
          "RPCRequest default, 104 bytes", mox_msgs::msg::RPCRequest(),
          "00 00 ?? ?? | 00 00 00 00 00 00 00 00 00 00 00 00 | 01 00 00 00 00 ?? ?? ?? | 00 00 00 00 |" +
              tool_params_default),
      Golden<mox_msgs::msg::RPCReplyPubSubType>(
          "RPCReply id 21 success", reply21,
          "15 00 00 00 01 ?? ?? ?? | " + Zeros(16) + tool_params_default),
      Golden<mox_msgs::msg::MotionCommandsPubSubType>(
          "MotionCommands default, 164 bytes", mox_msgs::msg::MotionCommands(),
          Zeros(8) + Zeros(24) + "00 00 00 00 00 00 ?? ?? " + Zeros(116) + Zeros(8)),
      Golden<tavrel_jeb_msgs::msg::RPCRequestPubSubType>("jeb RPCRequest id 5", jeb_request,
                                                         "00 01 00 00 05 00", true),
      Golden<tavrel_jeb_msgs::msg::RPCReplyPubSubType>(
          "jeb RPCReply, 20 bytes", jeb_reply,
          "05 00 01 ?? | 01 00 00 00 | 04 00 00 00 | 61 62 63 00 | 00 00 00 00"),
      Golden<tavrel_jeb_msgs::msg::EventLogPubSubType>(
          "EventLog of empty strings, 37 bytes", tavrel_jeb_msgs::msg::EventLog(),
          "00 00 ?? ?? 00 00 00 00 | 01 00 00 00 00 ?? ?? ?? | 01 00 00 00 00 ?? ?? ?? |"
          "01 00 00 00 00 ?? ?? ?? | 01 00 00 00 00"),
      Golden<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(
          "AllBasicStreamData default with the status example, 240 bytes", basic_status,
          "02 00 FF FF | 01 00 00 00 00 00 00 00 | " + Zeros(17) + "01 | ?? ?? | " + Zeros(48) + Zeros(152) +
              Zeros(8)),
      Golden<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>(
          "AllExtraStreamData default, 84 bytes", tavrel_jeb_msgs::msg::AllExtraStreamData(), Zeros(84)),
  };
}

// For each case the encoder output must match the pattern, and the pattern's own bytes, with every
// wildcard set to 0xAA, must decode back to the value, which shows the decoder ignores padding
// contents.
TEST(MsgsWire, GoldenBytesEncodeAndDecode) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    const HexPattern expected = ParseHex(c.hex);
    const Bytes actual = c.encode();
    // On a mismatch both byte strings are printed in hex so the first differing byte can be found.
    EXPECT_TRUE(Matches(actual, expected)) << "got      " << ToHex(actual) << "\nexpected " << c.hex;
    Bytes with_odd_padding = expected.bytes;
    for (size_t i = 0; i < with_odd_padding.size(); ++i) {
      if (expected.wildcard[i]) with_odd_padding[i] = 0xAA;
    }
    EXPECT_TRUE(c.decodes_to_value(with_odd_padding));
  }
}

// A Bool payload is the 4-byte header plus one byte, so length becomes 5, and the preset
// encapsulation 0x7777 must be overwritten with CDR_LE.
TEST(MsgsWire, SerializeSetsLengthAndEncapsulation) {
  std_msgs::msg::BoolPubSubType support;
  std_msgs::msg::Bool value = FilledBool();
  SerializedPayload_t payload(8);
  payload.encapsulation = 0x7777;
  ASSERT_TRUE(support.serialize(&value, &payload));
  EXPECT_EQ(payload.length, 5u);
  EXPECT_EQ(payload.encapsulation, CDR_LE);
}

// With seven joints the body grows to 576 bytes; these offsets check that nested records after the
// grown sequences land where expected and that the first sequence count reads 7.
TEST(MsgsWire, BasicStreamWithSevenJointsPlacesNestedRecords) {
  const auto sample = FilledAllBasicStreamData(7);
  const Bytes body = EncodeBody<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(sample);
  ASSERT_EQ(body.size(), 576u);
  float first_pose = 0;
  std::memcpy(&first_pose, &body[416], 4);
  EXPECT_EQ(first_pose, sample.cartesian().tcp_pose()[0]);
  int32_t sec = 0;
  std::memcpy(&sec, &body[568], 4);
  EXPECT_EQ(sec, sample.server_time().sec());
  uint32_t first_count = 0;
  std::memcpy(&first_count, &body[32], 4);
  EXPECT_EQ(first_count, 7u);
}

// The same value as the RealtimeStates example, written by hand in big-endian order with the 00 00
// header, each multi-byte value byte-reversed, and 0xAA in every padding byte.
TEST(MsgsWire, HandWrittenBigEndianPayloadDecodes) {
  const Bytes big_endian = ParseHex(
                               "00 00 00 00 | 01 AA AA AA AA AA AA AA | 00 00 00 00 00 00 00 05 | 00 03 AA AA |"
                               "3D 4C CC CD | 41 20 00 00 | 00")
                               .bytes;
  mox_msgs::msg::RealtimeStatesPubSubType support;
  SerializedPayload_t payload = PayloadOf(big_endian);
  mox_msgs::msg::RealtimeStates decoded;
  ASSERT_TRUE(support.deserialize(&payload, &decoded));
  EXPECT_EQ(decoded, RealtimeStatesExample());
  // Deserialising records the byte order it read from the header in payload.encapsulation.
  EXPECT_EQ(payload.encapsulation, CDR_BE);
}

// Every topic type: a big-endian payload of a filled value decodes to the same value,
// and the little-endian round trip agrees with the size provider.
template <class TS>
void ExpectRoundTrips(const typename TS::type& value) {
  SCOPED_TRACE(TS().getName());
  TS support;
  auto* mutable_value = const_cast<typename TS::type*>(&value);
  // The size provider returns a callable, and its result is passed to EncodePayload; the encoded
  // payload must then be exactly that long.
  const uint32_t provided = support.getSerializedSizeProvider(mutable_value)();
  const Bytes little = EncodePayload<TS>(value, provided);
  ASSERT_EQ(little.size(), provided);
  // Byte 1 of the header is 0x01 for little-endian and 0x00 for big-endian (checked below).
  EXPECT_EQ(little[1], 0x01);
  typename TS::type decoded;
  ASSERT_TRUE(DecodePayload<TS>(little, decoded));
  EXPECT_EQ(decoded, value);

  const Bytes big = EncodeBigEndianPayload(value);
  // Both byte orders pad to the same offsets, so the two payloads must have the same length.
  ASSERT_EQ(big.size(), little.size());
  EXPECT_EQ(big[1], 0x00);
  typename TS::type from_big;
  SerializedPayload_t payload = PayloadOf(big);
  ASSERT_TRUE(support.deserialize(&payload, &from_big));
  EXPECT_EQ(from_big, value);
  EXPECT_EQ(payload.encapsulation, CDR_BE);
}

TEST(MsgsWire, EveryTopicTypeRoundTripsInBothByteOrders) {
  ExpectRoundTrips<std_msgs::msg::BoolPubSubType>(FilledBool());
  ExpectRoundTrips<mox_msgs::msg::RealtimeStatesPubSubType>(FilledRealtimeStates());
  ExpectRoundTrips<mox_msgs::msg::RPCRequestPubSubType>(FilledRpcRequest());
  ExpectRoundTrips<mox_msgs::msg::RPCReplyPubSubType>(FilledRpcReply());
  ExpectRoundTrips<mox_msgs::msg::MotionCommandsPubSubType>(FilledMotionCommands());
  ExpectRoundTrips<tavrel_jeb_msgs::msg::RPCRequestPubSubType>(FilledJebRpcRequest());
  ExpectRoundTrips<tavrel_jeb_msgs::msg::RPCReplyPubSubType>(FilledJebRpcReply());
  ExpectRoundTrips<tavrel_jeb_msgs::msg::EventLogPubSubType>(FilledEventLog());
  ExpectRoundTrips<tavrel_jeb_msgs::msg::AllBasicStreamDataPubSubType>(FilledAllBasicStreamData());
  ExpectRoundTrips<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>(FilledAllExtraStreamData());
}

// The exact size from any start offset is what serialize() writes from there; the
// nested records are checked this way too, as they never travel alone.
template <class T>
void ExpectExactSizeFromEveryOffset(const T& value, const char* name) {
  SCOPED_TRACE(name);
  // Lead offsets 0 to 7 cover every remainder modulo 8, so each field's alignment padding is tried
  // at every position it can take.
  for (size_t lead = 0; lead < 8; ++lead) {
    const Bytes raw = EncodeRaw(value, lead);
    // raw includes the lead bytes, so they are subtracted before comparing with the size computed
    // from that offset.
    EXPECT_EQ(raw.size() - lead, T::getCdrSerializedSize(value, lead)) << "from offset " << lead;
    // The exact size must never exceed the maximum size from the same offset.
    EXPECT_LE(T::getCdrSerializedSize(value, lead), T::getMaxCdrSerializedSize(lead));
    T decoded;
    std::vector<char> storage(raw.begin(), raw.end());
    eprosima::fastcdr::FastBuffer buffer(storage.data(), storage.size());
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS, eprosima::fastcdr::Cdr::DDS_CDR);
    // jump skips the lead bytes, so decoding starts at the same offset the encoder started from
    // and meets the same padding.
    cdr.jump(lead);
    decoded.deserialize(cdr);
    EXPECT_EQ(decoded, value);
    // The decoder must stop exactly at the end of raw, having consumed every written byte, padding
    // included.
    EXPECT_EQ(cdr.getSerializedDataLength(), raw.size());
  }
}

TEST(MsgsWire, ExactSizeMatchesBytesWrittenFromEveryOffset) {
  ExpectExactSizeFromEveryOffset(FilledBool(), "Bool");
  ExpectExactSizeFromEveryOffset(FilledTime(), "Time");
  ExpectExactSizeFromEveryOffset(FilledRealtimeStates().system_status(), "mox SystemStatus");
  ExpectExactSizeFromEveryOffset(FilledRealtimeStates().gripper_states(), "GripperStates");
  ExpectExactSizeFromEveryOffset(FilledRealtimeStates(), "RealtimeStates");
  ExpectExactSizeFromEveryOffset(FilledToolParams(), "ToolParams");
  ExpectExactSizeFromEveryOffset(FilledRpcRequest(), "mox RPCRequest");
  ExpectExactSizeFromEveryOffset(FilledRpcReply(), "mox RPCReply");
  ExpectExactSizeFromEveryOffset(FilledJointCommands(), "JointCommands");
  ExpectExactSizeFromEveryOffset(FilledCartesianCommands(), "CartesianCommands");
  ExpectExactSizeFromEveryOffset(FilledMotionCommands(), "MotionCommands");
  ExpectExactSizeFromEveryOffset(FilledJebRpcRequest(), "jeb RPCRequest");
  ExpectExactSizeFromEveryOffset(FilledJebRpcReply(), "jeb RPCReply");
  ExpectExactSizeFromEveryOffset(FilledEventLog(), "EventLog");
  ExpectExactSizeFromEveryOffset(JebSystemStatusExample(), "jeb SystemStatus");
  ExpectExactSizeFromEveryOffset(FilledBasicJointData(), "BasicJointData");
  ExpectExactSizeFromEveryOffset(FilledBasicCartesianData(), "BasicCartesianData");
  ExpectExactSizeFromEveryOffset(FilledAllBasicStreamData(), "AllBasicStreamData");
  ExpectExactSizeFromEveryOffset(FilledExtraJointData(), "ExtraJointData");
  ExpectExactSizeFromEveryOffset(FilledExtraCartesianData(), "ExtraCartesianData");
  ExpectExactSizeFromEveryOffset(FilledAllExtraStreamData(), "AllExtraStreamData");
}

// At offset 1 a single padding byte precedes the status, so the 30 bytes it takes at offset 0
// become 31 here.
TEST(MsgsWire, JebSystemStatusAtAnOddOffsetTakesOnePaddingByteFirst) {
  const Bytes raw = EncodeRaw(JebSystemStatusExample(), 1);
  ASSERT_EQ(raw.size(), 1u + 31u);
  // The pattern is the lead byte EE, one wildcard padding byte, and 30 status bytes, 32 bytes in
  // all.
  const Bytes expected = ParseHex("EE ?? 02 00 FF FF 01 00 00 00 00 00 00 00" + Zeros(17) + "01").bytes;
  EXPECT_TRUE(Matches(raw, ParseHex("EE ?? 02 00 FF FF 01 00 00 00 00 00 00 00" + Zeros(17) + "01")))
      << ToHex(raw);
  EXPECT_EQ(expected.size(), raw.size());
}

// Pairs a label with a size measured by getCdrSerializedSize, so a failure names its case.
struct MeasuredSize {
  const char* what;
  size_t body;
};

TEST(MsgsWire, ContentDependentSizes) {
  using mox_msgs::msg::MotionCommands;
  MotionCommands torque7;
  torque7.joint_commands().torque(RampVector(7, 0));
  MotionCommands three7;
  three7.joint_commands().position(RampVector(7, 0));
  three7.joint_commands().velocity(RampVector(7, 0));
  three7.joint_commands().acceleration(RampVector(7, 0));
  MotionCommands multi;
  multi.cartesian_multi_commands(std::vector<mox_msgs::msg::CartesianCommands>(2));
  multi.joint_multi_positions({RampVector(7, 0), RampVector(7, 1)});
  mox_msgs::msg::ToolParams name3;
  name3.name("abc");
  mox_msgs::msg::ToolParams name4;
  name4.name("abcd");
  tavrel_jeb_msgs::msg::AllExtraStreamData extra7;
  extra7.joint().position_des(RampVector(7, 0));
  extra7.joint().velocity_des(RampVector(7, 0));

  const std::vector<MeasuredSize> cases = {
      {"MotionCommands, 7 torques", MotionCommands::getCdrSerializedSize(torque7)},
      {"MotionCommands, 7 positions, velocities, accelerations", MotionCommands::getCdrSerializedSize(three7)},
      {"MotionCommands, 2 multi commands, 2 x 7 multi positions", MotionCommands::getCdrSerializedSize(multi)},
      {"ToolParams, 3-letter name", mox_msgs::msg::ToolParams::getCdrSerializedSize(name3)},
      {"ToolParams, 4-letter name", mox_msgs::msg::ToolParams::getCdrSerializedSize(name4)},
      {"AllExtraStreamData, 7 joints", tavrel_jeb_msgs::msg::AllExtraStreamData::getCdrSerializedSize(extra7)},
      {"mox RPCReply default", mox_msgs::msg::RPCReply::getCdrSerializedSize(mox_msgs::msg::RPCReply())},
  };
  // Against the 164-byte default, 7 floats add 28 bytes (192) and three sequences of 7 add 84
  // (248); two inner sequences of 7 add 2 × (4 + 28) = 64, leaving 232 of the 460 for two
  // CartesianCommands; "abc" fits 4 + 4 bytes but "abcd" needs 5 after its length word, padded to
  // 8, so 76 becomes 80; 84 + 2 × 28 = 140.
  const std::vector<size_t> expected = {192, 248, 460, 76, 80, 140, 100};
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].body, expected[i]) << cases[i].what;
  }
}

}  // namespace
