// Gripper records byte for byte in both directions, what the decoder refuses,
// and the keys both sites form for a pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/expect.h"
#include "teleop_service/record_codec.h"
#include "teleop_wan/gripper_fakes.h"
#include "teleop_wan/gripper_records.h"

namespace tavrel {
namespace qov_client {
namespace {

using teleop_service::DecodeRecord;
using teleop_service::EncodeRecord;

constexpr int64_t kStamp = 1700000000123;  // 7B 68 E5 CF 8B 01 00 00

// Turns space-separated hex pairs into bytes. Parsing stops at the end of the text or at the first
// character that is not a hex digit or whitespace, so a typo shortens the vector instead of
// failing.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned value = 0;
  int consumed = 0;
  // %2x skips leading whitespace and reads at most two digits, and %n counts every character used,
  // spaces included. For " 68 01", the first pass reads 0x68 with consumed = 3, leaving p at "
  // 01".
  for (const char* p = text.c_str(); std::sscanf(p, "%2x%n", &value, &consumed) == 1; p += consumed) {
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

// Checks the encoding against the expected bytes, then decodes those bytes and encodes the result
// again. A field that the decoder skipped or misread would change the second encoding.
template <class T>
void ExpectBytes(const T& record, const std::string& hex, const char* what) {
  const std::vector<uint8_t> expected = Hex(hex);
  EXPECT_EQ(EncodeRecord(record).vector(), expected) << what;
  T decoded;
  // ASSERT_TRUE only leaves this helper, so the calling test goes on with its remaining cases.
  ASSERT_TRUE(DecodeRecord(zenoh::Bytes(expected), decoded)) << what;
  EXPECT_EQ(EncodeRecord(decoded).vector(), expected) << what << ": decoded record encodes the same";
}

GripperRemoteControlCmd Cmd(GripperCmdType type, double width, double velocity, double force_limit,
                            double grasp_force) {
  return test::MakeCmd(type, width, velocity, force_limit, grasp_force, kStamp);
}

TEST(GripperRecords, CommandsAreFortyFourBytes) {
  const struct {
    const char* what;
    GripperRemoteControlCmd cmd;
    const char* hex;
  } cases[] = {
      {"move", Cmd(GripperCmdType::MOVE, 0.05, 0.1, 20.0, 0.0),
       "00 00 00 00 9A 99 99 99 99 99 A9 3F 9A 99 99 99 99 99 B9 3F 00 00 00 00 00 00 34 40 "
       "00 00 00 00 00 00 00 00 7B 68 E5 CF 8B 01 00 00"},
      {"grasp: width, velocity and force limit zero", Cmd(GripperCmdType::GRASP, 0, 0, 0, 15.5),
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 2F 40 7B 68 E5 CF 8B 01 00 00"},
      {"stop: type 2, four zero doubles, the stamp", Cmd(GripperCmdType::STOP, 0, 0, 0, 0),
       "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 7B 68 E5 CF 8B 01 00 00"},
  };
  for (const auto& c : cases) {
    // The length is checked separately so that a size mismatch is reported on its own, not only as
    // a byte difference.
    EXPECT_EQ(EncodeRecord(c.cmd).size(), 44u) << c.what;
    ExpectBytes(c.cmd, c.hex, c.what);
  }
}

// Every field is set to a distinct value so a swapped or missing field shows up in the bytes. The
// single 01 after the first sixteen bytes is is_moving.
TEST(GripperRecords, StatesAreSeventyThreeBytes) {
  GripperRemoteControlStates s;
  s.width = 0.04;
  s.force = 12.5;
  s.is_moving = true;
  s.min_width = 0.0;
  s.max_width = 0.1;
  s.min_vel = 0.01;
  s.max_vel = 0.2;
  s.min_force = 5.0;
  s.max_force = 40.0;
  s.timestamp_ms = kStamp;
  EXPECT_EQ(EncodeRecord(s).size(), 73u);
  ExpectBytes(s,
              "7B 14 AE 47 E1 7A A4 3F 00 00 00 00 00 00 29 40 01 "
              "00 00 00 00 00 00 00 00 9A 99 99 99 99 99 B9 3F 7B 14 AE 47 E1 7A 84 3F "
              "9A 99 99 99 99 99 C9 3F 00 00 00 00 00 00 14 40 00 00 00 00 00 00 44 40 "
              "7B 68 E5 CF 8B 01 00 00",
              "states");
}

TEST(GripperRecords, RequestsAndRepliesCarryTheirTextWithALengthPrefix) {
  GripperRpcRequest enable;
  enable.type = GripperRpcCmdType::ENABLE_GRIPPER;
  enable.gripper_name = "Gripper";
  enable.timestamp_ms = kStamp;
  // The name "Gripper" has seven characters, so its length byte is 07 and the record is the twelve
  // fixed bytes plus seven.
  ExpectBytes(enable, "00 00 00 00 07 47 72 69 70 70 65 72 7B 68 E5 CF 8B 01 00 00", "enable: 12 bytes + name");

  GripperRpcRequest disable;
  disable.type = GripperRpcCmdType::DISABLE_GRIPPER;
  disable.timestamp_ms = kStamp;
  ExpectBytes(disable, "01 00 00 00 00 7B 68 E5 CF 8B 01 00 00", "disable: the empty name is one length byte 0");

  GripperRpcReply ok;
  ok.success = true;
  ok.timestamp_ms = kStamp;
  ExpectBytes(ok, "01 00 7B 68 E5 CF 8B 01 00 00", "successful reply");

  GripperRpcReply failed;
  failed.message = "No gripper is enabled";
  // A negative stamp is written as two's complement, so -1 becomes eight FF bytes.
  failed.timestamp_ms = -1;
  ExpectBytes(failed,
              "00 15 4E 6F 20 67 72 69 70 70 65 72 20 69 73 20 65 6E 61 62 6C 65 64 FF FF FF FF FF FF FF FF",
              "failed reply");
}

// The decoder copies the integer into the enum without range checks. Here 7 is outside the 0, 1
// and 2 used by the encode cases.
TEST(GripperRecords, UnknownEnumeratorValuesDecodeUnchanged) {
  std::vector<uint8_t> seven(44, 0);
  seven[0] = 7;
  GripperRemoteControlCmd cmd;
  ASSERT_TRUE(DecodeRecord(zenoh::Bytes(seven), cmd));
  EXPECT_EQ(static_cast<int32_t>(cmd.type), 7);
  GripperRpcRequest request;
  // Thirteen bytes: a type of FF FF FF FF, read little-endian as -1, an empty name and a zero
  // stamp.
  ASSERT_TRUE(DecodeRecord(zenoh::Bytes(Hex("FF FF FF FF 00 00 00 00 00 00 00 00 00")), request));
  EXPECT_EQ(static_cast<int32_t>(request.type), -1);
}

// A payload one byte too long or too short, or with a bool byte other than
// 0 or 1, is refused and leaves the target as it was.
TEST(GripperRecords, MalformedPayloadsAreRefused) {
  GripperRemoteControlStates good;
  good.width = 0.5;
  good.timestamp_ms = kStamp;
  const std::vector<uint8_t> states = EncodeRecord(good).vector();
  GripperRemoteControlCmd stop = Cmd(GripperCmdType::STOP, 0, 0, 0, 0);
  const std::vector<uint8_t> cmd = EncodeRecord(stop).vector();

  std::vector<uint8_t> states_long = states;
  states_long.push_back(0);
  std::vector<uint8_t> states_short(states.begin(), states.end() - 1);
  std::vector<uint8_t> states_bad_bool = states;
  // Byte 16 is is_moving, right after the width and force doubles, and any value other than 0 or 1
  // must be refused.
  states_bad_bool[16] = 2;
  std::vector<uint8_t> cmd_long = cmd;
  cmd_long.push_back(0);
  std::vector<uint8_t> cmd_short(cmd.begin(), cmd.end() - 1);

  // Each malformed case starts from an encoding that decodes correctly and changes one thing, so a
  // refusal can only come from that change.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool is_states;
  } cases[] = {
      {"states of 74 bytes", states_long, true},
      {"states of 72 bytes", states_short, true},
      {"states with is_moving 2", states_bad_bool, true},
      {"command of 45 bytes", cmd_long, false},
      {"command of 43 bytes", cmd_short, false},
      {"empty command", {}, false},
  };
  for (const auto& c : cases) {
    if (c.is_states) {
      GripperRemoteControlStates target;
      // The sentinel 9.0 shows that a refused decode writes nothing into the target, not even the
      // fields it read before failing.
      target.width = 9.0;
      EXPECT_FALSE(DecodeRecord(zenoh::Bytes(c.bytes), target)) << c.what;
      EXPECT_EQ(target.width, 9.0) << c.what;
    } else {
      GripperRemoteControlCmd target;
      target.width = 9.0;
      EXPECT_FALSE(DecodeRecord(zenoh::Bytes(c.bytes), target)) << c.what;
      EXPECT_EQ(target.width, 9.0) << c.what;
    }
  }
  // A reply whose message length runs past the end, or is not UTF-8.
  for (const char* hex : {"00 05 41 42 00 00 00 00 00 00 00 00", "00 01 FF 00 00 00 00 00 00 00 00"}) {
    GripperRpcReply reply;
    EXPECT_FALSE(DecodeRecord(zenoh::Bytes(Hex(hex)), reply)) << hex;
  }
}

// Keys are formed from the two serials in the order given, joined by a hyphen under the tavrel_qov
// prefix.
TEST(GripperRecords, BothSitesFormTheSameKeysLeaderFirst) {
  const GripperKeys keys = MakeGripperKeys("A-1", "B-2");
  EXPECT_EQ(keys.base, "tavrel_qov/A-1-B-2/gripper");
  EXPECT_EQ(keys.cmd, "tavrel_qov/A-1-B-2/gripper/cmd");
  EXPECT_EQ(keys.states, "tavrel_qov/A-1-B-2/gripper/states");
  EXPECT_EQ(keys.rpc, "tavrel_qov/A-1-B-2/gripper/rpc");
  // The same robots as a pair in the other order do not meet.
  EXPECT_EQ(MakeGripperKeys("B-2", "A-1").cmd, "tavrel_qov/B-2-A-1/gripper/cmd");
  // A serial number that would bring a wildcard or a level into a key.
  for (const char* bad : {"A-*", "A-1/x", "", "A-$*"}) {
    EXPECT_THROW(MakeGripperKeys(bad, "B-2"), std::invalid_argument) << bad;
    EXPECT_THROW(MakeGripperKeys("A-1", bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace qov_client
}  // namespace tavrel
