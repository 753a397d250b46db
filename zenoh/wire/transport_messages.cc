// Transport messages: INIT, OPEN, CLOSE, KEEP_ALIVE, FRAME, FRAGMENT and OAM.
#include "zenoh/wire/codec_internal.h"

#include <limits>
#include <type_traits>

namespace zenoh::wire {

using namespace internal;  // NOLINT: the codec's own helpers

namespace {

template <class Init>
bool DecodeInit(Reader& r, uint8_t header, Init& out) {
  // Shared by InitSyn and InitAck. Only InitAck adds a cookie after the sizing fields.
  out = Init{};
  uint8_t flags = 0;
  if (!r.ReadU8(out.version)) return false;
  // Any other protocol version is rejected before the rest of the message is read.
  if (out.version != kProtocolVersion) return r.Fail("unsupported protocol version");
  if (!r.ReadU8(flags)) return false;
  // In the flags byte, the low two bits carry whatami and the high nibble the zid length minus
  // one. For example, 0xF2 means a 16-byte zid with whatami 2.
  if (!ReadWhatAmI(r, flags, out.whatami)) return false;
  if (!ReadZenohIdRaw(r, static_cast<size_t>(flags >> 4) + 1, out.zid)) return false;
  // Without F2, resolution and batch_size keep the values set by Init{}. The encoder omits them
  // only when they equal kDefaultResolution and kDefaultBatchSize.
  if ((header & kF2) != 0) {
    if (!r.ReadU8(out.resolution) || !r.ReadU16Le(out.batch_size)) return false;
  }
  if constexpr (std::is_same_v<Init, InitAck>) {
    if (!r.ReadBytes(out.cookie)) return false;
  }
  return ReadExtensions(r, (header & kFlagZ) != 0, [&](const Extension& e) {
    switch (e.full_id()) {
      // The QoS extension has no value, so its presence alone sets qos.
      case ext::kInitQos: out.qos = true; return true;
      case ext::kInitQosLink: out.qos_link = e.z64; return true;
      case ext::kInitPatch: out.patch = e.z64; return true;
      default: return SkipUnknown(r, e);
    }
  });
}

template <class Init>
void EncodeInit(Writer& w, const Init& m, bool ack) {
  const bool sized = m.resolution != kDefaultResolution || m.batch_size != kDefaultBatchSize;
  const int n_ext = (m.qos ? 1 : 0) + (m.qos_link ? 1 : 0) + (m.patch ? 1 : 0);
  uint8_t header = id::kInit;
  if (ack) header |= kF1;
  if (sized) header |= kF2;
  if (n_ext > 0) header |= kFlagZ;
  w.WriteU8(header);
  w.WriteU8(m.version);
  CheckZid(w, m.zid);
  const uint8_t zid_len = m.zid.size == 0 ? 1 : m.zid.size;
  // The zid length is packed with whatami exactly as DecodeInit unpacks them.
  w.WriteU8(static_cast<uint8_t>(((zid_len - 1) << 4) | (static_cast<uint8_t>(m.whatami) & 0x03)));
  w.WriteRaw(m.zid.bytes.data(), zid_len);
  if (sized) {
    w.WriteU8(m.resolution);
    w.WriteU16Le(m.batch_size);
  }
  if constexpr (std::is_same_v<Init, InitAck>) w.WriteBytes(m.cookie);
  ExtList exts(w, n_ext);
  if (m.qos) WriteExtUnit(w, ext::kInitQos, exts.Next());
  if (m.qos_link) WriteExtZ64(w, ext::kInitQosLink, *m.qos_link, exts.Next());
  if (m.patch) WriteExtZ64(w, ext::kInitPatch, *m.patch, exts.Next());
}

bool ReadLease(Reader& r, uint8_t header, uint64_t& lease_ms) {
  uint64_t v = 0;
  if (!r.ReadZ64(v)) return false;
  // F2 means the lease is in seconds. Values above max/1000 are rejected so that the
  // multiplication cannot overflow.
  if ((header & kF2) != 0) {
    if (v > std::numeric_limits<uint64_t>::max() / 1000) return r.Fail("lease out of range");
    v *= 1000;
  }
  lease_ms = v;
  return true;
}

void WriteLease(Writer& w, uint8_t mid, uint64_t lease_ms) {
  // Whole seconds are sent in seconds with F2 set, so 10000 ms is written as 10. A lease of 1500
  // ms goes out unchanged with F2 clear, and 0 is sent as 0 seconds.
  const bool seconds = lease_ms % 1000 == 0;
  w.WriteU8(static_cast<uint8_t>(mid | (seconds ? kF2 : 0)));
  w.WriteZ64(seconds ? lease_ms / 1000 : lease_ms);
}

bool DecodeFrame(Reader& r, uint8_t header, Frame& out) {
  out.reliable = (header & kF1) != 0;
  out.qos_priority.reset();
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
  // A frame has no length field. Network messages follow until the next byte is not a network
  // message id or the input ends; the peeked header byte is then consumed and passed on.
  while (r.Peek(next) && IsNetworkMessageId(next)) {
    r.ReadU8(next);
    out.messages.emplace_back();
    if (!DecodeNetworkWithHeader(r, next, out.messages.back())) return false;
  }
  // Returning r.ok() means that reaching the end of the input ends the frame normally, while an
  // earlier reader failure still fails the decode.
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
  // The payload is every remaining byte, so a fragment must be the last message in its reader.
  out.payload = r.ReadRest();
  return true;
}

}  // namespace

bool Decode(Reader& r, TransportMessage& out) {
  uint8_t header = 0;
  if (!r.ReadU8(header)) return false;
  switch (header & kIdMask) {
    case id::kInit:
      // For both INIT and OPEN, F1 separates the ack from the syn.
      if ((header & kF1) != 0) return DecodeInit(r, header, out.emplace<InitAck>());
      return DecodeInit(r, header, out.emplace<InitSyn>());
    case id::kOpen:
      if ((header & kF1) != 0) {
        auto& m = out.emplace<OpenAck>();
        return ReadLease(r, header, m.lease_ms) && r.ReadZ32(m.initial_sn) && SkipAll(r, header);
      } else {
        auto& m = out.emplace<OpenSyn>();
        // Only OpenSyn carries a cookie. SkipAll consumes whatever extensions the header
        // announces.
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
      // An existing Frame alternative is reused so that its message vector keeps its capacity.
      // Every other message type emplaces a fresh alternative.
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
  // WriteLease writes the header byte itself, because the F2 flag depends on the lease value.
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

// Separate from Encode(Frame), so a frame header can be written and network messages appended
// after it.
void EncodeFrameHeader(Writer& w, bool reliable, uint32_t sn, std::optional<uint8_t> qos_priority) {
  w.WriteU8(static_cast<uint8_t>(id::kFrame | (reliable ? kF1 : 0) | (qos_priority ? kFlagZ : 0)));
  w.WriteZ64(sn);
  if (qos_priority) WriteExtZ64(w, ext::kTransportQos, *qos_priority, false);
}

void Encode(Writer& w, const Frame& m) {
  EncodeFrameHeader(w, m.reliable, m.sn, m.qos_priority);
  for (const NetworkMessage& n : m.messages) Encode(w, n);
}

// This must mirror Encode(Fragment): one header byte, the sn varint, the QoS extension (one byte
// plus its varint), and one byte for each unit extension. For example, first and drop set without
// QoS gives 3 + Z64Size(sn).
size_t FragmentHeaderSize(const Fragment& m) {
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
  // The payload carries no length prefix; the decoder takes the rest of its input.
  w.WriteRaw(m.payload);
}

void Encode(Writer& w, const TransportOam& m) {
  w.WriteU8(id::kTransportOam);
  w.WriteZ64(m.id);
}

void Encode(Writer& w, const TransportMessage& msg) {
  // std::visit dispatches each transport alternative to its Encode overload.
  std::visit([&w](const auto& m) { Encode(w, m); }, msg);
}

}  // namespace zenoh::wire
