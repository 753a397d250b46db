/*
 * Encodes and decodes zenoh transport and network messages to and from byte buffers, plus the
 * length-prefixed batches that carry them on a stream. Decoding is driven by a header byte: the
 * bits under kIdMask select the message and the top bits carry flags, after which each decoder
 * reads fixed fields, then a chain of extensions through ReadExtensions, then any nested body. A
 * Reader keeps only its first error and stops all later reads, so a run of reads can be checked
 * once at the end. Encoders append to the Writer's buffer, and lengths written ahead of a body
 * come from matching *Size functions or are patched afterwards.
 */
#include "zenoh/wire/codec.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace zenoh::wire {

namespace {

// Message flags (bits 7..5 of a header); their meaning depends on the message.
constexpr uint8_t kF1 = 0x20;
constexpr uint8_t kF2 = 0x40;

// Extension header: Z (0x80) another follows, ENC bits 6..5, M 0x10, id 3..0.
constexpr uint8_t kExtMore = 0x80;
constexpr uint8_t kExtMandatory = 0x10;

// Full extension ids (header & 0x7f) understood here.
namespace ext {
// Each id keeps its encoding bits: 0x21 has ENC 01 (a z64 value), 0x42 has ENC 10 (length-prefixed
// bytes) and 0x02 has ENC 00 (no body), while 0x31, 0x33, 0x34 and 0x5f also carry the mandatory
// bit 0x10, so writers only need to OR in kExtMore.
constexpr uint8_t kInitQos = 0x01;
constexpr uint8_t kInitQosLink = 0x21;
constexpr uint8_t kInitPatch = 0x27;
constexpr uint8_t kTransportQos = 0x31;
constexpr uint8_t kFragmentFirst = 0x02;
constexpr uint8_t kFragmentDrop = 0x03;
// Several ids repeat (0x21, 0x43); each is matched only inside the extensions of the message it
// belongs to.
constexpr uint8_t kQos = 0x21;
constexpr uint8_t kTimestamp = 0x42;
constexpr uint8_t kNodeId = 0x33;
constexpr uint8_t kTarget = 0x34;
constexpr uint8_t kBudget = 0x25;
constexpr uint8_t kTimeout = 0x26;
constexpr uint8_t kResponderId = 0x43;
constexpr uint8_t kQueryBody = 0x43;
constexpr uint8_t kQueryShm = 0x04;
constexpr uint8_t kQueryableInfo = 0x21;
constexpr uint8_t kUndeclareWireExpr = 0x5f;
}  // namespace ext

// z64 is filled only for ENC 01 and zbuf only for ENC 10; zbuf points into the Reader's input
// rather than owning bytes.
struct Extension {
  uint8_t header = 0;
  uint64_t z64 = 0;
  Slice zbuf;

  uint8_t full_id() const { return header & 0x7f; }
  bool more() const { return (header & kExtMore) != 0; }
};

// ENC 11 is reserved and rejected, and for ENC 00 only the header byte is consumed; the body is
// always read here, so a handler that ignores an extension has nothing left to skip.
bool ReadExtension(Reader& r, Extension& e) {
  if (!r.ReadU8(e.header)) return false;
  switch ((e.header >> 5) & 0x03) {
    case 0: return true;
    case 1: return r.ReadZ64(e.z64);
    case 2: return r.ReadBytes(e.zbuf);
    default: return r.Fail("extension with reserved encoding");
  }
}

// An extension nobody asked for: skipped unless mandatory.
bool SkipUnknown(Reader& r, const Extension& e) {
  // The body was already consumed by ReadExtension, so skipping means accepting and ignoring it;
  // only the mandatory bit 0x10 turns an unknown id into an error.
  if ((e.header & kExtMandatory) != 0) return r.Fail("unknown mandatory extension");
  return true;
}

// Runs `on_ext(ext) -> bool` for every extension of a message whose Z flag is
// `present`. The handler returns false to reject the message.
template <class Handler>
bool ReadExtensions(Reader& r, bool present, Handler&& on_ext) {
  // The first extension is read only when the message's Z flag is set; after that each extension's
  // own 0x80 bit decides whether another follows, taken before the handler runs, and any failed
  // read or handler stops the loop.
  bool more = present;
  while (more) {
    Extension e;
    if (!ReadExtension(r, e)) return false;
    more = e.more();
    if (!on_ext(e)) return false;
  }
  return true;
}

bool ToU8(Reader& r, uint64_t v, uint8_t& out) {
  // Fails rather than truncating: 255 is kept, 256 is rejected.
  if (v > 0xff) return r.Fail("extension value out of range");
  out = static_cast<uint8_t>(v);
  return true;
}

// ---------------------------------------------------------------------------
// Extension writing. Callers count the extensions they will write and pass
// `more` = "another one follows".

void WriteExtUnit(Writer& w, uint8_t id, bool more) { w.WriteU8(static_cast<uint8_t>(id | (more ? kExtMore : 0))); }

void WriteExtZ64(Writer& w, uint8_t id, uint64_t v, bool more) {
  w.WriteU8(static_cast<uint8_t>(id | (more ? kExtMore : 0)));
  w.WriteZ64(v);
}

// Writes only the header and length, so the caller must then write exactly len bytes; this is why
// callers compute the length with Z64Size, EncodingSize or TimestampSize first.
void WriteExtZBufHeader(Writer& w, uint8_t id, size_t len, bool more) {
  w.WriteU8(static_cast<uint8_t>(id | (more ? kExtMore : 0)));
  w.WriteZ64(len);
}

// Emits a sequence of optional extensions with correct Z bits.
class ExtList {
 public:
  explicit ExtList(Writer& w, int count) : w_(w), left_(count) {}
  // Call once per written extension, in writing order: with count 3 it returns true, true, false,
  // so only the last extension clears its Z bit, and the count must equal the number of calls or
  // the chain ends in the wrong place.
  bool Next() { return --left_ > 0; }  // "more" for the one being written
  Writer& w() { return w_; }

 private:
  Writer& w_;
  int left_;
};

// ---------------------------------------------------------------------------
// Common fields.

bool ReadZenohIdRaw(Reader& r, size_t len, ZenohId& out) {
  Slice s;
  // The length comes from the caller (a 4-bit field plus one, or a Z8 in timestamps); out is
  // zeroed before copying, and an id that ZenohId::valid() rejects fails the read.
  if (len < 1 || len > 16) return r.Fail("zenoh id length out of range");
  if (!r.ReadRaw(len, s)) return false;
  out = ZenohId{};
  out.size = static_cast<uint8_t>(len);
  std::memcpy(out.bytes.data(), s.data, len);
  if (!out.valid()) return r.Fail("zero zenoh id");
  return true;
}

bool ReadWhatAmI(Reader& r, uint8_t bits, WhatAmI& out) {
  // Only the low two bits are examined, so the id-length nibble sharing the byte does not
  // interfere; the value 3 is invalid.
  switch (bits & 0x03) {
    case 0: out = WhatAmI::kRouter; return true;
    case 1: out = WhatAmI::kPeer; return true;
    case 2: out = WhatAmI::kClient; return true;
    default: return r.Fail("invalid whatami");
  }
}

// Records the error on the Writer but returns, so callers that ignore the result keep writing the
// id anyway.
bool CheckZid(Writer& w, const ZenohId& id) {
  if (!id.valid()) {
    w.Fail("invalid zenoh id");
    return false;
  }
  return true;
}

bool ReadKeySuffix(Reader& r, std::string_view& out) {
  // The suffix length is a VLE limited to 16 bits, the bytes must be UTF-8, and the resulting view
  // points into the input buffer.
  uint16_t n = 0;
  if (!r.ReadZ16(n)) return false;
  Slice s;
  if (!r.ReadRaw(n, s)) return false;
  if (!IsValidUtf8(s.data, s.size)) return r.Fail("key suffix is not UTF-8");
  out = std::string_view(reinterpret_cast<const char*>(s.data), s.size);
  return true;
}

void WriteKeySuffix(Writer& w, std::string_view s) {
  // WriteString emits a VLE length then the bytes, which ReadKeySuffix reads back; an over-long
  // suffix is flagged on the Writer but still written.
  if (s.size() > 0xffff) w.Fail("key suffix too long");
  w.WriteString(s);
}

// Scope, then the suffix when the message's N flag says so.
bool ReadWireExpr(Reader& r, bool named, bool sender_mapping, WireExpr& out) {
  out = WireExpr{};
  // sender_mapping and whether a suffix follows both come from header flags (M and N), not from
  // bytes; only the scope and the suffix are read here.
  out.sender_mapping = sender_mapping;
  if (!r.ReadZ16(out.scope)) return false;
  if (named) return ReadKeySuffix(r, out.suffix);
  return true;
}

void WriteWireExpr(Writer& w, const WireExpr& k) {
  w.WriteZ64(k.scope);
  // The suffix is written exactly when it is non-empty, the same test WireExprFlags uses for N, so
  // the decoder knows to read it.
  if (!k.suffix.empty()) WriteKeySuffix(w, k.suffix);
}

uint8_t WireExprFlags(const WireExpr& k) {  // N = 0x20, M = 0x40 in message headers
  return static_cast<uint8_t>((k.suffix.empty() ? 0 : kF1) | (k.sender_mapping ? kF2 : 0));
}

bool ReadEncoding(Reader& r, EncodingField& out) {
  uint32_t v = 0;
  // The value packs the id above bit 0 and a has-schema flag in bit 0: id 5 with a schema is 11;
  // ids that do not fit 16 bits are rejected.
  if (!r.ReadZ32(v)) return false;
  if ((v >> 1) > 0xffff) return r.Fail("encoding id out of range");
  out = EncodingField{};
  out.id = static_cast<uint16_t>(v >> 1);
  out.has_schema = (v & 1) != 0;
  if (out.has_schema) {
    uint8_t n = 0;
    Slice s;
    // The schema length is a Z8, so a schema holds at most 255 bytes.
    if (!r.ReadZ8(n) || !r.ReadRaw(n, s)) return false;
    out.schema = std::string_view(reinterpret_cast<const char*>(s.data), s.size);
  }
  return true;
}

// Must equal what WriteEncoding emits because it sizes the query-body extension: id 5 without a
// schema takes Z64Size(10) = 1 byte, and with a 3-byte schema 1 + 1 + 3 = 5.
size_t EncodingSize(const EncodingField& e) {
  const uint64_t v = (static_cast<uint64_t>(e.id) << 1) | (e.has_schema ? 1 : 0);
  size_t n = Z64Size(v);
  if (e.has_schema) n += Z64Size(e.schema.size()) + e.schema.size();
  return n;
}

void WriteEncoding(Writer& w, const EncodingField& e) {
  w.WriteZ64((static_cast<uint64_t>(e.id) << 1) | (e.has_schema ? 1 : 0));
  if (e.has_schema) {
    if (e.schema.size() > 0xff) w.Fail("encoding schema too long");
    w.WriteString(e.schema);
  }
}

// Timestamp: VLE time, then the stamping node's id as zbytes.
bool ReadTimestamp(Reader& r, Timestamp& out) {
  out = Timestamp{};
  uint8_t n = 0;
  // Here the id length is a Z8 rather than a nibble, and ReadZenohIdRaw then limits it to 1 to 16.
  if (!r.ReadZ64(out.time) || !r.ReadZ8(n)) return false;
  return ReadZenohIdRaw(r, n, out.id);
}

// The 1 is the id length byte, since sizes up to 16 encode in one VLE byte: time 300 with a
// 16-byte id gives 2 + 1 + 16 = 19.
size_t TimestampSize(const Timestamp& t) { return Z64Size(t.time) + 1 + t.id.size; }

void WriteTimestamp(Writer& w, const Timestamp& t) {
  // An invalid id is flagged, but the timestamp is still written in full.
  CheckZid(w, t.id);
  w.WriteZ64(t.time);
  w.WriteZ64(t.id.size);
  w.WriteRaw(t.id.bytes.data(), t.id.size);
}

bool ReadTimestampExt(Reader& r, const Extension& e, std::optional<Timestamp>& out) {
  // Parsed from the extension's own bytes with a separate Reader, so any failure is reported on r
  // under one message, and bytes left over inside the extension are ignored.
  Reader sub(e.zbuf);
  Timestamp t;
  if (!ReadTimestamp(sub, t)) return r.Fail("malformed timestamp extension");
  out = t;
  return true;
}

void WriteTimestampExt(Writer& w, const Timestamp& t, bool more) {
  // Length first from TimestampSize, then the body; if the two disagreed the following extensions
  // would be misread.
  WriteExtZBufHeader(w, ext::kTimestamp, TimestampSize(t), more);
  WriteTimestamp(w, t);
}

// Handles the QoS / timestamp / node-id extensions shared by network messages.
bool ReadNetworkCommonExt(Reader& r, const Extension& e, uint8_t& qos, std::optional<Timestamp>& ts,
                          bool node_id_allowed) {
  // Node ids are accepted and dropped where allowed; elsewhere 0x33 falls through to SkipUnknown,
  // and because it has the mandatory bit the message is rejected, while unknown non-mandatory ids
  // are ignored.
  switch (e.full_id()) {
    case ext::kQos: return ToU8(r, e.z64, qos);
    case ext::kTimestamp: return ReadTimestampExt(r, e, ts);
    case ext::kNodeId:
      if (node_id_allowed) return true;  // routing hint between routers; not used
      return SkipUnknown(r, e);
    default: return SkipUnknown(r, e);
  }
}

int CommonExtCount(uint8_t qos, const std::optional<Timestamp>& ts) {
  // Must count exactly what WriteCommonExt emits, since the total feeds ExtList and the header's Z
  // flag.
  return (qos != qos::kDefault ? 1 : 0) + (ts ? 1 : 0);
}

void WriteCommonExt(ExtList& exts, uint8_t qos, const std::optional<Timestamp>& ts) {
  // QoS comes before the timestamp, each taking its Z bit from exts.Next(); a QoS equal to
  // qos::kDefault is not written.
  if (qos != qos::kDefault) WriteExtZ64(exts.w(), ext::kQos, qos, exts.Next());
  if (ts) WriteTimestampExt(exts.w(), *ts, exts.Next());
}

// ---------------------------------------------------------------------------
// Data bodies.

bool DecodePut(Reader& r, uint8_t header, Put& out) {
  // Field order is fixed: F1 timestamp, F2 encoding, extensions (ignored unless mandatory), then
  // the payload as length-prefixed bytes.
  out = Put{};
  if ((header & kF1) != 0) {
    Timestamp t;
    if (!ReadTimestamp(r, t)) return false;
    out.timestamp = t;
  }
  if ((header & kF2) != 0 && !ReadEncoding(r, out.encoding)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); })) {
    return false;
  }
  return r.ReadBytes(out.payload);
}

void EncodePut(Writer& w, const Put& m) {
  // No extensions are written, so Z stays clear, and the encoding is omitted when is_default().
  uint8_t header = id::kPut;
  if (m.timestamp) header |= kF1;
  if (!m.encoding.is_default()) header |= kF2;
  w.WriteU8(header);
  if (m.timestamp) WriteTimestamp(w, *m.timestamp);
  if (!m.encoding.is_default()) WriteEncoding(w, m.encoding);
  w.WriteBytes(m.payload);
}

bool DecodeDel(Reader& r, uint8_t header, Del& out) {
  out = Del{};
  if ((header & kF1) != 0) {
    Timestamp t;
    if (!ReadTimestamp(r, t)) return false;
    out.timestamp = t;
  }
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); });
}

void EncodeDel(Writer& w, const Del& m) {
  w.WriteU8(static_cast<uint8_t>(id::kDel | (m.timestamp ? kF1 : 0)));
  if (m.timestamp) WriteTimestamp(w, *m.timestamp);
}

bool DecodePushBody(Reader& r, PushBody& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  // Put and Del carry their own header byte, whose flags are handed on to the body decoder.
  switch (header & kIdMask) {
    case id::kPut: return DecodePut(r, header, out.emplace<Put>());
    case id::kDel: return DecodeDel(r, header, out.emplace<Del>());
    default: return r.Fail("unexpected data body");
  }
}

void EncodePushBody(Writer& w, const PushBody& b) {
  // Any body that is not a Put is encoded as a Del.
  if (const Put* put = std::get_if<Put>(&b)) {
    EncodePut(w, *put);
  } else {
    EncodeDel(w, std::get<Del>(b));
  }
}

bool DecodeQuery(Reader& r, Query& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  // Only a query body is accepted; consolidation arrives as a z64 but must fit in a byte.
  if ((header & kIdMask) != id::kQuery) return r.Fail("request without a query body");
  out = Query{};
  if ((header & kF1) != 0) {
    uint64_t c = 0;
    uint8_t c8 = 0;
    if (!r.ReadZ64(c) || !ToU8(r, c, c8)) return false;
    out.consolidation = c8;
  }
  if ((header & kF2) != 0 && !r.ReadString(out.parameters)) return false;
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    switch (e.full_id()) {
      // The extension holds an encoding followed by the payload, which runs to the extension's end
      // with no length of its own.
      case ext::kQueryBody: {
        Reader sub(e.zbuf);
        QueryBody body;
        if (!ReadEncoding(sub, body.encoding)) return r.Fail("malformed query body");
        body.payload = sub.ReadRest();
        out.body = body;
        return true;
      }
      case ext::kQueryShm: return r.Fail("shared-memory query body");
      default: return SkipUnknown(r, e);
    }
  });
}

void EncodeQuery(Writer& w, const Query& m) {
  uint8_t header = id::kQuery;
  // Flags mirror DecodeQuery: F1 for consolidation, F2 for non-empty parameters, Z when a body
  // extension follows; empty parameters are not sent and decode as empty.
  if (m.consolidation) header |= kF1;
  if (!m.parameters.empty()) header |= kF2;
  if (m.body) header |= kFlagZ;
  w.WriteU8(header);
  if (m.consolidation) w.WriteZ64(*m.consolidation);
  if (!m.parameters.empty()) w.WriteString(m.parameters);
  if (m.body) {
    // The body is the only extension, so its Z bit is clear; its length is the encoding size plus
    // the payload, which is written raw because the extension length already bounds it.
    WriteExtZBufHeader(w, ext::kQueryBody, EncodingSize(m.body->encoding) + m.body->payload.size, false);
    WriteEncoding(w, m.body->encoding);
    w.WriteRaw(m.body->payload);
  }
}

bool DecodeResponseBody(Reader& r, ResponseBody& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  switch (header & kIdMask) {
    case id::kReply: {
      Reply& reply = out.emplace<Reply>();
      // A Reply holds an optional consolidation (F1), extensions, then a nested Put or Del with
      // its own header.
      if ((header & kF1) != 0) {
        uint64_t c = 0;
        uint8_t c8 = 0;
        if (!r.ReadZ64(c) || !ToU8(r, c, c8)) return false;
        reply.consolidation = c8;
      }
      if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); })) {
        return false;
      }
      return DecodePushBody(r, reply.body);
    }
    case id::kErr: {
      Err& err = out.emplace<Err>();
      // An Err holds an optional encoding (F2), extensions, then length-prefixed payload bytes.
      if ((header & kF2) != 0 && !ReadEncoding(r, err.encoding)) return false;
      if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); })) {
        return false;
      }
      return r.ReadBytes(err.payload);
    }
    default: return r.Fail("unexpected response body");
  }
}

void EncodeResponseBody(Writer& w, const ResponseBody& b) {
  if (const Reply* reply = std::get_if<Reply>(&b)) {
    // Neither branch writes extensions, so Z stays clear in both.
    w.WriteU8(static_cast<uint8_t>(id::kReply | (reply->consolidation ? kF1 : 0)));
    if (reply->consolidation) w.WriteZ64(*reply->consolidation);
    EncodePushBody(w, reply->body);
  } else {
    const Err& err = std::get<Err>(b);
    w.WriteU8(static_cast<uint8_t>(id::kErr | (err.encoding.is_default() ? 0 : kF2)));
    if (!err.encoding.is_default()) WriteEncoding(w, err.encoding);
    w.WriteBytes(err.payload);
  }
}

// ---------------------------------------------------------------------------
// Network messages.

bool DecodePush(Reader& r, uint8_t header, Push& out) {
  out = Push{};
  // A Push is a wire expression (N in F1, M in F2), extensions, then its body.
  if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, out.key)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, true);
      })) {
    return false;
  }
  return DecodePushBody(r, out.body);
}

bool DecodeRequest(Reader& r, uint8_t header, Request& out) {
  out = Request{};
  if (!r.ReadZ32(out.id)) return false;
  if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, out.key)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        switch (e.full_id()) {
          case ext::kTarget:
            // The target extension accepts only values 0 to 2; budget and timeout are taken as
            // they are.
            if (e.z64 > 2) return r.Fail("invalid query target");
            out.target = static_cast<QueryTarget>(e.z64);
            return true;
          case ext::kBudget: out.budget = e.z64; return true;
          case ext::kTimeout: out.timeout_ms = e.z64; return true;
          default: return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, true);
        }
      })) {
    return false;
  }
  return DecodeQuery(r, out.query);
}

bool DecodeResponderId(Reader& r, const Extension& e, std::optional<ResponderId>& out) {
  Reader sub(e.zbuf);
  ResponderId id;
  uint8_t flags = 0;
  // The flags byte's top nibble is the id length minus one (0x70 means 8 bytes), followed by the
  // id and a Z32 entity id.
  if (!sub.ReadU8(flags) || !ReadZenohIdRaw(sub, static_cast<size_t>(flags >> 4) + 1, id.zid) ||
      !sub.ReadZ32(id.entity_id)) {
    return r.Fail("malformed responder id");
  }
  out = id;
  return true;
}

bool DecodeResponse(Reader& r, uint8_t header, Response& out) {
  out = Response{};
  if (!r.ReadZ32(out.request_id)) return false;
  if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, out.key)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        // Node ids are not allowed on responses, so a node-id extension makes the message fail
        // here.
        if (e.full_id() == ext::kResponderId) return DecodeResponderId(r, e, out.responder);
        return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, false);
      })) {
    return false;
  }
  return DecodeResponseBody(r, out.body);
}

bool DecodeResponseFinal(Reader& r, uint8_t header, ResponseFinal& out) {
  out = ResponseFinal{};
  if (!r.ReadZ32(out.request_id)) return false;
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, false);
  });
}

// Key of an Undeclare*: flags byte (0x01 suffix, 0x02 sender mapping), scope,
// then the suffix as the rest of the extension.
bool DecodeUndeclareKey(Reader& r, const Extension& e, std::optional<WireExpr>& out) {
  Reader sub(e.zbuf);
  uint8_t flags = 0;
  WireExpr k;
  // Inside the extension: flags (0x01 suffix present, 0x02 sender mapping), a Z16 scope, then the
  // suffix with no length prefix, taking all remaining bytes.
  if (!sub.ReadU8(flags) || !sub.ReadZ16(k.scope)) return r.Fail("malformed undeclared key");
  k.sender_mapping = (flags & 0x02) != 0;
  if ((flags & 0x01) != 0) {
    const Slice rest = sub.ReadRest();
    if (rest.size > 0xffff || !IsValidUtf8(rest.data, rest.size)) return r.Fail("malformed undeclared key");
    k.suffix = std::string_view(reinterpret_cast<const char*>(rest.data), rest.size);
  }
  out = k;
  return true;
}

void EncodeUndeclareKey(Writer& w, const std::optional<WireExpr>& k) {
  if (!k) return;
  const uint8_t flags = static_cast<uint8_t>((k->suffix.empty() ? 0 : 0x01) | (k->sender_mapping ? 0x02 : 0));
  // The length covers the flags byte, the scope's VLE and the suffix: scope 300 with suffix "a/b"
  // gives 1 + 2 + 3 = 6.
  WriteExtZBufHeader(w, ext::kUndeclareWireExpr, 1 + Z64Size(k->scope) + k->suffix.size(), false);
  w.WriteU8(flags);
  w.WriteZ64(k->scope);
  if (k->suffix.size() > 0xffff) w.Fail("key suffix too long");
  w.WriteRaw(reinterpret_cast<const uint8_t*>(k->suffix.data()), k->suffix.size());
}

bool SkipAll(Reader& r, uint8_t header) {
  // Reads and discards a message's extensions, failing only on an unknown mandatory one.
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); });
}

template <class Undecl>
bool DecodeUndeclareEntity(Reader& r, uint8_t header, Undecl& out) {
  // Shared by subscriber, queryable and token undeclarations: a Z32 id, then extensions in which
  // 0x5f may carry the key.
  if (!r.ReadZ32(out.id)) return false;
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    if (e.full_id() == ext::kUndeclareWireExpr) return DecodeUndeclareKey(r, e, out.key);
    return SkipUnknown(r, e);
  });
}

template <class Decl>
bool DecodeDeclareEntity(Reader& r, uint8_t header, Decl& out) {
  // Subscriber and token declarations: a Z32 id, the key, then extensions that are all skipped.
  if (!r.ReadZ32(out.id)) return false;
  if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, out.key)) return false;
  return SkipAll(r, header);
}

bool DecodeDeclaration(Reader& r, Declaration& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  switch (header & kIdMask) {
    case id::kDeclareKeyExpr: {
      auto& d = out.emplace<DeclareKeyExpr>();
      // Key-expression ids are 16-bit, and the key never uses sender mapping, so only F1 (named)
      // is honoured.
      if (!r.ReadZ16(d.id)) return false;
      if (!ReadWireExpr(r, (header & kF1) != 0, false, d.key)) return false;
      return SkipAll(r, header);
    }
    case id::kUndeclareKeyExpr: {
      auto& d = out.emplace<UndeclareKeyExpr>();
      return r.ReadZ16(d.id) && SkipAll(r, header);
    }
    case id::kDeclareSubscriber: return DecodeDeclareEntity(r, header, out.emplace<DeclareSubscriber>());
    case id::kUndeclareSubscriber: return DecodeUndeclareEntity(r, header, out.emplace<UndeclareSubscriber>());
    case id::kDeclareQueryable: {
      auto& d = out.emplace<DeclareQueryable>();
      if (!r.ReadZ32(d.id)) return false;
      if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, d.key)) return false;
      return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        if (e.full_id() == ext::kQueryableInfo) {
          // complete sits in bit 0 and distance in bits 8 to 23: 0x0301 means complete with
          // distance 3.
          d.complete = (e.z64 & 0x01) != 0;
          d.distance = static_cast<uint16_t>((e.z64 >> 8) & 0xffff);
          return true;
        }
        return SkipUnknown(r, e);
      });
    }
    case id::kUndeclareQueryable: return DecodeUndeclareEntity(r, header, out.emplace<UndeclareQueryable>());
    case id::kDeclareToken: return DecodeDeclareEntity(r, header, out.emplace<DeclareToken>());
    case id::kUndeclareToken: return DecodeUndeclareEntity(r, header, out.emplace<UndeclareToken>());
    case id::kDeclareFinal: out.emplace<DeclareFinal>(); return SkipAll(r, header);
    default: return r.Fail("unknown declaration");
  }
}

void EncodeDeclaration(Writer& w, const Declaration& d) {
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, DeclareKeyExpr>) {
          // Only N is set for key-expression declarations, so a sender_mapping on the key is not
          // encoded.
          w.WriteU8(static_cast<uint8_t>(id::kDeclareKeyExpr | (m.key.suffix.empty() ? 0 : kF1)));
          w.WriteZ64(m.id);
          WriteWireExpr(w, m.key);
        } else if constexpr (std::is_same_v<T, UndeclareKeyExpr>) {
          w.WriteU8(id::kUndeclareKeyExpr);
          w.WriteZ64(m.id);
        } else if constexpr (std::is_same_v<T, DeclareSubscriber> || std::is_same_v<T, DeclareToken>) {
          const uint8_t mid = std::is_same_v<T, DeclareSubscriber> ? id::kDeclareSubscriber : id::kDeclareToken;
          w.WriteU8(static_cast<uint8_t>(mid | WireExprFlags(m.key)));
          w.WriteZ64(m.id);
          WriteWireExpr(w, m.key);
        } else if constexpr (std::is_same_v<T, DeclareQueryable>) {
          // The info extension is sent only when complete is set or distance is non-zero, and it
          // is then the only extension.
          const bool info = m.complete || m.distance != 0;
          w.WriteU8(static_cast<uint8_t>(id::kDeclareQueryable | WireExprFlags(m.key) | (info ? kFlagZ : 0)));
          w.WriteZ64(m.id);
          WriteWireExpr(w, m.key);
          if (info) {
            // complete goes to bit 0 and distance to bits 8 and up, the inverse of the decode in
            // DecodeDeclaration.
            WriteExtZ64(w, ext::kQueryableInfo, (m.complete ? 1u : 0u) | (static_cast<uint64_t>(m.distance) << 8),
                        false);
          }
        } else if constexpr (std::is_same_v<T, DeclareFinal>) {
          w.WriteU8(id::kDeclareFinal);
        } else {  // Undeclare{Subscriber,Queryable,Token}
          // What remains are the three entity undeclarations; kUndeclareToken is the starting
          // value and the two checks pick the others, with Z set only when a key extension
          // follows.
          uint8_t mid = id::kUndeclareToken;
          if (std::is_same_v<T, UndeclareSubscriber>) mid = id::kUndeclareSubscriber;
          if (std::is_same_v<T, UndeclareQueryable>) mid = id::kUndeclareQueryable;
          w.WriteU8(static_cast<uint8_t>(mid | (m.key ? kFlagZ : 0)));
          w.WriteZ64(m.id);
          EncodeUndeclareKey(w, m.key);
        }
      },
      d);
}

bool DecodeDeclare(Reader& r, uint8_t header, Declare& out) {
  out = Declare{};
  // F1 marks an interest id written before the extensions.
  if ((header & kF1) != 0) {
    uint32_t iid = 0;
    if (!r.ReadZ32(iid)) return false;
    out.interest_id = iid;
  }
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, true);
      })) {
    return false;
  }
  return DecodeDeclaration(r, out.body);
}

// Bits describing whether a key follows and its form; decoding consumes them and encoding
// recomputes them from key, so Interest::options never holds them.
constexpr uint8_t kInterestDerived =
    interest_option::kRestricted | interest_option::kNamed | interest_option::kMapping;

bool DecodeInterest(Reader& r, uint8_t header, Interest& out) {
  out = Interest{};
  // In Interest headers bits 6..5 hold the mode instead of F1/F2, and a final interest has only
  // its id and extensions, with no options byte or key.
  out.mode = static_cast<InterestMode>((header >> 5) & 0x03);
  if (!r.ReadZ32(out.id)) return false;
  if (out.mode != InterestMode::kFinal) {
    uint8_t options = 0;
    if (!r.ReadU8(options)) return false;
    out.options = static_cast<uint8_t>(options & ~kInterestDerived);
    // Restricted means a key follows, with Named and Mapping standing in for the N and M header
    // flags.
    if ((options & interest_option::kRestricted) != 0) {
      WireExpr k;
      if (!ReadWireExpr(r, (options & interest_option::kNamed) != 0, (options & interest_option::kMapping) != 0,
                        k)) {
        return false;
      }
      out.key = k;
    }
  }
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, true);
  });
}

// OAM: header ENC bits 6..5 give the body's encoding; id, extensions, body.
bool DecodeOam(Reader& r, uint8_t header, uint16_t& oam_id) {
  // The body, chosen by the header's ENC bits, is read and discarded; only the id is kept.
  if (!r.ReadZ16(oam_id)) return false;
  if (!SkipAll(r, header)) return false;
  switch ((header >> 5) & 0x03) {
    case 0: return true;
    case 1: {
      uint64_t v = 0;
      return r.ReadZ64(v);
    }
    case 2: {
      Slice s;
      return r.ReadBytes(s);
    }
    default: return r.Fail("OAM with reserved encoding");
  }
}

bool DecodeNetworkWithHeader(Reader& r, uint8_t header, NetworkMessage& out) {
  switch (header & kIdMask) {
    case id::kPush: return DecodePush(r, header, out.emplace<Push>());
    case id::kDeclare: return DecodeDeclare(r, header, out.emplace<Declare>());
    case id::kRequest: return DecodeRequest(r, header, out.emplace<Request>());
    case id::kResponse: return DecodeResponse(r, header, out.emplace<Response>());
    case id::kResponseFinal: return DecodeResponseFinal(r, header, out.emplace<ResponseFinal>());
    case id::kInterest: return DecodeInterest(r, header, out.emplace<Interest>());
    case id::kNetworkOam: return DecodeOam(r, header, out.emplace<NetworkOam>().id);
    default: return r.Fail("unknown network message");
  }
}

// ---------------------------------------------------------------------------
// Transport messages.

template <class Init>
bool DecodeInit(Reader& r, uint8_t header, Init& out) {
  // Layout: version (must equal kProtocolVersion), a flags byte, the id, resolution and batch size
  // when F2 is set, a cookie for acks, then extensions.
  out = Init{};
  uint8_t flags = 0;
  if (!r.ReadU8(out.version)) return false;
  if (out.version != kProtocolVersion) return r.Fail("unsupported protocol version");
  if (!r.ReadU8(flags)) return false;
  if (!ReadWhatAmI(r, flags, out.whatami)) return false;
  // Flags carry whatami in bits 1..0 and id length minus one in bits 7..4: 0x71 is a peer with an
  // 8-byte id.
  if (!ReadZenohIdRaw(r, static_cast<size_t>(flags >> 4) + 1, out.zid)) return false;
  if ((header & kF2) != 0) {
    if (!r.ReadU8(out.resolution) || !r.ReadU16Le(out.batch_size)) return false;
  }
  if constexpr (std::is_same_v<Init, InitAck>) {
    if (!r.ReadBytes(out.cookie)) return false;
  }
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    switch (e.full_id()) {
      // The QoS extension carries no value; its presence alone sets qos.
      case ext::kInitQos: out.qos = true; return true;
      case ext::kInitQosLink: out.qos_link = e.z64; return true;
      case ext::kInitPatch: out.patch = e.z64; return true;
      default: return SkipUnknown(r, e);
    }
  });
}

template <class Init>
void EncodeInit(Writer& w, const Init& m, bool ack) {
  // Resolution and batch size are sent only when either differs from kDefaultResolution or
  // kDefaultBatchSize.
  const bool sized = m.resolution != kDefaultResolution || m.batch_size != kDefaultBatchSize;
  const int n_ext = (m.qos ? 1 : 0) + (m.qos_link ? 1 : 0) + (m.patch ? 1 : 0);
  uint8_t header = id::kInit;
  if (ack) header |= kF1;
  if (sized) header |= kF2;
  if (n_ext > 0) header |= kFlagZ;
  w.WriteU8(header);
  w.WriteU8(m.version);
  CheckZid(w, m.zid);
  // A zero-size id is flagged by CheckZid but written as one byte, so zid_len - 1 stays inside the
  // 4-bit field.
  const uint8_t zid_len = m.zid.size == 0 ? 1 : m.zid.size;
  w.WriteU8(static_cast<uint8_t>(((zid_len - 1) << 4) | (static_cast<uint8_t>(m.whatami) & 0x03)));
  w.WriteRaw(m.zid.bytes.data(), zid_len);
  if (sized) {
    w.WriteU8(m.resolution);
    w.WriteU16Le(m.batch_size);
  }
  if constexpr (std::is_same_v<Init, InitAck>) w.WriteBytes(m.cookie);
  // The order qos, qos_link, patch matches the terms of n_ext, so the last one written clears its
  // Z bit.
  ExtList exts(w, n_ext);
  if (m.qos) WriteExtUnit(w, ext::kInitQos, exts.Next());
  if (m.qos_link) WriteExtZ64(w, ext::kInitQosLink, *m.qos_link, exts.Next());
  if (m.patch) WriteExtZ64(w, ext::kInitPatch, *m.patch, exts.Next());
}

bool ReadLease(Reader& r, uint8_t header, uint64_t& lease_ms) {
  uint64_t v = 0;
  if (!r.ReadZ64(v)) return false;
  if ((header & kF2) != 0) {
    // With F2 the value is in seconds and is scaled to milliseconds; a value whose product would
    // not fit 64 bits is rejected.
    if (v > std::numeric_limits<uint64_t>::max() / 1000) return r.Fail("lease out of range");
    v *= 1000;
  }
  lease_ms = v;
  return true;
}

void WriteLease(Writer& w, uint8_t mid, uint64_t lease_ms) {
  // Whole seconds are sent in seconds with F2 to shorten the VLE, so 10000 ms becomes 10; a zero
  // lease also takes this path and is sent as 0 with F2.
  const bool seconds = lease_ms % 1000 == 0;
  w.WriteU8(static_cast<uint8_t>(mid | (seconds ? kF2 : 0)));
  w.WriteZ64(seconds ? lease_ms / 1000 : lease_ms);
}

bool DecodeFrame(Reader& r, uint8_t header, Frame& out) {
  out.reliable = (header & kF1) != 0;
  out.qos_priority.reset();
  // The Frame is not reset with Frame{} here, so when Decode(TransportMessage) hands in an
  // existing Frame its message storage is reused.
  out.messages.clear();  // keeps its capacity when a Frame is decoded again
  if (!r.ReadZ32(out.sn)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        if (e.full_id() == ext::kTransportQos) {
          uint8_t p = 0;
          if (!ToU8(r, e.z64, p)) return false;
          out.qos_priority = p;
          return true;
        }
        return SkipUnknown(r, e);
      })) {
    return false;
  }
  uint8_t next = 0;
  // A frame has no length or count: messages are read while the next byte is a network message id,
  // so the frame ends at the input's end or at the next transport header, which stays unread.
  while (r.Peek(next) && IsNetworkMessageId(next)) {
    r.ReadU8(next);
    out.messages.emplace_back();
    if (!DecodeNetworkWithHeader(r, next, out.messages.back())) return false;
  }
  // Peek fails both at the end and after an error; ok() tells the two apart.
  return r.ok();
}

bool DecodeFragment(Reader& r, uint8_t header, Fragment& out) {
  out = Fragment{};
  out.reliable = (header & kF1) != 0;
  out.more = (header & kF2) != 0;
  if (!r.ReadZ32(out.sn)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        switch (e.full_id()) {
          case ext::kTransportQos: {
            uint8_t p = 0;
            if (!ToU8(r, e.z64, p)) return false;
            out.qos_priority = p;
            return true;
          }
          case ext::kFragmentFirst: out.first = true; return true;
          case ext::kFragmentDrop: out.drop = true; return true;
          default: return SkipUnknown(r, e);
        }
      })) {
    return false;
  }
  // The payload is everything left in the reader, so a fragment has to be the last message in the
  // bytes it covers.
  out.payload = r.ReadRest();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader / Writer.

bool Reader::Fail(const char* what) {
  // Only the first error is kept; moving p_ to end_ makes every later read fail or return empty,
  // so callers may check once after a run of reads.
  if (error_ == nullptr) error_ = what;
  p_ = end_;  // nothing more can be read after an error
  return false;
}

bool Reader::Peek(uint8_t& out) const {
  if (error_ != nullptr || p_ == end_) return false;
  out = *p_;
  return true;
}

bool Reader::ReadU8(uint8_t& out) {
  if (error_ != nullptr) return false;
  if (p_ == end_) return Fail("message truncated");
  out = *p_++;
  return true;
}

bool Reader::ReadU16Le(uint16_t& out) {
  if (error_ != nullptr) return false;
  if (remaining() < 2) return Fail("message truncated");
  out = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
  p_ += 2;
  return true;
}

// VLE with 7 bits per byte, least significant first, 0x80 meaning more follow; the ninth byte
// gives all 8 bits so 64 bits fit in 9 bytes. For 0xac 0x02: 0x2c, then 2 << 7, giving 300.
bool Reader::ReadZ64(uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    uint8_t b = 0;
    if (!ReadU8(b)) return false;
    if (i == 8) {  // the 9th byte carries all 8 bits
      out = v | (static_cast<uint64_t>(b) << 56);
      return true;
    }
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return Fail("malformed integer");  // not reached
}

// The narrower reads decode a full VLE and then range-check, so an oversized value fails instead
// of wrapping.
bool Reader::ReadZ32(uint32_t& out) {
  uint64_t v = 0;
  if (!ReadZ64(v)) return false;
  if (v > 0xffffffffULL) return Fail("integer out of range (32 bits)");
  out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::ReadZ16(uint16_t& out) {
  uint64_t v = 0;
  if (!ReadZ64(v)) return false;
  if (v > 0xffff) return Fail("integer out of range (16 bits)");
  out = static_cast<uint16_t>(v);
  return true;
}

bool Reader::ReadZ8(uint8_t& out) {
  uint64_t v = 0;
  if (!ReadZ64(v)) return false;
  if (v > 0xff) return Fail("integer out of range (8 bits)");
  out = static_cast<uint8_t>(v);
  return true;
}

// The slice points into the input without copying, so it is valid only while the input buffer is.
bool Reader::ReadRaw(size_t n, Slice& out) {
  if (error_ != nullptr) return false;
  if (remaining() < n) return Fail("message truncated");
  out = Slice(p_, n);
  p_ += n;
  return true;
}

// A Z32 length, then that many bytes.
bool Reader::ReadBytes(Slice& out) {
  uint32_t n = 0;
  return ReadZ32(n) && ReadRaw(n, out);
}

bool Reader::ReadString(std::string_view& out) {
  Slice s;
  if (!ReadBytes(s)) return false;
  if (!IsValidUtf8(s.data, s.size)) return Fail("text is not UTF-8");
  out = std::string_view(reinterpret_cast<const char*>(s.data), s.size);
  return true;
}

Slice Reader::ReadRest() {
  // After an error p_ equals end_, so this returns an empty slice.
  Slice s(p_, remaining());
  p_ = end_;
  return s;
}

void Writer::WriteU16Le(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v & 0xff));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

// At most eight 7-bit groups get a continuation bit, and whatever is left (up to 8 bits) goes raw
// into the ninth byte, matching ReadZ64; 300 becomes 0xac 0x02.
void Writer::WriteZ64(uint64_t v) {
  int n = 0;
  while (v > 0x7f && n < 8) {
    out_.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
    ++n;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::WriteRaw(const uint8_t* data, size_t n) {
  if (n > 0) out_.insert(out_.end(), data, data + n);
}

void Writer::WriteBytes(Slice s) {
  // Lengths above 32 bits are flagged because ReadBytes reads them as Z32, but the bytes are still
  // appended.
  if (s.size > 0xffffffffULL) Fail("byte string too long");
  WriteZ64(s.size);
  WriteRaw(s);
}

void Writer::WriteString(std::string_view s) {
  WriteBytes(Slice(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Number of bytes WriteZ64 emits: 127 takes 1, 128 takes 2, and no value needs more than 9.
size_t Z64Size(uint64_t v) {
  size_t n = 1;
  while (v > 0x7f && n < 9) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Accepts 1 to 4 byte sequences and rejects stray continuation bytes, truncated sequences,
// overlong forms, surrogates and code points above 0x10ffff.
bool IsValidUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Smallest code point for each length, so C0 80 (code point 0 in two bytes) is rejected as
    // overlong.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Public entry points.

bool Decode(Reader& r, NetworkMessage& out) {
  uint8_t header = 0;
  // Decodes one network message; any bytes after it stay in r.
  if (!r.ReadU8(header)) return false;
  return DecodeNetworkWithHeader(r, header, out);
}

bool Decode(Reader& r, TransportMessage& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  switch (header & kIdMask) {
    case id::kInit:
      // F1 tells the acknowledgement from the first message, for Init here and for Open below.
      if ((header & kF1) != 0) return DecodeInit(r, header, out.emplace<InitAck>());
      return DecodeInit(r, header, out.emplace<InitSyn>());
    case id::kOpen:
      if ((header & kF1) != 0) {
        auto& m = out.emplace<OpenAck>();
        // OpenAck is lease, initial sequence number and extensions; OpenSyn adds a cookie before
        // the extensions.
        return ReadLease(r, header, m.lease_ms) && r.ReadZ32(m.initial_sn) && SkipAll(r, header);
      } else {
        auto& m = out.emplace<OpenSyn>();
        return ReadLease(r, header, m.lease_ms) && r.ReadZ32(m.initial_sn) && r.ReadBytes(m.cookie) &&
               SkipAll(r, header);
      }
    case id::kClose: {
      auto& m = out.emplace<Close>();
      m.session = (header & kF1) != 0;
      return r.ReadU8(m.reason) && SkipAll(r, header);
    }
    case id::kKeepAlive: out.emplace<KeepAlive>(); return SkipAll(r, header);
    case id::kFrame: {
      // Decoding into an existing Frame keeps its message vector's storage.
      Frame* f = std::get_if<Frame>(&out);
      return DecodeFrame(r, header, f != nullptr ? *f : out.emplace<Frame>());
    }
    case id::kFragment: return DecodeFragment(r, header, out.emplace<Fragment>());
    case id::kTransportOam: return DecodeOam(r, header, out.emplace<TransportOam>().id);
    case id::kJoin: return r.Fail("JOIN on a unicast link");
    default: return r.Fail("unknown transport message");
  }
}

void Encode(Writer& w, const InitSyn& m) { EncodeInit(w, m, false); }
void Encode(Writer& w, const InitAck& m) { EncodeInit(w, m, true); }

void Encode(Writer& w, const OpenSyn& m) {
  WriteLease(w, id::kOpen, m.lease_ms);
  w.WriteZ64(m.initial_sn);
  w.WriteBytes(m.cookie);
}

void Encode(Writer& w, const OpenAck& m) {
  WriteLease(w, static_cast<uint8_t>(id::kOpen | kF1), m.lease_ms);
  w.WriteZ64(m.initial_sn);
}

void Encode(Writer& w, const Close& m) {
  w.WriteU8(static_cast<uint8_t>(id::kClose | (m.session ? kF1 : 0)));
  w.WriteU8(m.reason);
}

void Encode(Writer& w, const KeepAlive&) { w.WriteU8(id::kKeepAlive); }

void EncodeFrameHeader(Writer& w, bool reliable, uint32_t sn, std::optional<uint8_t> qos_priority) {
  // Writes the frame header alone; the network messages written after it are what DecodeFrame
  // collects until the next non-network byte.
  w.WriteU8(static_cast<uint8_t>(id::kFrame | (reliable ? kF1 : 0) | (qos_priority ? kFlagZ : 0)));
  w.WriteZ64(sn);
  if (qos_priority) WriteExtZ64(w, ext::kTransportQos, *qos_priority, false);
}

void Encode(Writer& w, const Frame& m) {
  EncodeFrameHeader(w, m.reliable, m.sn, m.qos_priority);
  for (const NetworkMessage& n : m.messages) Encode(w, n);
}

size_t FragmentHeaderSize(const Fragment& m) {
  // Must match Encode(Fragment) byte for byte: header, sn, then 1 + VLE for QoS and 1 each for the
  // unit extensions; sn 200 with QoS 5 and first gives 1 + 2 + 2 + 1 = 6.
  return 1 + Z64Size(m.sn) + (m.qos_priority ? 1 + Z64Size(*m.qos_priority) : 0) + (m.first ? 1 : 0) +
         (m.drop ? 1 : 0);
}

void Encode(Writer& w, const Fragment& m) {
  const int n_ext = (m.qos_priority ? 1 : 0) + (m.first ? 1 : 0) + (m.drop ? 1 : 0);
  w.WriteU8(static_cast<uint8_t>(id::kFragment | (m.reliable ? kF1 : 0) | (m.more ? kF2 : 0) |
                                 (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.sn);
  ExtList exts(w, n_ext);
  if (m.qos_priority) WriteExtZ64(w, ext::kTransportQos, *m.qos_priority, exts.Next());
  if (m.first) WriteExtUnit(w, ext::kFragmentFirst, exts.Next());
  if (m.drop) WriteExtUnit(w, ext::kFragmentDrop, exts.Next());
  // The payload is written raw; its extent is the end of whatever contains the fragment.
  w.WriteRaw(m.payload);
}

void Encode(Writer& w, const TransportOam& m) {
  // Only ENC 00 is written, so no OAM body follows the id.
  w.WriteU8(id::kTransportOam);
  w.WriteZ64(m.id);
}

void Encode(Writer& w, const TransportMessage& msg) {
  std::visit([&w](const auto& m) { Encode(w, m); }, msg);
}

void Encode(Writer& w, const Push& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp);
  w.WriteU8(static_cast<uint8_t>(id::kPush | WireExprFlags(m.key) | (n_ext > 0 ? kFlagZ : 0)));
  WriteWireExpr(w, m.key);
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
  EncodePushBody(w, m.body);
}

void Encode(Writer& w, const Declare& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp);
  w.WriteU8(static_cast<uint8_t>(id::kDeclare | (m.interest_id ? kF1 : 0) | (n_ext > 0 ? kFlagZ : 0)));
  if (m.interest_id) w.WriteZ64(*m.interest_id);
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
  EncodeDeclaration(w, m.body);
}

void Encode(Writer& w, const Request& m) {
  // BestMatching is the target left implicit; the extension order (common, target, budget,
  // timeout) matches n_ext so only the last one clears Z.
  const bool target = m.target != QueryTarget::kBestMatching;
  const int n_ext = CommonExtCount(m.qos, m.timestamp) + (target ? 1 : 0) + (m.budget ? 1 : 0) +
                    (m.timeout_ms ? 1 : 0);
  w.WriteU8(static_cast<uint8_t>(id::kRequest | WireExprFlags(m.key) | (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.id);
  WriteWireExpr(w, m.key);
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
  if (target) WriteExtZ64(w, ext::kTarget, static_cast<uint64_t>(m.target), exts.Next());
  if (m.budget) WriteExtZ64(w, ext::kBudget, *m.budget, exts.Next());
  if (m.timeout_ms) WriteExtZ64(w, ext::kTimeout, *m.timeout_ms, exts.Next());
  EncodeQuery(w, m.query);
}

void Encode(Writer& w, const Response& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp) + (m.responder ? 1 : 0);
  w.WriteU8(static_cast<uint8_t>(id::kResponse | WireExprFlags(m.key) | (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.request_id);
  WriteWireExpr(w, m.key);
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
  if (m.responder) {
    const ZenohId& zid = m.responder->zid;
    CheckZid(w, zid);
    const uint8_t zid_len = zid.size == 0 ? 1 : zid.size;
    // The length covers the flags byte, the id and the entity id's VLE; the flags byte holds the
    // id length minus one in its top nibble.
    WriteExtZBufHeader(w, ext::kResponderId, 1 + zid_len + Z64Size(m.responder->entity_id), exts.Next());
    w.WriteU8(static_cast<uint8_t>((zid_len - 1) << 4));
    w.WriteRaw(zid.bytes.data(), zid_len);
    w.WriteZ64(m.responder->entity_id);
  }
  EncodeResponseBody(w, m.body);
}

void Encode(Writer& w, const ResponseFinal& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp);
  w.WriteU8(static_cast<uint8_t>(id::kResponseFinal | (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.request_id);
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
}

void Encode(Writer& w, const Interest& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp);
  // The mode goes into bits 6..5, where DecodeInterest reads it.
  w.WriteU8(static_cast<uint8_t>(id::kInterest | (static_cast<uint8_t>(m.mode) << 5) | (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.id);
  if (m.mode != InterestMode::kFinal) {
    // Any derived bits in options are dropped and replaced by those implied by key.
    uint8_t options = static_cast<uint8_t>(m.options & ~kInterestDerived);
    if (m.key) {
      options |= interest_option::kRestricted;
      if (!m.key->suffix.empty()) options |= interest_option::kNamed;
      if (m.key->sender_mapping) options |= interest_option::kMapping;
    }
    w.WriteU8(options);
    if (m.key) WriteWireExpr(w, *m.key);
  }
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
}

void Encode(Writer& w, const NetworkOam& m) {
  w.WriteU8(id::kNetworkOam);
  w.WriteZ64(m.id);
}

void Encode(Writer& w, const NetworkMessage& msg) {
  std::visit([&w](const auto& m) { Encode(w, m); }, msg);
}

// ---------------------------------------------------------------------------
// Stream framing.

size_t BeginBatch(Writer& w) {
  // Reserves the two-byte little-endian prefix and returns its offset; EndBatch needs that offset
  // once the body is written.
  const size_t mark = w.size();
  w.WriteU16Le(0);
  return mark;
}

bool EndBatch(Writer& w, size_t mark, size_t max_batch_size) {
  std::vector<uint8_t>& buf = w.buffer();
  if (mark + kBatchPrefixSize > buf.size()) {
    w.Fail("batch mark out of range");
    return false;
  }
  const size_t len = buf.size() - mark - kBatchPrefixSize;
  // Here the body alone is compared with max_batch_size and kMaxBatchSize; the prefix is not
  // counted against either.
  if (len == 0 || len > max_batch_size || len > kMaxBatchSize) {
    w.Fail(len == 0 ? "empty batch" : "batch too long");
    return false;
  }
  // A 300-byte body is patched as 0x2c, 0x01.
  buf[mark] = static_cast<uint8_t>(len & 0xff);
  buf[mark + 1] = static_cast<uint8_t>(len >> 8);
  return true;
}

void BatchReader::Append(const uint8_t* data, size_t n) {
  // Compacting moves the buffered bytes, so slices from earlier Next calls must not be used after
  // Append.
  if (start_ > 0) {  // drop what was already handed out
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  if (n > 0) buf_.insert(buf_.end(), data, data + n);
}

bool BatchReader::Next(Slice& batch) {
  const size_t avail = buf_.size() - start_;
  if (avail < kBatchPrefixSize) return false;
  const size_t len = static_cast<size_t>(buf_[start_]) | (static_cast<size_t>(buf_[start_ + 1]) << 8);
  // Returns false without consuming anything until the prefix and the whole body have arrived.
  if (avail < kBatchPrefixSize + len) return false;
  batch = Slice(buf_.data() + start_ + kBatchPrefixSize, len);
  start_ += kBatchPrefixSize + len;
  return true;
}

void BatchReader::Clear() {
  // Drops all buffered bytes, including any partly received batch.
  buf_.clear();
  start_ = 0;
}

}  // namespace zenoh::wire
