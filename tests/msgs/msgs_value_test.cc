// Value semantics of the message classes: accessors, copies and moves, equality,
// the bounded string and the unchecked bounds.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fastcdr/exceptions/NotEnoughMemoryException.h>
#include <gtest/gtest.h>

#include "msgs/mox_msgs/msg/RPCRequestPubSubTypes.h"
#include "common/msgs_samples.h"
#include "msgs_test_util.h"

namespace {

using namespace msgs_test;

// Default-constructed messages hold zero scalars, empty sequences, an empty bounded string, nested
// records equal to their own defaults, and fixed arrays of all-zero floats and all-false bools.
TEST(MsgsValue, DefaultsAreZeroEmptyAndFalse) {
  const mox_msgs::msg::RPCRequest request;
  EXPECT_EQ(request.procedure_id(), 0);
  EXPECT_TRUE(request.int_args().empty());
  EXPECT_TRUE(request.string_args().empty());
  EXPECT_EQ(request.long_string_arg().size(), 0u);
  EXPECT_EQ(request.tool_params(), mox_msgs::msg::ToolParams());
  const mox_msgs::msg::CartesianCommands cartesian;
  for (float v : cartesian.pose()) EXPECT_EQ(v, 0.0f);
  const tavrel_jeb_msgs::msg::SystemStatus status;
  for (bool b : status.digital_inputs()) EXPECT_FALSE(b);
}

TEST(MsgsValue, MoveEmptiesSourceContainersAndCopiesTheRest) {
  mox_msgs::msg::RPCRequest source = FilledRpcRequest();
  // A full copy is taken before the move, so the moved-to value can be compared against everything
  // the source held.
  const mox_msgs::msg::RPCRequest original = source;
  mox_msgs::msg::RPCRequest moved(std::move(source));
  EXPECT_EQ(moved, original);
  // After the move the source's vectors and the nested record's name are expected empty, while
  // scalars, the fixed-storage string and the fixed CoM array keep their values.
  EXPECT_TRUE(source.int_args().empty());
  EXPECT_TRUE(source.string_args().empty());
  EXPECT_TRUE(source.tool_params().name().empty());
  EXPECT_EQ(source.procedure_id(), original.procedure_id());
  EXPECT_EQ(source.long_string_arg(), original.long_string_arg());  // fixed storage is copied
  EXPECT_EQ(source.tool_params().CoM(), original.tool_params().CoM());

  std::vector<float> torques = {1, 2, 3};
  mox_msgs::msg::JointCommands joint;
  // The rvalue setter takes over the vector's buffer, so the caller's vector is expected to be
  // left empty.
  joint.torque(std::move(torques));
  EXPECT_EQ(joint.torque().size(), 3u);
  EXPECT_TRUE(torques.empty());
}

TEST(MsgsValue, CopiesShareNoStorage) {
  mox_msgs::msg::MotionCommands a = FilledMotionCommands();
  mox_msgs::msg::MotionCommands b = a;
  // Both a nested vector element and an element of a fixed array inside a sequence element are
  // changed; if storage were shared, a would change with b and a != b would fail.
  b.joint_multi_positions()[0][0] = 99.0f;
  b.cartesian_multi_commands()[1].pose()[0] = 99.0f;
  EXPECT_NE(a, b);
  EXPECT_NE(a.joint_multi_positions()[0][0], 99.0f);
}

// Equality compares float members with ==, so a NaN makes a value unequal to its own copy, and
// -0.0 equals 0.0.
TEST(MsgsValue, FloatEqualityFollowsIeee) {
  mox_msgs::msg::CartesianCommands with_nan;
  with_nan.pose()[3] = std::numeric_limits<float>::quiet_NaN();
  const mox_msgs::msg::CartesianCommands copy = with_nan;
  EXPECT_FALSE(copy == with_nan);
  // != is checked separately, since it is its own operator and must agree with == negated.
  EXPECT_TRUE(copy != with_nan);

  tavrel_jeb_msgs::msg::RPCReply nan_reply;
  nan_reply.float_container({std::nanf("")});
  // The same holds for a NaN inside a sequence member, which is compared element by element.
  EXPECT_NE(nan_reply, tavrel_jeb_msgs::msg::RPCReply(nan_reply));

  mox_msgs::msg::GripperStates negative_zero, zero;
  negative_zero.width(-0.0f);
  EXPECT_EQ(negative_zero, zero);
}

// long_string_arg holds at most 10000 characters, and a longer assignment is cut to that capacity.
TEST(MsgsValue, LongStringKeepsTenThousandCharacters) {
  mox_msgs::msg::RPCRequest request;
  request.long_string_arg(std::string(10001, 'q'));
  EXPECT_EQ(request.long_string_arg().size(), 10000u);
  EXPECT_EQ(std::string(request.long_string_arg().c_str()), std::string(10000, 'q'));

  const Bytes raw = EncodeRaw(request);
  // procedure_id, padding and three empty counts put the length at 16.
  uint32_t length = 0;
  std::memcpy(&length, &raw[16], 4);
  // The length word counts the terminating NUL, so 10000 characters are written with length 10001.
  EXPECT_EQ(length, 10001u);
  // The characters fill offsets 20 to 10019, so 20 + 9999 holds the last 'q' and 20 + 10000 the
  // NUL.
  EXPECT_EQ(raw[20 + 9999], 'q');
  EXPECT_EQ(raw[20 + 10000], 0);
  EXPECT_EQ(raw.size(), mox_msgs::msg::RPCRequest::getCdrSerializedSize(request));

  request.long_string_arg(std::string("ab\0cd", 5));  // assignment stops at the first NUL
  EXPECT_EQ(request.long_string_arg().size(), 2u);
}

TEST(MsgsValue, EmbeddedNulTruncatesOnTheWireButCountsInTheSize) {
  mox_msgs::msg::RPCRequest request;
  request.string_args({std::string("a\0b", 3)});
  // The size function counts all three characters; the encoder writes "a" and the NUL.
  const size_t counted = mox_msgs::msg::RPCRequest::getCdrSerializedSize(request);
  const Bytes raw = EncodeRaw(request);
  // 104 bytes is the size of a default RPCRequest; one string adds its 4-byte length word, its 3
  // characters and a NUL.
  EXPECT_EQ(counted, 104u + 4u + 3u + 1u);
  uint32_t length = 0;
  std::memcpy(&length, &raw[16], 4);
  // A length of 2 means only "a" and the NUL were written, one byte fewer than the size function
  // counted.
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(raw[20], 'a');
  EXPECT_EQ(raw[21], 0);
}

// Counts and values that exceed the declared bounds are still encoded, decoded and sized as given.
TEST(MsgsValue, BoundsAreNotEnforced) {
  mox_msgs::msg::RPCRequest request;
  std::vector<int32_t> many(101);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int32_t>(i);
  request.int_args(many);
  mox_msgs::msg::RPCReply reply;
  reply.procedure_id(70000);
  reply.string_container({std::string(300, 's')});

  const Bytes request_payload = EncodePayload<mox_msgs::msg::RPCRequestPubSubType>(request);
  mox_msgs::msg::RPCRequest decoded;
  ASSERT_TRUE(DecodePayload<mox_msgs::msg::RPCRequestPubSubType>(request_payload, decoded));
  EXPECT_EQ(decoded.int_args().size(), 101u);
  // 104 bytes for the default plus 101 elements of 4 bytes each; the count word is already part of
  // the 104.
  EXPECT_EQ(mox_msgs::msg::RPCRequest::getCdrSerializedSize(request), 104u + 404u);

  const Bytes reply_raw = EncodeRaw(reply);
  uint32_t id = 0;
  // The id is read back from the first four bytes of the raw encoding and comes back unchanged.
  std::memcpy(&id, &reply_raw[0], 4);
  EXPECT_EQ(id, 70000u);
}

// Decoding a message directly (not through a type support) replaces fields in order
// and stops at the first error; a refused count leaves that sequence as it was.
TEST(MsgsValue, DirectDecodeOfForgedCountKeepsSequenceAndEarlierFields) {
  Bytes body = ParseHex("09 00 ?? ?? | E8 03 00 00").bytes;  // procedure_id 9, int_args count 1000
  // 40 zero bytes follow, far fewer than the 4000 that 1000 int32 elements need, so decoding runs
  // out of buffer.
  body.resize(body.size() + 40, 0);
  mox_msgs::msg::RPCRequest target;
  // int_args is prefilled so the test can see that the refused count leaves it untouched.
  target.int_args({5, 6});
  std::vector<char> storage(body.begin(), body.end());
  eprosima::fastcdr::FastBuffer buffer(storage.data(), storage.size());
  eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS);
  EXPECT_THROW(target.deserialize(cdr), eprosima::fastcdr::exception::NotEnoughMemoryException);
  // procedure_id was decoded before the failure, so it keeps the new value 9.
  EXPECT_EQ(target.procedure_id(), 9);
  EXPECT_EQ(target.int_args(), (std::vector<int32_t>{5, 6}));
}

}  // namespace
