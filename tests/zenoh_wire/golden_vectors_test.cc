// Replays byte exchanges captured from a real zenoh 1.x implementation: every
// batch must decode completely, re-encode to the same bytes, and carry the
// fields the capture's listing shows.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "vectors.h"
#include "zenoh/include/zenoh/ext/serializer.hxx"
#include "zenoh/wire/codec.h"

namespace zenoh::wire {
namespace {

using zwire_test::CapturedBatch;
using zwire_test::LoadCapture;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0xf];
  }
  return s;
}

// Skips the two-byte length prefix that starts each captured batch, so the slice covers only the
// transport messages; it assumes the batch has at least two bytes.
Slice Content(const CapturedBatch& b) { return Slice(b.bytes.data() + 2, b.bytes.size() - 2); }

// Decodes every transport message of one batch; fails the test on error.
std::vector<TransportMessage> DecodeBatch(const CapturedBatch& b, const std::string& where) {
  // Messages are appended until the reader is empty; a failure stops the loop, so a batch with a
  // bad message in the middle yields only the messages before it.
  std::vector<TransportMessage> out;
  Reader r(Content(b));
  while (!r.empty()) {
    out.emplace_back();
    if (!Decode(r, out.back())) {
      // The reader's own error text is shown when it has one, and "?" otherwise.
      ADD_FAILURE() << where << ": " << (r.error() ? r.error() : "?");
      // The half-decoded entry is dropped, so callers only ever see messages that decoded in full.
      out.pop_back();
      break;
    }
  }
  return out;
}

// The single message of a batch, which must be of type T.
template <class T>
T Single(const std::string& file, int line) {
  const auto batches = LoadCapture(file);
  const CapturedBatch& b = batches.at(static_cast<size_t>(line - 1));
  auto msgs = DecodeBatch(b, file + ":" + std::to_string(line));
  if (msgs.size() != 1 || !std::holds_alternative<T>(msgs[0])) {
    ADD_FAILURE() << file << ":" << line << " is not a single message of the expected type";
    // A default T is returned after recording the failure, so the test's later expectations still
    // run instead of crashing on a missing alternative.
    return T{};
  }
  return std::get<T>(msgs[0]);
}

// The single network message of a one-message frame batch. The batch bytes
// are kept in `keep` because decoded views point into them.
template <class T>
T FramedMessage(const std::string& file, int line, std::vector<uint8_t>& keep, Frame* frame_out = nullptr) {
  const auto batches = LoadCapture(file);
  // Loaded batches die on return, so the bytes are copied into the caller's buffer; slices in the
  // returned message stay valid only while that buffer is unchanged.
  keep = batches.at(static_cast<size_t>(line - 1)).bytes;
  Reader r(keep.data() + 2, keep.size() - 2);
  TransportMessage msg;
  // A trailing byte left in the reader counts as a failure, which enforces exactly one transport
  // message per batch.
  if (!Decode(r, msg) || !r.empty()) {
    ADD_FAILURE() << file << ":" << line << ": " << (r.error() ? r.error() : "bytes left");
    return T{};
  }
  const Frame* f = std::get_if<Frame>(&msg);
  if (f == nullptr || f->messages.size() != 1 || !std::holds_alternative<T>(f->messages[0])) {
    ADD_FAILURE() << file << ":" << line << " is not a frame with one message of the expected type";
    return T{};
  }
  // The frame is copied out so callers can check its reliability flag and sequence number.
  if (frame_out != nullptr) *frame_out = *f;
  return std::get<T>(f->messages[0]);
}

// Builds the string from the slice's pointer and length, so it needs no terminator and keeps any
// embedded zero bytes.
std::string Text(Slice s) { return std::string(reinterpret_cast<const char*>(s.data), s.size); }

TEST(ZenohGoldenVectors, EveryBatchDecodesAndReencodesToTheSameBytes) {
  size_t batches = 0;
  for (const std::string& file : zwire_test::CaptureFiles()) {
    for (const CapturedBatch& b : LoadCapture(file)) {
      const std::string where = file + ":" + std::to_string(b.line);
      ASSERT_GE(b.bytes.size(), 3u) << where;
      // The prefix is a 16-bit little-endian length of what follows; for example, bytes 0x10 0x00
      // give 16, so the batch must be 18 bytes long.
      ASSERT_EQ(static_cast<size_t>(b.bytes[0] | b.bytes[1] << 8), b.bytes.size() - 2) << where;
      const auto msgs = DecodeBatch(b, where);
      ASSERT_FALSE(msgs.empty()) << where;
      std::vector<uint8_t> again;
      Writer w(again);
      for (const TransportMessage& m : msgs) Encode(w, m);
      ASSERT_TRUE(w.ok()) << where << ": " << w.error();
      const Slice content = Content(b);
      // Comparing hex strings rather than vectors makes a failure print the differing bytes
      // readably.
      EXPECT_EQ(Hex(again.data(), again.size()), Hex(content.data, content.size)) << where;
      ++batches;
    }
  }
  // The total over all capture files is pinned, so adding or dropping a capture batch must update
  // this count.
  EXPECT_EQ(batches, 125u);
}

TEST(ZenohGoldenVectors, StreamSplitIntoBatchesWhateverTheReadSizes) {
  for (const std::string& file : zwire_test::CaptureFiles()) {
    const auto captured = LoadCapture(file);
    // Each direction is a separate byte stream, so batches are regrouped by the direction recorded
    // in the capture.
    for (const char* dir : {"A>B", "B>A"}) {
      std::vector<uint8_t> stream;
      std::vector<std::vector<uint8_t>> expected;
      for (const CapturedBatch& b : captured) {
        if (b.direction != dir) continue;
        // The stream keeps the length prefixes the reader must parse, while the expected batches
        // omit them, because Next yields content only.
        stream.insert(stream.end(), b.bytes.begin(), b.bytes.end());
        expected.emplace_back(b.bytes.begin() + 2, b.bytes.end());
      }
      // A read size of 1 splits even the two-byte prefix across appends, 3 and 7 split batches at
      // odd points, and stream.size()+1 delivers everything in one append.
      for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}, stream.size() + 1}) {
        BatchReader reader;
        std::vector<std::vector<uint8_t>> got;
        for (size_t off = 0; off < stream.size(); off += chunk) {
          // The last chunk is clipped to the bytes that remain, so no read goes past the stream.
          reader.Append(stream.data() + off, std::min(chunk, stream.size() - off));
          Slice batch;
          while (reader.Next(batch)) got.push_back(batch.ToVector());
        }
        EXPECT_EQ(got, expected) << file << " " << dir << " read size " << chunk;
        // Nothing may stay buffered once every batch has been taken out.
        EXPECT_EQ(reader.pending(), 0u);
      }
    }
  }
}

TEST(ZenohGoldenVectors, PeerHandshakeWithoutCookie) {
  const auto syn = Single<InitSyn>("p2p_examples_pubsub.hex", 1);
  EXPECT_EQ(syn.whatami, WhatAmI::kPeer);
  EXPECT_EQ(syn.zid.size, 16);
  EXPECT_EQ(syn.zid.bytes[0], 0xff);
  EXPECT_EQ(syn.zid.bytes[15], 0x2d);
  EXPECT_EQ(syn.resolution, 0x0a);
  EXPECT_EQ(syn.batch_size, 2048);
  EXPECT_EQ(syn.patch, std::optional<uint64_t>(1));
  EXPECT_FALSE(syn.qos);

  std::vector<uint8_t> keep;
  // The InitAck is decoded by hand with its bytes kept in `keep`, since its cookie is a view into
  // them; batches[1] is the capture's second line.
  const auto batches = LoadCapture("p2p_examples_pubsub.hex");
  keep = batches[1].bytes;
  Reader r(keep.data() + 2, keep.size() - 2);
  TransportMessage m;
  ASSERT_TRUE(Decode(r, m));
  const auto& ack = std::get<InitAck>(m);
  EXPECT_TRUE(ack.cookie.empty());
  EXPECT_EQ(ack.batch_size, 2048);

  const auto open_syn = Single<OpenSyn>("p2p_examples_pubsub.hex", 3);
  EXPECT_EQ(open_syn.lease_ms, 10000u);
  EXPECT_EQ(open_syn.initial_sn, 0u);
  const auto open_ack = Single<OpenAck>("p2p_examples_pubsub.hex", 4);
  EXPECT_EQ(open_ack.lease_ms, 10000u);
}

TEST(ZenohGoldenVectors, ClientHandshakeWithCookieShortLeaseAndHighInitialSn) {
  const auto syn = Single<InitSyn>("client_to_router.hex", 1);
  EXPECT_EQ(syn.whatami, WhatAmI::kClient);

  const auto batches = LoadCapture("client_to_router.hex");
  std::vector<uint8_t> keep = batches[1].bytes;
  Reader r(keep.data() + 2, keep.size() - 2);
  TransportMessage m;
  ASSERT_TRUE(Decode(r, m));
  const auto& ack = std::get<InitAck>(m);
  EXPECT_EQ(ack.whatami, WhatAmI::kRouter);
  EXPECT_EQ(ack.zid.bytes[0], 0x11);
  EXPECT_EQ(ack.zid.bytes[15], 0x20);
  EXPECT_EQ(Text(ack.cookie), "COOKIE42");

  std::vector<uint8_t> keep3 = batches[2].bytes;
  Reader r3(keep3.data() + 2, keep3.size() - 2);
  // The message `m` is reused; its previous InitAck is overwritten here and is not read again.
  ASSERT_TRUE(Decode(r3, m));
  EXPECT_EQ(Text(std::get<OpenSyn>(m).cookie), "COOKIE42");

  const auto open_ack = Single<OpenAck>("client_to_router.hex", 4);
  EXPECT_EQ(open_ack.lease_ms, 3000u);
  EXPECT_EQ(open_ack.initial_sn, 1000u);
  Single<KeepAlive>("client_to_router.hex", 5);
  const auto close = Single<Close>("client_to_router.hex", 26);
  EXPECT_TRUE(close.session);
  EXPECT_EQ(close.reason, close_reason::kExpired);
}

TEST(ZenohGoldenVectors, RouterStyleOpenerOffersQosAndLargeBatch) {
  const auto syn = Single<InitSyn>("p2p_router_style_peer.hex", 1);
  EXPECT_TRUE(syn.qos);
  EXPECT_EQ(syn.batch_size, 65482);
  EXPECT_EQ(syn.patch, std::optional<uint64_t>(1));
  const auto open = Single<OpenSyn>("p2p_router_style_peer.hex", 3);
  EXPECT_EQ(open.initial_sn, 0x123456u);
  const auto close = Single<Close>("p2p_router_style_peer.hex", 24);
  EXPECT_FALSE(close.session);
  EXPECT_EQ(close.reason, close_reason::kGeneric);

  std::vector<uint8_t> keep;
  Frame frame;
  // The frame that carries the push is copied out as well, so its sequence number can be checked
  // against the OpenSyn's initial_sn.
  const auto push = FramedMessage<Push>("p2p_router_style_peer.hex", 14, keep, &frame);
  EXPECT_FALSE(frame.reliable);
  EXPECT_EQ(frame.sn, 0x123456u);
  EXPECT_EQ(push.key.scope, 1);
  EXPECT_FALSE(push.key.sender_mapping);  // the receiver's id
  EXPECT_EQ(push.qos, 0x11);
  EXPECT_EQ(std::get<Put>(push.body).payload.size, 70u);

  // Reusing `keep` replaces the bytes that `push`'s slices point into; `push` is not read after
  // this line.
  const auto decl = FramedMessage<Declare>("p2p_router_style_peer.hex", 13, keep);
  EXPECT_EQ(decl.interest_id, std::optional<uint32_t>(0));
  EXPECT_EQ(decl.qos, 0x08);
  EXPECT_TRUE(std::holds_alternative<DeclareFinal>(decl.body));

  const auto req = FramedMessage<Request>("p2p_router_style_peer.hex", 15, keep);
  EXPECT_EQ(req.key.scope, 2);
  EXPECT_TRUE(req.key.suffix.empty());
  EXPECT_EQ(req.timeout_ms, std::optional<uint64_t>(10000));
  EXPECT_EQ(req.query.consolidation, std::optional<uint8_t>(3));
}

TEST(ZenohGoldenVectors, DeclarationsWithScopesSuffixesAndUndeclareKeys) {
  std::vector<uint8_t> keep;
  Frame frame;
  auto d = FramedMessage<Declare>("p2p_examples_pubsub.hex", 5, keep, &frame);
  EXPECT_TRUE(frame.reliable);
  EXPECT_EQ(d.interest_id, std::optional<uint32_t>(0));
  const auto& ke = std::get<DeclareKeyExpr>(d.body);
  EXPECT_EQ(ke.id, 1);
  EXPECT_EQ(ke.key.scope, 0);
  EXPECT_EQ(ke.key.suffix, "demo/wire");

  d = FramedMessage<Declare>("p2p_examples_pubsub.hex", 6, keep);
  const auto& sub = std::get<DeclareSubscriber>(d.body);
  EXPECT_EQ(sub.id, 1u);
  EXPECT_EQ(sub.key.scope, 1);
  EXPECT_TRUE(sub.key.sender_mapping);
  EXPECT_EQ(sub.key.suffix, "/**");

  d = FramedMessage<Declare>("p2p_system_pubsub_query.hex", 9, keep);
  const auto& q = std::get<DeclareQueryable>(d.body);
  EXPECT_EQ(q.id, 2u);
  EXPECT_EQ(q.key.scope, 2);
  EXPECT_TRUE(q.complete);
  EXPECT_EQ(q.distance, 0);

  d = FramedMessage<Declare>("p2p_system_pubsub_query.hex", 19, keep);
  const auto& uq = std::get<UndeclareQueryable>(d.body);
  EXPECT_EQ(uq.id, 2u);
  ASSERT_TRUE(uq.key.has_value());
  EXPECT_EQ(uq.key->scope, 2);
  EXPECT_TRUE(uq.key->sender_mapping);

  d = FramedMessage<Declare>("p2p_system_pubsub_query.hex", 20, keep);
  EXPECT_EQ(std::get<UndeclareKeyExpr>(d.body).id, 2);

  // Router's answer to an interest: receiver mapping (no M).
  d = FramedMessage<Declare>("client_to_router.hex", 15, keep);
  EXPECT_EQ(d.interest_id, std::optional<uint32_t>(4));
  const auto& rs = std::get<DeclareSubscriber>(d.body);
  EXPECT_EQ(rs.key.scope, 3);
  EXPECT_FALSE(rs.key.sender_mapping);
}

TEST(ZenohGoldenVectors, InterestOfAClientPublisher) {
  std::vector<uint8_t> keep;
  const auto in = FramedMessage<Interest>("client_to_router.hex", 13, keep);
  EXPECT_EQ(in.id, 4u);
  EXPECT_EQ(in.mode, InterestMode::kCurrentFuture);
  // The expected options are the bitwise OR of the three flags, so any extra or missing flag fails
  // the check.
  EXPECT_EQ(in.options, interest_option::kKeyExprs | interest_option::kSubscribers | interest_option::kAggregate);
  ASSERT_TRUE(in.key.has_value());
  EXPECT_EQ(in.key->scope, 3);
  EXPECT_TRUE(in.key->sender_mapping);
}

TEST(ZenohGoldenVectors, RealtimePutCarriesTheSeventyByteRecord) {
  std::vector<uint8_t> keep;
  const auto push = FramedMessage<Push>("p2p_system_pubsub_query.hex", 14, keep);
  EXPECT_EQ(push.key.scope, 1);
  EXPECT_TRUE(push.key.sender_mapping);
  EXPECT_EQ(push.qos, qos::Make(qos::kRealTime, false, true));
  const Put& put = std::get<Put>(push.body);
  EXPECT_EQ(put.encoding.id, kEncodingZenohSerialized);
  ASSERT_EQ(put.payload.size, 70u);

  // The record is read field by field in the order it was written; each deserialize call advances
  // through the 70-byte payload.
  ext::Deserializer d(put.payload.data, put.payload.size);
  const auto wrench = d.deserialize<std::array<double, 6>>();
  EXPECT_EQ(wrench, (std::array<double, 6>{1, 2, 3, 0.1, 0.2, 0.3}));
  EXPECT_TRUE(d.deserialize<bool>());
  EXPECT_EQ(d.deserialize<int64_t>(), 1700000000000);
  EXPECT_EQ(d.deserialize<uint32_t>(), 0x04u);
  EXPECT_EQ(d.deserialize<uint8_t>(), 0x40);
  EXPECT_EQ(d.deserialize<std::string>(), "v1.6.3");
  // is_done confirms that the fields above consumed the payload exactly, with no bytes left over.
  EXPECT_TRUE(d.is_done());
}

TEST(ZenohGoldenVectors, QueryReplyAndFinal) {
  std::vector<uint8_t> keep_req, keep_rep, keep_fin;
  const auto req = FramedMessage<Request>("p2p_system_pubsub_query.hex", 16, keep_req);
  EXPECT_EQ(req.id, 1u);
  EXPECT_EQ(req.key.scope, 0);
  EXPECT_EQ(req.key.suffix, "tavrel_qov/L1-F1/rpc");
  EXPECT_EQ(req.qos, 0x0d);
  EXPECT_EQ(req.timeout_ms, std::optional<uint64_t>(2000));
  EXPECT_EQ(req.target, QueryTarget::kBestMatching);
  ASSERT_TRUE(req.query.body.has_value());
  EXPECT_EQ(req.query.body->encoding.id, kEncodingZenohSerialized);
  // The query's body is itself a serialized record: a byte followed by a double.
  ext::Deserializer qd(req.query.body->payload.data, req.query.body->payload.size);
  EXPECT_EQ(qd.deserialize<uint8_t>(), 1);
  EXPECT_EQ(qd.deserialize<double>(), 0.5);
  EXPECT_TRUE(qd.is_done());

  const auto rep = FramedMessage<Response>("p2p_system_pubsub_query.hex", 17, keep_rep);
  EXPECT_EQ(rep.request_id, 1u);
  EXPECT_EQ(rep.key.suffix, "tavrel_qov/L1-F1/rpc");
  EXPECT_EQ(rep.qos, 0x0d);
  ASSERT_TRUE(rep.responder.has_value());
  EXPECT_EQ(rep.responder->zid.size, 16);
  EXPECT_EQ(rep.responder->zid.bytes[0], 0x47);
  EXPECT_EQ(rep.responder->entity_id, 0u);
  // A Response wraps a Reply, whose body here must be a Put; std::get throws if either alternative
  // differs.
  const Put& put = std::get<Put>(std::get<Reply>(rep.body).body);
  ext::Deserializer pd(put.payload.data, put.payload.size);
  EXPECT_EQ(pd.deserialize<uint32_t>(), 7u);
  EXPECT_EQ(pd.deserialize<std::string>(), "ok");
  EXPECT_TRUE(pd.is_done());

  const auto fin = FramedMessage<ResponseFinal>("p2p_system_pubsub_query.hex", 18, keep_fin);
  EXPECT_EQ(fin.request_id, 1u);
  EXPECT_EQ(fin.qos, qos::kDefault);

  // Router-style reply: receiver mapping and an 8-byte responder id.
  const auto rrep = FramedMessage<Response>("client_to_router.hex", 21, keep_rep);
  EXPECT_FALSE(rrep.key.sender_mapping);
  EXPECT_EQ(rrep.responder->zid.size, 8);
  EXPECT_EQ(rrep.responder->entity_id, 3u);
}

TEST(ZenohGoldenVectors, TimestampedPutFromARouter) {
  std::vector<uint8_t> keep;
  Frame frame;
  const auto push = FramedMessage<Push>("client_to_router.hex", 8, keep, &frame);
  EXPECT_EQ(frame.sn, 1000u);
  EXPECT_FALSE(push.key.sender_mapping);
  const Put& put = std::get<Put>(push.body);
  ASSERT_TRUE(put.timestamp.has_value());
  EXPECT_EQ(put.timestamp->time, 0x67890abc12345678u);
  EXPECT_EQ(put.timestamp->id.size, 16);
  EXPECT_EQ(put.encoding.id, kEncodingZenohSerialized);
  // The payload is compared byte for byte because it is short enough to spell out.
  EXPECT_EQ(put.payload.ToVector(), (std::vector<uint8_t>{0x01, 0x00, 0x05}));
}

TEST(ZenohGoldenVectors, FragmentsReassembleIntoOnePut) {
  const auto batches = LoadCapture("p2p_fragment.hex");
  std::vector<uint8_t> message;
  std::vector<Fragment> frags;
  for (int line : {9, 10}) {
    const CapturedBatch& b = batches[static_cast<size_t>(line - 1)];
    Reader r(Content(b));
    TransportMessage m;
    ASSERT_TRUE(Decode(r, m)) << r.error();
    ASSERT_TRUE(r.empty());
    frags.push_back(std::get<Fragment>(m));
    // The fragment payloads are concatenated in capture order; the first/more flags checked below
    // confirm that this order starts and ends the message.
    message.insert(message.end(), frags.back().payload.begin(), frags.back().payload.end());
  }
  EXPECT_TRUE(frags[0].first);
  EXPECT_TRUE(frags[0].more);
  EXPECT_FALSE(frags[0].reliable);  // the sender leaves R out on fragments
  EXPECT_EQ(frags[0].sn, 1u);
  EXPECT_FALSE(frags[1].first);
  EXPECT_FALSE(frags[1].more);
  EXPECT_EQ(frags[1].sn, 2u);
  // The reassembled message is 2512 bytes; once decoded, 2507 of them form the Put payload, so 5
  // bytes are network-message header and fields.
  EXPECT_EQ(message.size(), 2512u);

  Reader r(message.data(), message.size());
  NetworkMessage n;
  // The joined bytes decode as a network message rather than a transport message, and nothing may
  // be left over.
  ASSERT_TRUE(Decode(r, n)) << r.error();
  EXPECT_TRUE(r.empty());
  const Put& put = std::get<Put>(std::get<Push>(n).body);
  ASSERT_EQ(put.payload.size, 2507u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(put.payload.data), 10), "[   0] ABC");
}

// Every truncation of every captured batch fails cleanly (the sanitizer
// builds check that nothing is read out of bounds).
TEST(ZenohGoldenVectors, EveryTruncatedBatchIsRejected) {
  for (const std::string& file : zwire_test::CaptureFiles()) {
    for (const CapturedBatch& b : LoadCapture(file)) {
      const Slice content = Content(b);
      // Each proper prefix is tried, from empty up to one byte short; the full batch is already
      // covered by the first test.
      for (size_t n = 0; n < content.size; ++n) {
        // Copy so a read past the cut shows up as a heap overflow.
        std::vector<uint8_t> cut(content.data, content.data + n);
        Reader r(cut.data(), cut.size());
        // An empty cut counts as not decoding, so n == 0 always satisfies the expectation below.
        bool all_ok = !r.empty();
        while (all_ok && !r.empty()) {
          TransportMessage m;
          all_ok = Decode(r, m);
        }
        // Fragments and frames end where the batch ends, so a cut may still
        // decode; a message with a fixed layout must not.
        const uint8_t header = content.data[0] & kIdMask;
        if (header != id::kFragment && header != id::kFrame) {
          EXPECT_FALSE(all_ok) << file << ":" << b.line << " cut at " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zenoh::wire
