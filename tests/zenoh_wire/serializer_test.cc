// The "zenoh/serialized" payload format: byte layouts of this system's
// records and the reader's refusals.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "vectors.h"
#include "zenoh/encoding.h"
#include "zenoh/include/zenoh/ext/serializer.hxx"

namespace zenoh::ext {
namespace {

using zwire_test::FromHex;

// finish is called on s as an rvalue, so each Serializer in these tests is read out once and
// written no more after that.
std::vector<uint8_t> Bytes_(Serializer& s) { return std::move(s).finish().as_vector(); }

// Runs `body` and returns the ZException text ("" when nothing was thrown).
template <class F>
std::string ThrownText(F&& body) {
  // Only ZException is caught; any other exception escapes and fails the test.
  try {
    body();
  } catch (const ZException& e) {
    return e.what();
  }
  return "";
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Numbers are written little-endian at their fixed width. A bool takes one byte. Strings and
// vectors get a length prefix before their elements, and a pair is its two members with no prefix.
// Lengths are LEB128: 300 is 0b1_0010_1100, its low seven bits 0x2c with the continuation bit give
// 0xac, and the remaining 2 gives 0x02.
TEST(ZenohSerializer, WorkedExamples) {
  struct Case {
    const char* name;
    void (*write)(Serializer&);
    const char* hex;
  };
  const Case cases[] = {
      {"uint32 7, string ok", [](Serializer& s) { s.serialize(uint32_t{7}); s.serialize(std::string("ok")); },
       "07000000 02 6f6b"},
      {"uint8 1, double 0.5", [](Serializer& s) { s.serialize(uint8_t{1}); s.serialize(0.5); },
       "01 000000000000e03f"},
      {"bool false, int32 -2, ok", [](Serializer& s) { s.serialize(false); s.serialize(int32_t{-2}); s.serialize("ok"); },
       "00 feffffff 02 6f6b"},
      {"bool true, double 1.0", [](Serializer& s) { s.serialize(true); s.serialize(1.0); }, "01 000000000000f03f"},
      {"sequence length 300", [](Serializer& s) { s.serialize_sequence_length(300); }, "ac02"},
      {"int32 1", [](Serializer& s) { s.serialize(int32_t{1}); }, "01000000"},
      {"text abc", [](Serializer& s) { s.serialize(std::string_view("abc")); }, "03 616263"},
      {"int64 -1", [](Serializer& s) { s.serialize(int64_t{-1}); }, "ffffffffffffffff"},
      {"float 1.0", [](Serializer& s) { s.serialize(1.0f); }, "0000803f"},
      {"vector of int16", [](Serializer& s) { s.serialize(std::vector<int16_t>{1, -1}); }, "02 0100 ffff"},
      {"pair", [](Serializer& s) { s.serialize(std::make_pair(uint8_t{9}, std::string("x"))); }, "09 01 78"},
  };
  for (const Case& c : cases) {
    Serializer s;
    c.write(s);
    EXPECT_EQ(Bytes_(s), FromHex(c.hex)) << c.name;
  }
}

// The teleoperation record: wrench as a 6-array, engaged, time stamp, issue
// bits, joint mask, version text.
std::vector<uint8_t> TeleopRecord(const std::array<double, 6>& wrench, bool engaged, int64_t ts, uint32_t issues,
                                  uint8_t mask, const std::string& version) {
  Serializer s;
  s.serialize(wrench);
  s.serialize(engaged);
  s.serialize(ts);
  s.serialize(issues);
  s.serialize(mask);
  s.serialize(version);
  return Bytes_(s);
}

// The size is 70: the 6-array is a count byte plus 48 bytes (49), then the bool (50), int64 (58),
// uint32 (62), uint8 (63), and the version is a length byte plus six characters (70). So the first
// byte is the array count 6, and bytes 58 to 62 are the issue bits and the mask.
TEST(ZenohSerializer, TeleopRecordIsSeventyBytesAsCaptured) {
  const auto bytes = TeleopRecord({1, 2, 3, 0.1, 0.2, 0.3}, true, 1700000000000, 0x04, 0x40, "v1.6.3");
  ASSERT_EQ(bytes.size(), 70u);
  // The payload of the real-time put in the captured exchange.
  const auto captured = zwire_test::LoadCapture("p2p_system_pubsub_query.hex").at(13).bytes;
  const std::vector<uint8_t> payload(captured.end() - 70, captured.end());
  EXPECT_EQ(bytes, payload);
  EXPECT_EQ(bytes.front(), 0x06);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 58, bytes.begin() + 63), FromHex("04000000 40"));
}

TEST(ZenohSerializer, GripperRecordsHaveTheirFixedSizes) {
  // 4 bytes for the int32, plus 32 for the four doubles, plus 8 for the timestamp, gives 44.
  Serializer cmd;  // type, width, velocity, force_limit, grasp_force, timestamp
  cmd.serialize(int32_t{2});
  for (int i = 0; i < 4; ++i) cmd.serialize(0.0);
  cmd.serialize(int64_t{1700000000000});
  EXPECT_EQ(Bytes_(cmd).size(), 44u);

  // Two doubles (16), the bool (17), six doubles (65) and the timestamp give 73.
  Serializer states;  // width, force, is_moving, six limits, timestamp
  states.serialize(0.04);
  states.serialize(5.0);
  states.serialize(true);
  for (int i = 0; i < 6; ++i) states.serialize(1.0 * i);
  states.serialize(int64_t{1700000000000});
  EXPECT_EQ(Bytes_(states).size(), 73u);

  // 4 for the int32, 1 for the empty string's length byte and 8 for the timestamp give 13, so byte
  // 4 is that length byte.
  Serializer disable;  // type, empty gripper name, timestamp
  disable.serialize(int32_t{1});
  disable.serialize(std::string());
  disable.serialize(int64_t{0});
  const auto d = Bytes_(disable);
  EXPECT_EQ(d.size(), 13u);
  EXPECT_EQ(d[4], 0x00);  // the name is the single length byte 0

  Serializer reply;  // success, message, timestamp
  reply.serialize(false);
  reply.serialize(std::string("gripper not enabled"));
  reply.serialize(int64_t{0});
  // The bool and the int64 make 9 bytes, plus the length byte and 19 characters of text.
  EXPECT_EQ(Bytes_(reply).size(), 9u + 1 + 19);
}

TEST(ZenohDeserializer, ReadsBackWhatWasWritten) {
  const auto bytes = TeleopRecord({1, -2, 3, 0.5, 0, 7}, false, -5, 0x0e, 0x7f, "v1.6.3");
  Deserializer d(bytes.data(), bytes.size());
  EXPECT_EQ((d.deserialize<std::array<double, 6>>()), (std::array<double, 6>{1, -2, 3, 0.5, 0, 7}));
  EXPECT_FALSE(d.deserialize<bool>());
  EXPECT_EQ(d.deserialize<int64_t>(), -5);
  EXPECT_EQ(d.deserialize<uint32_t>(), 0x0eu);
  EXPECT_EQ(d.deserialize<uint8_t>(), 0x7f);
  EXPECT_FALSE(d.is_done());
  EXPECT_EQ(d.deserialize<std::string>(), "v1.6.3");
  EXPECT_TRUE(d.is_done());

  const std::map<std::string, std::vector<int32_t>> m = {{"a", {1, 2}}, {"b", {}}};
  const auto tup = std::make_tuple(uint16_t{7}, std::string("t"), m);
  // The free serialize and deserialize round-trip a tuple holding a map of vectors, including an
  // empty vector as a map value.
  EXPECT_EQ(deserialize<std::decay_t<decltype(tup)>>(serialize(tup)), tup);
}

TEST(ZenohDeserializer, RefusalsCarryTheLibraryTexts) {
  const auto good = TeleopRecord({1, 2, 3, 4, 5, 6}, true, 1, 2, 3, "v1.6.3");
  using Record = std::tuple<std::array<double, 6>, bool, int64_t, uint32_t, uint8_t, std::string>;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  std::vector<Case> cases;
  // Each case copies the good record and changes one byte. Offset 0 is the array count, 49 the
  // bool and 69 the last character of the version text.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  cases.push_back({"array count 5", with(0, 5), "Incorrect sequence size"});
  cases.push_back({"array count 7", with(0, 7), "Incorrect sequence size"});
  cases.push_back({"bool 2", with(49, 2), "Deserialization failure"});
  auto longer = good;
  longer.push_back(0);
  cases.push_back({"one byte too many", longer, "Payload contains more bytes than required for deserialization"});
  cases.push_back({"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), "Deserialization failure"});
  cases.push_back({"text not UTF-8", with(69, 0xff), "Deserialization failure"});
  // Per the expected text, an empty payload fails at the very first read, the array's length.
  cases.push_back({"empty payload", {}, "Deserialization failure:: Failed to read sequence length"});
  for (const Case& c : cases) {
    const zenoh::Bytes payload(c.bytes);
    const std::string text = ThrownText([&] { deserialize<Record>(payload); });
    EXPECT_TRUE(StartsWith(text, c.text)) << c.name << ": " << text;
    ZResult err = Z_OK;
    // The error-code form runs on the same payload and must report a failure without throwing.
    deserialize<Record>(payload, &err);
    EXPECT_NE(err, Z_OK) << c.name;
  }
  // The unmodified record decodes, so each failure above comes from its one change.
  EXPECT_NO_THROW(deserialize<Record>(zenoh::Bytes(good)));
}

TEST(ZenohDeserializer, HostileSequenceCountsFailWithoutAllocating) {
  // Count 2^62 followed by nothing: must fail at once, not reserve memory.
  const auto bytes = FromHex("80808080808080804000");
  ZResult err = Z_OK;
  Deserializer d(bytes.data(), bytes.size());
  // The error-code form is used, so the failure shows up in err rather than as an exception.
  d.deserialize<std::vector<uint64_t>>(&err);
  EXPECT_NE(err, Z_OK);
  // An 11-byte LEB128 is not a 64-bit length.
  const auto too_long = FromHex("ffffffffffffffffffff01");
  Deserializer d2(too_long.data(), too_long.size());
  EXPECT_TRUE(StartsWith(ThrownText([&] { d2.deserialize_sequence_length(); }),
                         "Deserialization failure:: Failed to read sequence length"));
}

TEST(ZenohSerializer, RefusesTextThatIsNotUtf8) {
  Serializer s;
  // The first byte is valid, so this case checks a string that goes bad after its start.
  const std::string text = ThrownText([&] { s.serialize(std::string("v\xff")); });
  EXPECT_TRUE(StartsWith(text, "Failed to serialize string")) << text;
  ZResult err = Z_OK;
  s.serialize(std::string("\xc3"), &err);
  EXPECT_NE(err, Z_OK);
  // Neither refused string left a length byte or partial text in the buffer.
  EXPECT_TRUE(Bytes_(s).empty());  // nothing half-written
}

TEST(ZenohEncoding, PredefinedAndCustomNames) {
  // Per these checks, a predefined name maps to its fixed id and carries no schema on the wire. An
  // empty name equals the default encoding.
  EXPECT_EQ(Encoding("zenoh/serialized").id(), 2);
  EXPECT_EQ(Encoding::Predefined::zenoh_serialized(), Encoding("zenoh/serialized"));
  EXPECT_FALSE(zenoh::detail::encoding_to_wire(Encoding("zenoh/serialized")).has_schema);
  EXPECT_TRUE(zenoh::detail::encoding_to_wire(Encoding()).is_default());
  EXPECT_EQ(Encoding(""), Encoding());

  // The text after `;` is kept as the schema, and as_string rebuilds the full name from id and
  // schema.
  const Encoding plain("text/plain;charset=utf-8");
  EXPECT_EQ(plain.id(), 4);
  EXPECT_EQ(plain.schema(), "charset=utf-8");
  EXPECT_EQ(plain.as_string(), "text/plain;charset=utf-8");

  // A name outside the predefined set gets kCustomId and keeps its text, which survives the
  // conversion to the wire form and back.
  const Encoding custom("vendor/thing");
  EXPECT_EQ(custom.id(), Encoding::kCustomId);
  EXPECT_EQ(custom.as_string(), "vendor/thing");
  EXPECT_EQ(zenoh::detail::encoding_from_wire(zenoh::detail::encoding_to_wire(custom)), custom);
  EXPECT_EQ(Encoding::FromId(52).as_string(), "video/vp9");
}

}  // namespace
}  // namespace zenoh::ext
