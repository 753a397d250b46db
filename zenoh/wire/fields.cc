// Extensions and the fields several messages share (ids, wire expressions,
// encodings, timestamps).
#include "zenoh/wire/codec_internal.h"

#include <cstring>

namespace zenoh::wire {

namespace internal {

// Reads and writes extensions and the fields several messages share. An extension header's bits
// 6..5 choose its body (none, a z64 or a length-prefixed zbuf), so ReadExtension can consume any
// extension without knowing its meaning, and SkipUnknown then rejects only mandatory ones. The id
// constants already carry their encoding bits, so the writers add only the Z bit; callers pass
// `more`, normally from ExtList, so that Z is clear on the last extension. Timestamps inside
// extensions are parsed with a sub-reader over the zbuf, and their length is computed first with
// TimestampSize.
bool ReadExtension(Reader& r, Extension& e) {
  if (!r.ReadU8(e.header)) return false;
  // Example: header 0x42 gives (0x42 >> 5) & 3 = 2, a zbuf; header 0x21 gives 1, a z64.
  switch ((e.header >> 5) & 0x03) {
    case 0: return true;
    case 1: return r.ReadZ64(e.z64);
    case 2: return r.ReadBytes(e.zbuf);
    default: return r.Fail("extension with reserved encoding");
  }
}

bool SkipUnknown(Reader& r, const Extension& e) {
  // A non-mandatory extension has already been fully consumed by ReadExtension, so accepting it
  // needs no further reading.
  if ((e.header & kExtMandatory) != 0) return r.Fail("unknown mandatory extension");
  return true;
}

bool ToU8(Reader& r, uint64_t v, uint8_t& out) {
  if (v > 0xff) return r.Fail("extension value out of range");
  out = static_cast<uint8_t>(v);
  return true;
}

void WriteExtUnit(Writer& w, uint8_t id, bool more) { w.WriteU8(static_cast<uint8_t>(id | (more ? kExtMore : 0))); }

void WriteExtZ64(Writer& w, uint8_t id, uint64_t v, bool more) {
  w.WriteU8(static_cast<uint8_t>(id | (more ? kExtMore : 0)));
  w.WriteZ64(v);
}

void WriteExtZBufHeader(Writer& w, uint8_t id, size_t len, bool more) {
  w.WriteU8(static_cast<uint8_t>(id | (more ? kExtMore : 0)));
  w.WriteZ64(len);
}

bool ReadZenohIdRaw(Reader& r, size_t len, ZenohId& out) {
  Slice s;
  // Length is checked before any bytes are taken, so a bad length consumes nothing more.
  if (len < 1 || len > 16) return r.Fail("zenoh id length out of range");
  if (!r.ReadRaw(len, s)) return false;
  out = ZenohId{};
  out.size = static_cast<uint8_t>(len);
  std::memcpy(out.bytes.data(), s.data, len);
  // An all-zero value is rejected even though its length was in range.
  if (!out.valid()) return r.Fail("zero zenoh id");
  return true;
}

bool ReadWhatAmI(Reader& r, uint8_t bits, WhatAmI& out) {
  // Only the low two bits count; the value 3 has no WhatAmI.
  switch (bits & 0x03) {
    case 0: out = WhatAmI::kRouter; return true;
    case 1: out = WhatAmI::kPeer; return true;
    case 2: out = WhatAmI::kClient; return true;
    default: return r.Fail("invalid whatami");
  }
}

// Records the failure on the writer and returns false; the caller decides whether to keep writing.
bool CheckZid(Writer& w, const ZenohId& id) {
  if (!id.valid()) {
    w.Fail("invalid zenoh id");
    return false;
  }
  return true;
}

bool ReadKeySuffix(Reader& r, std::string_view& out) {
  uint16_t n = 0;
  // The suffix length is a z16, so at most 65535 bytes, unlike ReadBytes' 32-bit limit.
  if (!r.ReadZ16(n)) return false;
  Slice s;
  if (!r.ReadRaw(n, s)) return false;
  if (!IsValidUtf8(s.data, s.size)) return r.Fail("key suffix is not UTF-8");
  out = std::string_view(reinterpret_cast<const char*>(s.data), s.size);
  return true;
}

void WriteKeySuffix(Writer& w, std::string_view s) {
  // The 0xffff limit matches the z16 length that ReadKeySuffix accepts.
  if (s.size() > 0xffff) w.Fail("key suffix too long");
  w.WriteString(s);
}

bool ReadWireExpr(Reader& r, bool named, bool sender_mapping, WireExpr& out) {
  out = WireExpr{};
  out.sender_mapping = sender_mapping;
  // The scope is always present; the suffix follows only when the header's N flag is set.
  if (!r.ReadZ16(out.scope)) return false;
  if (named) return ReadKeySuffix(r, out.suffix);
  return true;
}

void WriteWireExpr(Writer& w, const WireExpr& k) {
  w.WriteZ64(k.scope);
  // The suffix is written exactly when WireExprFlags sets N, so the reader, which goes by that
  // flag, stays in step.
  if (!k.suffix.empty()) WriteKeySuffix(w, k.suffix);
}

uint8_t WireExprFlags(const WireExpr& k) {
  // Example: a non-empty suffix with sender_mapping gives 0x20 | 0x40 = 0x60.
  return static_cast<uint8_t>((k.suffix.empty() ? 0 : kF1) | (k.sender_mapping ? kF2 : 0));
}

bool ReadEncoding(Reader& r, EncodingField& out) {
  uint32_t v = 0;
  if (!r.ReadZ32(v)) return false;
  // The z32 packs id << 1 with the schema bit: 5 means id 2 with a schema; ids above 16 bits are
  // rejected.
  if ((v >> 1) > 0xffff) return r.Fail("encoding id out of range");
  out = EncodingField{};
  out.id = static_cast<uint16_t>(v >> 1);
  out.has_schema = (v & 1) != 0;
  if (out.has_schema) {
    uint8_t n = 0;
    Slice s;
    // The schema length is a z8, so at most 255 bytes; the schema bytes are not UTF-8 checked.
    if (!r.ReadZ8(n) || !r.ReadRaw(n, s)) return false;
    out.schema = std::string_view(reinterpret_cast<const char*>(s.data), s.size);
  }
  return true;
}

size_t EncodingSize(const EncodingField& e) {
  // Mirrors WriteEncoding byte for byte so a zbuf can be length-prefixed first: id 2 without
  // schema gives v = 4, one byte.
  const uint64_t v = (static_cast<uint64_t>(e.id) << 1) | (e.has_schema ? 1 : 0);
  size_t n = Z64Size(v);
  if (e.has_schema) n += Z64Size(e.schema.size()) + e.schema.size();
  return n;
}

void WriteEncoding(Writer& w, const EncodingField& e) {
  w.WriteZ64((static_cast<uint64_t>(e.id) << 1) | (e.has_schema ? 1 : 0));
  if (e.has_schema) {
    // The 255-byte limit matches the z8 length ReadEncoding accepts.
    if (e.schema.size() > 0xff) w.Fail("encoding schema too long");
    w.WriteString(e.schema);
  }
}

bool ReadTimestamp(Reader& r, Timestamp& out) {
  out = Timestamp{};
  uint8_t n = 0;
  if (!r.ReadZ64(out.time) || !r.ReadZ8(n)) return false;
  return ReadZenohIdRaw(r, n, out.id);
}

// The single byte counted for the id length holds because a valid size is at most 16, below 128.
size_t TimestampSize(const Timestamp& t) { return Z64Size(t.time) + 1 + t.id.size; }

void WriteTimestamp(Writer& w, const Timestamp& t) {
  CheckZid(w, t.id);
  w.WriteZ64(t.time);
  w.WriteZ64(t.id.size);
  w.WriteRaw(t.id.bytes.data(), t.id.size);
}

bool ReadTimestampExt(Reader& r, const Extension& e, std::optional<Timestamp>& out) {
  Reader sub(e.zbuf);
  Timestamp t;
  // Errors inside the sub-reader do not reach r, so the failure is raised on r with its own
  // message.
  if (!ReadTimestamp(sub, t)) return r.Fail("malformed timestamp extension");
  out = t;
  return true;
}

void WriteTimestampExt(Writer& w, const Timestamp& t, bool more) {
  WriteExtZBufHeader(w, ext::kTimestamp, TimestampSize(t), more);
  WriteTimestamp(w, t);
}

bool ReadNetworkCommonExt(Reader& r, const Extension& e, uint8_t& qos, std::optional<Timestamp>& ts,
                          bool node_id_allowed) {
  switch (e.full_id()) {
    // QoS comes as a z64 and must fit in a byte.
    case ext::kQos: return ToU8(r, e.z64, qos);
    case ext::kTimestamp: return ReadTimestampExt(r, e, ts);
    case ext::kNodeId:
      // When allowed, a node id is accepted and ignored; otherwise it is treated like any unknown
      // extension.
      if (node_id_allowed) return true;  // routing hint between routers; not used
      return SkipUnknown(r, e);
    default: return SkipUnknown(r, e);
  }
}

int CommonExtCount(uint8_t qos, const std::optional<Timestamp>& ts) {
  // Must match what WriteCommonExt writes so the Z bits come out right: non-default QoS plus a
  // timestamp gives 2, the first written with more set and the second without.
  return (qos != qos::kDefault ? 1 : 0) + (ts ? 1 : 0);
}

void WriteCommonExt(ExtList& exts, uint8_t qos, const std::optional<Timestamp>& ts) {
  if (qos != qos::kDefault) WriteExtZ64(exts.w(), ext::kQos, qos, exts.Next());
  if (ts) WriteTimestampExt(exts.w(), *ts, exts.Next());
}

bool SkipAll(Reader& r, uint8_t header) {
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); });
}

bool DecodeOam(Reader& r, uint8_t header, uint16_t& oam_id) {
  if (!r.ReadZ16(oam_id)) return false;
  if (!SkipAll(r, header)) return false;
  // The body comes after the extensions and is read only to consume it; its value is discarded.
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

}  // namespace internal

}  // namespace zenoh::wire
