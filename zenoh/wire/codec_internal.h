// Pieces shared by the wire codec's source files: extension handling and the
// fields common to several messages. Not part of the codec's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zenoh/wire/codec.h"

namespace zenoh::wire::internal {

// Message flags (bits 7..5 of a header); their meaning depends on the message.
inline constexpr uint8_t kF1 = 0x20;
inline constexpr uint8_t kF2 = 0x40;

// Extension header: Z (0x80) another follows, ENC bits 6..5, M 0x10, id 3..0.
inline constexpr uint8_t kExtMore = 0x80;
inline constexpr uint8_t kExtMandatory = 0x10;

// Full extension ids (header & 0x7f) understood here.
namespace ext {
inline constexpr uint8_t kInitQos = 0x01;
inline constexpr uint8_t kInitQosLink = 0x21;
inline constexpr uint8_t kInitPatch = 0x27;
inline constexpr uint8_t kTransportQos = 0x31;
inline constexpr uint8_t kFragmentFirst = 0x02;
inline constexpr uint8_t kFragmentDrop = 0x03;
inline constexpr uint8_t kQos = 0x21;
inline constexpr uint8_t kTimestamp = 0x42;
inline constexpr uint8_t kNodeId = 0x33;
inline constexpr uint8_t kTarget = 0x34;
inline constexpr uint8_t kBudget = 0x25;
inline constexpr uint8_t kTimeout = 0x26;
inline constexpr uint8_t kResponderId = 0x43;
inline constexpr uint8_t kQueryBody = 0x43;
inline constexpr uint8_t kQueryShm = 0x04;
inline constexpr uint8_t kQueryableInfo = 0x21;
inline constexpr uint8_t kUndeclareWireExpr = 0x5f;
}  // namespace ext

struct Extension {
  uint8_t header = 0;
  uint64_t z64 = 0;
  Slice zbuf;

  uint8_t full_id() const { return header & 0x7f; }
  bool more() const { return (header & kExtMore) != 0; }
};

bool ReadExtension(Reader& r, Extension& e);
// An extension nobody asked for: skipped unless mandatory.
bool SkipUnknown(Reader& r, const Extension& e);
// Skips every extension of a message whose header has Z (unknown mandatory ones fail).
bool SkipAll(Reader& r, uint8_t header);

// Runs `on_ext(ext) -> bool` for every extension of a message whose Z flag is
// `present`. The handler returns false to reject the message.
template <class Handler>
bool ReadExtensions(Reader& r, bool present, Handler&& on_ext) {
  bool more = present;
  while (more) {
    Extension e;
    if (!ReadExtension(r, e)) return false;
    more = e.more();
    if (!on_ext(e)) return false;
  }
  return true;
}

bool ToU8(Reader& r, uint64_t v, uint8_t& out);

// Extension writing. Callers count the extensions they will write and pass
// `more` = "another one follows".
void WriteExtUnit(Writer& w, uint8_t id, bool more);
void WriteExtZ64(Writer& w, uint8_t id, uint64_t v, bool more);
void WriteExtZBufHeader(Writer& w, uint8_t id, size_t len, bool more);

// Emits a sequence of optional extensions with correct Z bits.
class ExtList {
 public:
  explicit ExtList(Writer& w, int count) : w_(w), left_(count) {}
  bool Next() { return --left_ > 0; }  // "more" for the one being written
  Writer& w() { return w_; }

 private:
  Writer& w_;
  int left_;
};

// Common fields.
bool ReadZenohIdRaw(Reader& r, size_t len, ZenohId& out);
bool ReadWhatAmI(Reader& r, uint8_t bits, WhatAmI& out);
bool CheckZid(Writer& w, const ZenohId& id);
bool ReadKeySuffix(Reader& r, std::string_view& out);
void WriteKeySuffix(Writer& w, std::string_view s);
// Scope, then the suffix when the message's N flag says so.
bool ReadWireExpr(Reader& r, bool named, bool sender_mapping, WireExpr& out);
void WriteWireExpr(Writer& w, const WireExpr& k);
uint8_t WireExprFlags(const WireExpr& k);  // N = 0x20, M = 0x40 in message headers
bool ReadEncoding(Reader& r, EncodingField& out);
size_t EncodingSize(const EncodingField& e);
void WriteEncoding(Writer& w, const EncodingField& e);
// Timestamp: VLE time, then the stamping node's id as zbytes.
bool ReadTimestamp(Reader& r, Timestamp& out);
void WriteTimestamp(Writer& w, const Timestamp& t);
// Handles the QoS / timestamp / node-id extensions shared by network messages.
bool ReadNetworkCommonExt(Reader& r, const Extension& e, uint8_t& qos, std::optional<Timestamp>& ts,
                          bool node_id_allowed);
int CommonExtCount(uint8_t qos, const std::optional<Timestamp>& ts);
void WriteCommonExt(ExtList& exts, uint8_t qos, const std::optional<Timestamp>& ts);
// OAM: header ENC bits 6..5 give the body's encoding; id, extensions, body.
bool DecodeOam(Reader& r, uint8_t header, uint16_t& oam_id);

// Data bodies.
bool DecodePushBody(Reader& r, PushBody& out);
void EncodePushBody(Writer& w, const PushBody& b);
bool DecodeQuery(Reader& r, Query& out);
void EncodeQuery(Writer& w, const Query& m);
bool DecodeResponseBody(Reader& r, ResponseBody& out);
void EncodeResponseBody(Writer& w, const ResponseBody& b);

// A network message whose header byte was already read.
bool DecodeNetworkWithHeader(Reader& r, uint8_t header, NetworkMessage& out);

}  // namespace zenoh::wire::internal
