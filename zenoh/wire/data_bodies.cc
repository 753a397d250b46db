// Data bodies: PUT, DEL, QUERY, REPLY and ERR.
#include "zenoh/wire/codec_internal.h"

namespace zenoh::wire {

namespace internal {

// Decodes and encodes the data bodies carried inside PUSH, REQUEST and RESPONSE messages. Each
// decoder reads the body's own header byte, then the optional fields that the F1 and F2 flags
// announce, then its extensions, then the payload; the encoders write the same fields in the same
// order. An encoder sets a flag exactly when its field differs from the default, so default values
// give the shortest form. The only extension any encoder here writes is a query's body; decoders
// reject unknown extensions only when they are mandatory.
bool DecodePut(Reader& r, uint8_t header, Put& out) {
  // Resetting first keeps fields that the header leaves out at their defaults even when out is
  // reused.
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
  // The payload is a length-prefixed byte string and may be empty.
  return r.ReadBytes(out.payload);
}

void EncodePut(Writer& w, const Put& m) {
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
  // A DEL has no payload: only an optional timestamp and extensions.
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); });
}

void EncodeDel(Writer& w, const Del& m) {
  w.WriteU8(static_cast<uint8_t>(id::kDel | (m.timestamp ? kF1 : 0)));
  if (m.timestamp) WriteTimestamp(w, *m.timestamp);
}

bool DecodePushBody(Reader& r, PushBody& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  switch (header & kIdMask) {
    // emplace replaces whatever alternative out held before, and the decoder fills the fresh one.
    case id::kPut: return DecodePut(r, header, out.emplace<Put>());
    case id::kDel: return DecodeDel(r, header, out.emplace<Del>());
    default: return r.Fail("unexpected data body");
  }
}

void EncodePushBody(Writer& w, const PushBody& b) {
  if (const Put* put = std::get_if<Put>(&b)) {
    EncodePut(w, *put);
  } else {
    // PushBody has only two alternatives, so anything that is not a Put is a Del.
    EncodeDel(w, std::get<Del>(b));
  }
}

bool DecodeQuery(Reader& r, Query& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  // A REQUEST must carry a QUERY body; any other id fails before out is touched.
  if ((header & kIdMask) != id::kQuery) return r.Fail("request without a query body");
  out = Query{};
  if ((header & kF1) != 0) {
    uint64_t c = 0;
    uint8_t c8 = 0;
    // Consolidation arrives as a z64 but must fit in a byte; the raw value is kept without mapping
    // it to Consolidation.
    if (!r.ReadZ64(c) || !ToU8(r, c, c8)) return false;
    out.consolidation = c8;
  }
  if ((header & kF2) != 0 && !r.ReadString(out.parameters)) return false;
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    switch (e.full_id()) {
      case ext::kQueryBody: {
        // The body is parsed with a sub-reader over the extension's bytes: an encoding, then
        // everything left as payload; sub-reader errors are re-raised on r.
        Reader sub(e.zbuf);
        QueryBody body;
        if (!ReadEncoding(sub, body.encoding)) return r.Fail("malformed query body");
        body.payload = sub.ReadRest();
        out.body = body;
        return true;
      }
      // A shared-memory body fails the message even when its mandatory bit is clear.
      case ext::kQueryShm: return r.Fail("shared-memory query body");
      default: return SkipUnknown(r, e);
    }
  });
}

void EncodeQuery(Writer& w, const Query& m) {
  uint8_t header = id::kQuery;
  if (m.consolidation) header |= kF1;
  if (!m.parameters.empty()) header |= kF2;
  // Z is set only for a body because that is the only extension this encoder writes.
  if (m.body) header |= kFlagZ;
  w.WriteU8(header);
  if (m.consolidation) w.WriteZ64(*m.consolidation);
  if (!m.parameters.empty()) w.WriteString(m.parameters);
  if (m.body) {
    // The length prefix comes before its contents: a default encoding takes 1 byte, so a 10-byte
    // payload gives 11. The payload is written raw because that length already bounds it.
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
      if ((header & kF1) != 0) {
        uint64_t c = 0;
        uint8_t c8 = 0;
        if (!r.ReadZ64(c) || !ToU8(r, c, c8)) return false;
        reply.consolidation = c8;
      }
      // A REPLY's extensions come before its nested PUT or DEL, which then reads its own header
      // byte.
      if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) { return SkipUnknown(r, e); })) {
        return false;
      }
      return DecodePushBody(r, reply.body);
    }
    case id::kErr: {
      Err& err = out.emplace<Err>();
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
    // Neither REPLY nor ERR is given extensions here, so Z stays clear on both.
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

}  // namespace internal

}  // namespace zenoh::wire
