// Primitive encodings, extensions, framing and the byte templates this layer
// sends.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vectors.h"
#include "zenoh/wire/codec.h"

namespace zenoh::wire {
namespace {

using zwire_test::FromHex;

// Encodes one value with WriteZ64 into an empty buffer, so a table row compares just the zint
// bytes with nothing around them.
std::vector<uint8_t> EncodeZ(uint64_t v) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.WriteZ64(v);
  return out;
}

// Encodes one message of any type with the overloaded Encode. A writer failure is only a non-fatal
// expectation carrying the writer's error text, so the partial bytes are still returned and the
// caller's comparison fails as well.
template <class M>
std::vector<uint8_t> EncodeOne(const M& m) {
  std::vector<uint8_t> out;
  Writer w(out);
  Encode(w, m);
  EXPECT_TRUE(w.ok()) << w.error();
  return out;
}

// The id holds bytes 1 through 16, so no byte is zero. The hex strings zid and zid16 used by the
// tests spell these same sixteen bytes.
ZenohId TestZid() {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  return ZenohId::FromBytes(b);
}

// Each row checks four things: the encoder's exact bytes, Z64Size agreeing with their count, the
// decoder giving back the value, and the decoder using up all the input. Worked example: 300 is
// binary 1_0010_1100; its low seven bits (0x2c) plus the continuation bit give 0xac, and the
// remaining 2 follows as 0x02, so "ac02".
TEST(ZenohWireZint, TableRoundTripsMinimally) {
  struct Case {
    uint64_t value;
    const char* hex;
  };
  // Rows sit on both sides of each seven-bit boundary (127/128, 16383/16384), where the encoding
  // grows by one byte. The last rows show that the largest 64-bit value takes nine bytes.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {2000, "d00f"},
      {10000, "904e"},
      {16383, "ff7f"},
      {16384, "808001"},
      {0x123456, "d6e848"},
      {0x0fffffff, "ffffff7f"},
      {0xffffffffULL, "ffffffff0f"},
      {1ULL << 56, "808080808080808001"},
      {(1ULL << 63) - 1, "ffffffffffffffff7f"},
      {1ULL << 63, "808080808080808080"},                 // 9th byte carries 8 bits
      {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    const auto bytes = FromHex(c.hex);
    EXPECT_EQ(EncodeZ(c.value), bytes) << c.value;
    EXPECT_EQ(Z64Size(c.value), bytes.size()) << c.value;
    Reader r(bytes.data(), bytes.size());
    uint64_t v = 0;
    ASSERT_TRUE(r.ReadZ64(v)) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    EXPECT_TRUE(r.empty()) << c.hex;
  }
}

// Each row reads at the width named in bits and expects success, or failure with exactly the given
// error string. Any bits value other than 8, 16 or 32 falls through to ReadZ64.
TEST(ZenohWireZint, BoundedAndMalformedReads) {
  struct Case {
    const char* name;
    const char* hex;
    int bits;  // 8, 16, 32 or 64
    bool ok;
    const char* error;
  };
  // The 16-bit rows bracket the limit: 65535 is accepted, while 65536 fails as out of range
  // instead of being cut to its low bits. "8000" shows that a zero with a needless continuation
  // byte still reads.
  const Case cases[] = {
      {"truncated continuation", "80", 64, false, "message truncated"},
      {"empty input", "", 64, false, "message truncated"},
      {"non-minimal zero accepted", "8000", 64, true, nullptr},
      {"65535 fits z16", "ffff03", 16, true, nullptr},
      {"65536 overflows z16", "808004", 16, false, "integer out of range (16 bits)"},
      {"2^32 overflows z32", "8080808010", 32, false, "integer out of range (32 bits)"},
      {"256 overflows z8", "8002", 8, false, "integer out of range (8 bits)"},
  };
  for (const Case& c : cases) {
    const auto bytes = FromHex(c.hex);
    Reader r(bytes.data(), bytes.size());
    bool ok = false;
    if (c.bits == 8) {
      uint8_t v;
      ok = r.ReadZ8(v);
    } else if (c.bits == 16) {
      uint16_t v;
      ok = r.ReadZ16(v);
    } else if (c.bits == 32) {
      uint32_t v;
      ok = r.ReadZ32(v);
    } else {
      uint64_t v;
      ok = r.ReadZ64(v);
    }
    // The decoded value is never compared here, so a row pins down only success or the error text.
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_STREQ(r.error(), c.error) << c.name;
    }
  }
}

// The length prefix promises more bytes than remain. ReadBytes must fail with "message truncated"
// instead of returning a short slice.
TEST(ZenohWireReader, ByteStringLongerThanInputIsRejected) {
  const auto bytes = FromHex("05 61 62");  // claims 5 bytes, has 2
  Reader r(bytes.data(), bytes.size());
  Slice s;
  EXPECT_FALSE(r.ReadBytes(s));
  EXPECT_STREQ(r.error(), "message truncated");
  // A failed reader stays failed.
  uint8_t b;
  EXPECT_FALSE(r.ReadU8(b));
}

// The invalid rows each cover one rejection the validator must make: a stray continuation byte, a
// sequence cut short, an overlong form, a UTF-16 surrogate, a value past U+10FFFF, and a byte that
// can never start a sequence.
TEST(ZenohWireUtf8, ValidatorTable) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "tavrel_qov/A-1-B-2/gripper", true},
      {"two-byte", "gr\xc3\xbc\xc3\x9f", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"lone continuation", "a\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid lead byte", "\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
}

// A KEEP_ALIVE with extensions appended exercises the generic skip rules.
TEST(ZenohWireExtensions, UnknownOnesAreSkippedUnlessMandatoryOrReserved) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    const char* error;
  };
  // Failing rows separate three outcomes: an unknown extension marked mandatory, one with a
  // reserved encoding, and input cut short. Cut input includes a header that promises an extension
  // which never arrives.
  const Case cases[] = {
      {"unit, not mandatory", "84 0a", true, nullptr},
      {"z64, not mandatory", "84 2b ffff03", true, nullptr},
      {"zbuf, not mandatory", "84 4c 03 010203", true, nullptr},
      {"chain of three", "84 8a ab 05 4c 01 ff", true, nullptr},
      {"mandatory unit", "84 10", false, "unknown mandatory extension"},
      {"mandatory z64", "84 3e 01", false, "unknown mandatory extension"},
      {"reserved encoding", "84 60", false, "extension with reserved encoding"},
      {"zbuf longer than input", "84 4c 09 01", false, "message truncated"},
      {"Z set but nothing follows", "84", false, "message truncated"},
      {"chain cut after a Z", "84 8a", false, "message truncated"},
  };
  // Accepted rows must decode to KeepAlive and leave the reader empty. This proves each unknown
  // extension, including a whole chain, was skipped to its end and not left behind for the next
  // read.
  for (const Case& c : cases) {
    const auto bytes = FromHex(c.hex);
    Reader r(bytes.data(), bytes.size());
    TransportMessage m;
    EXPECT_EQ(Decode(r, m), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(std::holds_alternative<KeepAlive>(m)) << c.name;
      EXPECT_TRUE(r.empty()) << c.name;
    } else {
      EXPECT_STREQ(r.error(), c.error) << c.name;
    }
  }
}

// Accepted rows print the reader's error if they fail unexpectedly. After the table, a minimal
// message with a one-byte id is decoded again to check what absent fields become:
// kDefaultBatchSize and no patch.
TEST(ZenohWireInit, DecodeRejectsWhatTheHandshakeCannotUse) {
  const std::string zid16 = "0102030405060708090a0b0c0d0e0f10";
  struct Case {
    const char* name;
    std::string hex;
    const char* error;  // nullptr: accepted
  };
  // The first row is the byte string the template test expects from encoding an InitSyn, so the
  // decoder accepts what the encoder sends.
  const Case cases[] = {
      {"our template", "81 09 f1" + zid16 + "27 01", nullptr},
      {"version 8", "81 08 f1" + zid16 + "27 01", "unsupported protocol version"},
      {"whatami 11", "81 09 f3" + zid16 + "27 01", "invalid whatami"},
      {"all-zero id", "01 09 f1 00000000000000000000000000000000", "zero zenoh id"},
      {"one-byte id", "01 09 01 2a", nullptr},
      {"id cut short", "01 09 f1 0102", "message truncated"},
      {"S flag without batch size", "41 09 01 2a 0a", "message truncated"},
      {"mandatory unknown extension", "81 09 01 2a 1f", "unknown mandatory extension"},
      {"ack without cookie", "21 09 01 2a", "message truncated"},
  };
  for (const Case& c : cases) {
    const auto bytes = FromHex(c.hex);
    Reader r(bytes.data(), bytes.size());
    TransportMessage m;
    const bool ok = Decode(r, m);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.name << ": " << (r.error() ? r.error() : "");
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_STREQ(r.error(), c.error) << c.name;
    }
  }
  const auto one = FromHex("01 09 01 2a");
  Reader r(one.data(), one.size());
  TransportMessage m;
  ASSERT_TRUE(Decode(r, m));
  // The id keeps the one-byte length it arrived with rather than being widened to sixteen bytes.
  EXPECT_EQ(std::get<InitSyn>(m).zid.size, 1);
  EXPECT_EQ(std::get<InitSyn>(m).batch_size, kDefaultBatchSize);
  EXPECT_FALSE(std::get<InitSyn>(m).patch.has_value());
}

// Every row must fail with its own error string. A row that trips an earlier check, such as plain
// truncation, therefore shows up as a mismatch instead of passing silently.
TEST(ZenohWireMessages, MalformedNetworkMessagesAreRejected) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"push with an unknown body", "25 00 1d 00 07", "unexpected data body"},
      {"push body missing", "25 00 1d 00", "message truncated"},
      {"scope above 16 bits", "25 00 5d 80 80 04 01 00 00", "integer out of range (16 bits)"},
      {"key suffix not UTF-8", "25 00 3d 00 02 c0 af 01 00 00", "key suffix is not UTF-8"},
      {"query target 3", "25 00 9c 01 00 34 03 03", "invalid query target"},
      {"request with a put body", "25 00 1c 01 00 01 00", "request without a query body"},
      {"shared-memory query body", "25 00 1c 01 00 83 04", "shared-memory query body"},
      {"put with shared-memory marker", "25 00 1d 00 81 12 00", "unknown mandatory extension"},
      {"unknown declaration", "25 00 1e 08", "unknown declaration"},
      {"response with a query body", "25 00 1b 01 00 03", "unexpected response body"},
      {"qos value above a byte", "25 00 9d 00 21 8002 01 00 00", "extension value out of range"},
      {"encoding id above 16 bits", "25 00 1d 00 41 8080800800 00", "encoding id out of range"},
      {"timestamp with zero id", "25 00 1d 00 21 00 01 00 00", "zero zenoh id"},
      {"join on unicast", "07", "JOIN on a unicast link"},
      {"unknown transport id", "08", "unknown transport message"},
      {"lease in seconds overflows", "42 ffffffffffffffffff 00 00", "lease out of range"},
  };
  for (const Case& c : cases) {
    const auto bytes = FromHex(c.hex);
    Reader r(bytes.data(), bytes.size());
    TransportMessage m;
    EXPECT_FALSE(Decode(r, m)) << c.name;
    EXPECT_STREQ(r.error(), c.error) << c.name;
  }
}

// Decode takes one transport message per call. The frame's pushes must stop where the next
// transport message begins, so a second Decode on the same reader yields the KEEP_ALIVE and
// empties it.
TEST(ZenohWireFrame, StopsAtTheNextTransportMessage) {
  // FRAME with two pushes, then a KEEP_ALIVE in the same batch.
  const auto bytes = FromHex("25 07 5d 01 01 01 61 5d 01 01 01 62 04");
  Reader r(bytes.data(), bytes.size());
  TransportMessage m;
  ASSERT_TRUE(Decode(r, m)) << r.error();
  ASSERT_EQ(std::get<Frame>(m).messages.size(), 2u);
  ASSERT_TRUE(Decode(r, m));
  EXPECT_TRUE(std::holds_alternative<KeepAlive>(m));
  EXPECT_TRUE(r.empty());
}

// The OAM message stays in the frame as a NetworkOam with its id. Its length-prefixed body is
// skipped exactly, so the push after it decodes as the second message.
TEST(ZenohWireOam, IsParsedAndSkipped) {
  const auto bytes = FromHex("25 00 5f 07 03 616263 1d 00 01 01 78");  // OAM zbuf body, then a push
  Reader r(bytes.data(), bytes.size());
  TransportMessage m;
  ASSERT_TRUE(Decode(r, m)) << r.error();
  const Frame& f = std::get<Frame>(m);
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_EQ(std::get<NetworkOam>(f.messages[0]).id, 7);
  EXPECT_TRUE(std::holds_alternative<Push>(f.messages[1]));
}

// The bytes this layer sends, built from message structs.
TEST(ZenohWireTemplates, OurMessagesEncodeToTheAgreedBytes) {
  const std::string zid = "0102030405060708090a0b0c0d0e0f10";
  const std::string key = "tavrel_qov/L1-F1/rpc";
  const std::string key_hex = "74617672656c5f716f762f4c312d46312f727063";
  std::vector<uint8_t> cookie(16, 0xab);
  const std::vector<uint8_t> payload = {0x07, 0x00, 0x00, 0x00, 0x02, 0x6f, 0x6b};

  InitSyn syn;
  syn.zid = TestZid();
  syn.patch = 1;
  EXPECT_EQ(EncodeOne(syn), FromHex("81 09 f1" + zid + "27 01"));
  // Setting whatami to kClient changes only the byte after the version, so whatami is packed into
  // that byte.
  syn.whatami = WhatAmI::kClient;
  EXPECT_EQ(EncodeOne(syn), FromHex("81 09 f2" + zid + "27 01"));

  InitAck ack;
  ack.zid = TestZid();
  ack.batch_size = 2048;
  ack.cookie = Slice(cookie);
  ack.patch = 1;
  std::string cookie_hex;
  // The cookie is sixteen 0xab bytes, so its hex is built by repeating "ab" sixteen times.
  for (int i = 0; i < 16; ++i) cookie_hex += "ab";
  EXPECT_EQ(EncodeOne(ack), FromHex("e1 09 f1" + zid + "0a 0008 10" + cookie_hex + "27 01"));

  OpenSyn open_syn;
  open_syn.initial_sn = 0x123456;
  open_syn.cookie = Slice(cookie.data(), 2);
  // 0x123456 is the same value as in the zint table, so "d6e848" appears unchanged. The slice
  // covers only two cookie bytes, so two are sent.
  EXPECT_EQ(EncodeOne(open_syn), FromHex("42 0a d6e848 02 abab"));
  OpenAck open_ack;
  open_ack.lease_ms = 2500;  // not whole seconds: milliseconds, no T flag
  EXPECT_EQ(EncodeOne(open_ack), FromHex("22 c413 00"));

  EXPECT_EQ(EncodeOne(Close{}), FromHex("03 00"));
  EXPECT_EQ(EncodeOne(Close{true, close_reason::kExpired}), FromHex("23 05"));
  EXPECT_EQ(EncodeOne(KeepAlive{}), FromHex("04"));

  Declare decl;
  DeclareQueryable q;
  q.id = 2;
  q.key.suffix = key;
  q.complete = true;
  decl.body = q;
  // The 14 before key_hex is the key's length as a zint: 20 bytes, 0x14.
  EXPECT_EQ(EncodeOne(decl), FromHex("1e a4 02 00 14" + key_hex + "21 01"));
  // The same Declare is reused. interest_id is reset before the third case so that an earlier
  // setting does not leak into its bytes.
  decl.interest_id = 0;
  decl.body = DeclareFinal{};
  EXPECT_EQ(EncodeOne(decl), FromHex("3e 00 1a"));
  decl.interest_id.reset();
  decl.body = UndeclareSubscriber{3, std::nullopt};
  EXPECT_EQ(EncodeOne(decl), FromHex("1e 03 03"));

  // Real-time put on the best-effort channel.
  std::vector<uint8_t> buf;
  Writer w(buf);
  // BeginBatch leaves a mark where EndBatch writes the length prefix once the content is known.
  // Here the content counts 5 + 20 + 5 + 7 = 37 bytes, so the prefix is 0x25 0x00, low byte first.
  const size_t mark = BeginBatch(w);
  EncodeFrameHeader(w, false, 5);
  Push push;
  push.key.suffix = key;
  push.qos = qos::Make(qos::kRealTime, false, true);
  Put put;
  put.encoding.id = kEncodingZenohSerialized;
  put.payload = Slice(payload);
  push.body = put;
  Encode(w, push);
  ASSERT_TRUE(EndBatch(w, mark));
  EXPECT_EQ(buf, FromHex("2500 05 05 bd 00 14" + key_hex + "21 11 41 04 07 07000000026f6b"));

  Request req;
  req.id = 9;
  req.key.suffix = key;
  req.qos = qos::Make(qos::kData, true, false);
  // 10000 encodes as "904e", the same bytes as its row in the zint table.
  req.timeout_ms = 10000;
  req.query.consolidation = static_cast<uint8_t>(Consolidation::kLatest);
  // Only one byte of the payload is sent as the query body, which appears as the final 07.
  req.query.body = QueryBody{put.encoding, Slice(payload.data(), 1)};
  EXPECT_EQ(EncodeOne(req), FromHex("bc 09 00 14" + key_hex + "a1 0d 26 904e a3 03 43 02 04 07"));

  Response rep;
  rep.request_id = 9;
  rep.key.suffix = key;
  rep.qos = 0x0d;
  rep.responder = ResponderId{TestZid(), 2};
  Reply reply;
  reply.body = put;
  rep.body = reply;
  EXPECT_EQ(EncodeOne(rep),
            FromHex("bb 09 00 14" + key_hex + "a1 0d 43 12 f0" + zid + "02 04 41 04 07 07000000026f6b"));

  EXPECT_EQ(EncodeOne(ResponseFinal{9, 0x0d, std::nullopt}), FromHex("9a 09 21 0d"));
  // With qos::kDefault the bytes are two shorter than with 0x0d, so a default qos is not written
  // at all.
  EXPECT_EQ(EncodeOne(ResponseFinal{9, qos::kDefault, std::nullopt}), FromHex("1a 09"));
}

// Messages built mostly from defaults are encoded, decoded and encoded again. Matching the variant
// index and the bytes catches any field the decoder drops or rebuilds differently, without
// spelling out the expected bytes.
TEST(ZenohWireTemplates, DefaultNetworkMessagesRoundTrip) {
  const std::string key = "a/b";
  std::vector<NetworkMessage> msgs;
  Push p;
  p.key.suffix = key;
  msgs.emplace_back(p);
  Push del;
  del.key.scope = 3;
  del.key.sender_mapping = true;
  del.body = Del{};
  msgs.emplace_back(del);
  Interest in;
  in.id = 5;
  in.mode = InterestMode::kFinal;
  msgs.emplace_back(in);
  Response err;
  err.body = Err{EncodingField{1, true, "x"}, Slice()};
  msgs.emplace_back(err);
  Declare tok;
  tok.body = UndeclareToken{4, WireExpr{2, "/c", true}};
  msgs.emplace_back(tok);
  for (const NetworkMessage& m : msgs) {
    std::vector<uint8_t> first = EncodeOne(m);
    Reader r(first.data(), first.size());
    NetworkMessage back;
    ASSERT_TRUE(Decode(r, back)) << r.error();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(back.index(), m.index());
    EXPECT_EQ(EncodeOne(back), first);
  }
}

TEST(ZenohWireBatches, LengthPrefixLimitsAndSplitting) {
  std::vector<uint8_t> buf;
  Writer w(buf);
  size_t mark = BeginBatch(w);
  // A batch with nothing after its mark is refused with "empty batch".
  EXPECT_FALSE(EndBatch(w, mark));
  EXPECT_STREQ(w.error(), "empty batch");

  // The batch size counts the two length bytes: a sender's length field
  // stays at least 2 below it, so the largest batch carries 65533 bytes and
  // a negotiated 2048 allows 2046.
  struct Case {
    size_t content;
    size_t batch_size;
    bool fits;
  };
  // Each limit gets one length that fits and two that do not, namely the limit minus one and the
  // limit itself.
  const Case cases[] = {
      {65533, kMaxBatchSize, true}, {65534, kMaxBatchSize, false}, {65535, kMaxBatchSize, false},
      {2046, 2048, true},           {2047, 2048, false},           {2048, 2048, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    Writer wo(out);
    mark = BeginBatch(wo);
    wo.WriteRaw(std::vector<uint8_t>(c.content, 4).data(), c.content);
    EXPECT_EQ(EndBatch(wo, mark, c.batch_size), c.fits) << c.content << " in " << c.batch_size;
    if (c.fits) {
      // On success the prefix holds the content length, low byte first. For example, 2046 is
      // written as 0xfe 0x07.
      EXPECT_EQ(out[0] | (out[1] << 8), static_cast<int>(c.content));
    } else {
      EXPECT_STREQ(wo.error(), "batch too long");
    }
  }

  // A receiver takes any length the prefix can carry.
  std::vector<uint8_t> big = {0xff, 0xff};
  // The prefix 0xffff declares 65535 content bytes, two more than a sender may put in one batch.
  big.resize(2 + 65535, 4);

  // A maximal batch split over three reads, then a second batch in the same read.
  BatchReader reader;
  Slice batch;
  // Ten bytes give the full prefix but only eight content bytes, so Next must wait for more.
  reader.Append(big.data(), 10);
  EXPECT_FALSE(reader.Next(batch));
  reader.Append(big.data() + 10, 40000);
  EXPECT_FALSE(reader.Next(batch));
  const uint8_t tail[] = {0x01, 0x00, 0x04};
  // rest is the remainder of big from offset 40010 to its end, plus a one-byte batch holding 0x04.
  // This checks that a single read can finish one batch and also carry the next.
  std::vector<uint8_t> rest(big.begin() + 40010, big.begin() + 65537);
  rest.insert(rest.end(), tail, tail + 3);
  reader.Append(rest.data(), rest.size());
  ASSERT_TRUE(reader.Next(batch));
  EXPECT_EQ(batch.size, 65535u);
  ASSERT_TRUE(reader.Next(batch));
  EXPECT_EQ(batch.ToVector(), std::vector<uint8_t>{0x04});
  EXPECT_FALSE(reader.Next(batch));
  // An empty append after both batches were taken leaves nothing pending.
  reader.Append(nullptr, 0);
  EXPECT_EQ(reader.pending(), 0u);
}

// FragmentHeaderSize must count everything before the payload. The encoding is 8 bytes and the
// payload 3, so the header is 5, and sn 0x123456 again shows up as "d6e848".
TEST(ZenohWireFragment, HeaderSizeMatchesEncoding) {
  Fragment f;
  f.sn = 0x123456;
  f.first = true;
  f.more = true;
  const uint8_t data[] = {1, 2, 3};
  f.payload = Slice(data, 3);
  const auto bytes = EncodeOne(f);
  EXPECT_EQ(bytes, FromHex("e6 d6e848 02 010203"));
  EXPECT_EQ(FragmentHeaderSize(f), bytes.size() - 3);
}

}  // namespace
}  // namespace zenoh::wire
