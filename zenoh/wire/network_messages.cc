// Network messages: PUSH, DECLARE, REQUEST, RESPONSE, RESPONSE_FINAL,
// INTEREST and OAM.
#include "zenoh/wire/codec_internal.h"

#include <type_traits>

namespace zenoh::wire {

using namespace internal;  // NOLINT: the codec's own helpers

namespace {

bool DecodePush(Reader& r, uint8_t header, Push& out) {
  // Resetting first means that a field whose extension is absent keeps its default, rather than a
  // value left over from an earlier decode into the same object.
  out = Push{};
  // The header's F1 and F2 bits tell ReadWireExpr whether a suffix follows and whether the key
  // uses the sender's mapping. This is the same pairing that Interest spells out with kNamed and
  // kMapping.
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
  // Unlike Push, a Request carries its id before the key, so the reads must happen in this order.
  if (!r.ReadZ32(out.id)) return false;
  if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, out.key)) return false;
  if (!ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
        switch (e.full_id()) {
          case ext::kTarget:
            // Only values 0 to 2 are accepted, so the cast below only ever sees those. The encoder
            // omits this extension for kBestMatching, so a missing extension leaves the default
            // set by Request{}.
            if (e.z64 > 2) return r.Fail("invalid query target");
            out.target = static_cast<QueryTarget>(e.z64);
            return true;
          case ext::kBudget: out.budget = e.z64; return true;
          case ext::kTimeout: out.timeout_ms = e.z64; return true;
          // Any id other than target, budget and timeout goes to the shared handler for QoS and
          // timestamp.
          default: return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, true);
        }
      })) {
    return false;
  }
  return DecodeQuery(r, out.query);
}

bool DecodeResponderId(Reader& r, const Extension& e, std::optional<ResponderId>& out) {
  // The extension body gets its own Reader, so parsing it cannot run past the extension into the
  // outer stream. Errors are still reported on the outer reader.
  Reader sub(e.zbuf);
  ResponderId id;
  uint8_t flags = 0;
  // The high nibble of the flags byte is the zid length minus one, so flags 0x30 means a 4-byte
  // zid. This matches what Encode(Response) writes.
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
        if (e.full_id() == ext::kResponderId) return DecodeResponderId(r, e, out.responder);
        return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, false);
      })) {
    return false;
  }
  return DecodeResponseBody(r, out.body);
}

bool DecodeResponseFinal(Reader& r, uint8_t header, ResponseFinal& out) {
  out = ResponseFinal{};
  // RESPONSE_FINAL has no key and no body: just the request id and the common extensions.
  if (!r.ReadZ32(out.request_id)) return false;
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    return ReadNetworkCommonExt(r, e, out.qos, out.timestamp, false);
  });
}

// Key of an Undeclare*: flags byte (0x01 suffix, 0x02 sender mapping), scope,
// then the suffix as the rest of the extension.
bool DecodeUndeclareKey(Reader& r, const Extension& e, std::optional<WireExpr>& out) {
  // The extension's zbuf holds the flags byte, the scope and an optional suffix, in that order.
  Reader sub(e.zbuf);
  uint8_t flags = 0;
  WireExpr k;
  if (!sub.ReadU8(flags) || !sub.ReadZ16(k.scope)) return r.Fail("malformed undeclared key");
  k.sender_mapping = (flags & 0x02) != 0;
  if ((flags & 0x01) != 0) {
    const Slice rest = sub.ReadRest();
    // The suffix takes every remaining byte of the extension. It must be valid UTF-8 and at most
    // 0xffff bytes long.
    if (rest.size > 0xffff || !IsValidUtf8(rest.data, rest.size)) return r.Fail("malformed undeclared key");
    k.suffix = std::string_view(reinterpret_cast<const char*>(rest.data), rest.size);
  }
  out = k;
  return true;
}

// An absent key writes nothing. The caller sets kFlagZ only when a key exists, so the header and
// the extension stay consistent.
void EncodeUndeclareKey(Writer& w, const std::optional<WireExpr>& k) {
  if (!k) return;
  const uint8_t flags = static_cast<uint8_t>((k->suffix.empty() ? 0 : 0x01) | (k->sender_mapping ? 0x02 : 0));
  // The zbuf length is the flags byte, plus the varint size of the scope, plus the suffix bytes.
  // For example, a scope needing one varint byte with suffix "a/b" gives 1+1+3=5.
  WriteExtZBufHeader(w, ext::kUndeclareWireExpr, 1 + Z64Size(k->scope) + k->suffix.size(), false);
  w.WriteU8(flags);
  w.WriteZ64(k->scope);
  if (k->suffix.size() > 0xffff) w.Fail("key suffix too long");
  w.WriteRaw(reinterpret_cast<const uint8_t*>(k->suffix.data()), k->suffix.size());
}


// Used for UndeclareSubscriber, UndeclareQueryable and UndeclareToken. Only the wire-expression
// extension is kept; every other extension is skipped.
template <class Undecl>
bool DecodeUndeclareEntity(Reader& r, uint8_t header, Undecl& out) {
  if (!r.ReadZ32(out.id)) return false;
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    if (e.full_id() == ext::kUndeclareWireExpr) return DecodeUndeclareKey(r, e, out.key);
    return SkipUnknown(r, e);
  });
}

// Used for DeclareSubscriber and DeclareToken: id, then key. All extensions are discarded by
// SkipAll.
template <class Decl>
bool DecodeDeclareEntity(Reader& r, uint8_t header, Decl& out) {
  if (!r.ReadZ32(out.id)) return false;
  if (!ReadWireExpr(r, (header & kF1) != 0, (header & kF2) != 0, out.key)) return false;
  return SkipAll(r, header);
}

bool DecodeDeclaration(Reader& r, Declaration& out) {
  uint8_t header = 0;
  // A declaration has its own header byte, separate from the enclosing DECLARE's header. Each case
  // below first emplaces its alternative and then reads into it.
  if (!r.ReadU8(header)) return false;
  switch (header & kIdMask) {
    case id::kDeclareKeyExpr: {
      auto& d = out.emplace<DeclareKeyExpr>();
      if (!r.ReadZ16(d.id)) return false;
      // Sender mapping is always passed as false here. The encoder likewise sets only F1 for
      // DeclareKeyExpr.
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
          // Bit 0 carries the complete flag and bits 8 to 23 the distance. For example, z64 0x0301
          // gives complete=true and distance=3.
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
          // The ids of DeclareKeyExpr and UndeclareKeyExpr are read back with ReadZ16, although
          // they are written as Z64 varints.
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
          // The extension is written only when it carries non-default data, so complete=false with
          // distance=0 round-trips as an absent extension. With complete=true and distance=3, the
          // encoder writes 1 | 3<<8 = 0x301.
          const bool info = m.complete || m.distance != 0;
          w.WriteU8(static_cast<uint8_t>(id::kDeclareQueryable | WireExprFlags(m.key) | (info ? kFlagZ : 0)));
          w.WriteZ64(m.id);
          WriteWireExpr(w, m.key);
          if (info) {
            WriteExtZ64(w, ext::kQueryableInfo, (m.complete ? 1u : 0u) | (static_cast<uint64_t>(m.distance) << 8),
                        false);
          }
        } else if constexpr (std::is_same_v<T, DeclareFinal>) {
          w.WriteU8(id::kDeclareFinal);
        } else {  // Undeclare{Subscriber,Queryable,Token}
          // Starting from the token id and overriding it lets this one branch serve all three
          // Undeclare types.
          uint8_t mid = id::kUndeclareToken;
          if (std::is_same_v<T, UndeclareSubscriber>) mid = id::kUndeclareSubscriber;
          if (std::is_same_v<T, UndeclareQueryable>) mid = id::kUndeclareQueryable;
          // kFlagZ is set exactly when EncodeUndeclareKey will emit its extension.
          w.WriteU8(static_cast<uint8_t>(mid | (m.key ? kFlagZ : 0)));
          w.WriteZ64(m.id);
          EncodeUndeclareKey(w, m.key);
        }
      },
      d);
}

bool DecodeDeclare(Reader& r, uint8_t header, Declare& out) {
  out = Declare{};
  // F1 means an interest id comes before the extensions. Without it, interest_id stays empty.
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

// These option bits are recomputed from the key when encoding. So they are stripped from the
// decoded options, and cleared from m.options before being set again. As a result, options holds
// only the other bits.
constexpr uint8_t kInterestDerived =
    interest_option::kRestricted | interest_option::kNamed | interest_option::kMapping;

bool DecodeInterest(Reader& r, uint8_t header, Interest& out) {
  out = Interest{};
  // Bits 5 and 6 of the header carry the mode; the encoder shifts the mode into the same place.
  out.mode = static_cast<InterestMode>((header >> 5) & 0x03);
  if (!r.ReadZ32(out.id)) return false;
  // A final interest carries neither an options byte nor a key.
  if (out.mode != InterestMode::kFinal) {
    uint8_t options = 0;
    if (!r.ReadU8(options)) return false;
    out.options = static_cast<uint8_t>(options & ~kInterestDerived);
    // kRestricted says a key follows. kNamed and kMapping then play the roles that F1 and F2 play
    // for other messages.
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

}  // namespace

namespace internal {

// The header byte has already been consumed here. Decode reads it itself, and DecodeFrame peeks at
// it before reading it.
bool DecodeNetworkWithHeader(Reader& r, uint8_t header, NetworkMessage& out) {
  switch (header & kIdMask) {
    case id::kPush: return DecodePush(r, header, out.emplace<Push>());
    case id::kDeclare: return DecodeDeclare(r, header, out.emplace<Declare>());
    case id::kRequest: return DecodeRequest(r, header, out.emplace<Request>());
    case id::kResponse: return DecodeResponse(r, header, out.emplace<Response>());
    case id::kResponseFinal: return DecodeResponseFinal(r, header, out.emplace<ResponseFinal>());
    case id::kInterest: return DecodeInterest(r, header, out.emplace<Interest>());
    // Only the OAM id is stored in NetworkOam; DecodeOam handles what follows it.
    case id::kNetworkOam: return DecodeOam(r, header, out.emplace<NetworkOam>().id);
    default: return r.Fail("unknown network message");
  }
}

}  // namespace internal

bool Decode(Reader& r, NetworkMessage& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  return DecodeNetworkWithHeader(r, header, out);
}

void Encode(Writer& w, const Push& m) {
  // Extensions are counted first so the header's kFlagZ is known before it is written. The count
  // must equal the number of extensions written afterwards, since ExtList is built from it and
  // each writer takes its flag from exts.Next().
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
  // A kBestMatching target is not written, because the decoder's default already supplies it.
  const bool target = m.target != QueryTarget::kBestMatching;
  // Target, budget and timeout each add one extension only when present, on top of the common
  // ones.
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
    // A zid of size 0 is written as one byte, because the length nibble can only express 1 to 16
    // bytes. For example, size 16 gives nibble 15 and a flags byte of 0xF0.
    const uint8_t zid_len = zid.size == 0 ? 1 : zid.size;
    // The zbuf length is the flags byte, plus the zid bytes, plus the varint size of entity_id.
    WriteExtZBufHeader(w, ext::kResponderId, 1 + zid_len + Z64Size(m.responder->entity_id), exts.Next());
    w.WriteU8(static_cast<uint8_t>((zid_len - 1) << 4));
    w.WriteRaw(zid.bytes.data(), zid_len);
    w.WriteZ64(m.responder->entity_id);
  }
  EncodeResponseBody(w, m.body);
}

void Encode(Writer& w, const ResponseFinal& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp);
  // The header has no key flags, since RESPONSE_FINAL carries no key.
  w.WriteU8(static_cast<uint8_t>(id::kResponseFinal | (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.request_id);
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
}

void Encode(Writer& w, const Interest& m) {
  const int n_ext = CommonExtCount(m.qos, m.timestamp);
  w.WriteU8(static_cast<uint8_t>(id::kInterest | (static_cast<uint8_t>(m.mode) << 5) | (n_ext > 0 ? kFlagZ : 0)));
  w.WriteZ64(m.id);
  if (m.mode != InterestMode::kFinal) {
    // The derived bits are cleared from the caller's options and then set again from m.key. This
    // way the header always agrees with whether a key is written.
    uint8_t options = static_cast<uint8_t>(m.options & ~kInterestDerived);
    if (m.key) {
      options |= interest_option::kRestricted;
      if (!m.key->suffix.empty()) options |= interest_option::kNamed;
      if (m.key->sender_mapping) options |= interest_option::kMapping;
    }
    w.WriteU8(options);
    // The key follows the options byte only when kRestricted was set just above.
    if (m.key) WriteWireExpr(w, *m.key);
  }
  ExtList exts(w, n_ext);
  WriteCommonExt(exts, m.qos, m.timestamp);
}

void Encode(Writer& w, const NetworkOam& m) {
  // Network OAM writes only its id byte and id. No extensions or body are written.
  w.WriteU8(id::kNetworkOam);
  w.WriteZ64(m.id);
}

void Encode(Writer& w, const NetworkMessage& msg) {
  // std::visit picks the Encode overload matching the held alternative.
  std::visit([&w](const auto& m) { Encode(w, m); }, msg);
}

}  // namespace zenoh::wire
