// Message structures of the zenoh 1.x wire protocol (version 0x09), for the
// unicast subset this project speaks: transport messages (handshake,
// keep-alive, close, frames, fragments), network messages (push, declare,
// request, response, response final, interest) and their bodies.
//
// Ownership: every byte view (Slice, std::string_view) in a decoded message
// points into the buffer it was decoded from. Copy what must outlive that
// buffer (key texts into expression tables, payloads handed to callbacks).
// When encoding, the views point at the caller's data; nothing is copied
// until the bytes are written, so the publishing path needs no allocation.
//
// Field defaults are the protocol defaults: a message built with default
// fields encodes to the shortest form (no optional flags, no extensions).
#ifndef TAVREL_ZENOH_WIRE_MESSAGES_H_
#define TAVREL_ZENOH_WIRE_MESSAGES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace zenoh::wire {

inline constexpr uint8_t kProtocolVersion = 0x09;

// ---------------------------------------------------------------------------
// Header bytes: id in bits 4..0, message flags in bits 7..5.
namespace id {
// Transport messages.
inline constexpr uint8_t kTransportOam = 0x00;
inline constexpr uint8_t kInit = 0x01;
inline constexpr uint8_t kOpen = 0x02;
inline constexpr uint8_t kClose = 0x03;
inline constexpr uint8_t kKeepAlive = 0x04;
inline constexpr uint8_t kFrame = 0x05;
inline constexpr uint8_t kFragment = 0x06;
inline constexpr uint8_t kJoin = 0x07;
// Network messages (never collide with transport ids).
inline constexpr uint8_t kInterest = 0x19;
inline constexpr uint8_t kResponseFinal = 0x1a;
inline constexpr uint8_t kResponse = 0x1b;
inline constexpr uint8_t kRequest = 0x1c;
inline constexpr uint8_t kPush = 0x1d;
inline constexpr uint8_t kDeclare = 0x1e;
inline constexpr uint8_t kNetworkOam = 0x1f;
// Data bodies.
inline constexpr uint8_t kPut = 0x01;
inline constexpr uint8_t kDel = 0x02;
inline constexpr uint8_t kQuery = 0x03;
inline constexpr uint8_t kReply = 0x04;
inline constexpr uint8_t kErr = 0x05;
// Declarations.
inline constexpr uint8_t kDeclareKeyExpr = 0x00;
inline constexpr uint8_t kUndeclareKeyExpr = 0x01;
inline constexpr uint8_t kDeclareSubscriber = 0x02;
inline constexpr uint8_t kUndeclareSubscriber = 0x03;
inline constexpr uint8_t kDeclareQueryable = 0x04;
inline constexpr uint8_t kUndeclareQueryable = 0x05;
inline constexpr uint8_t kDeclareToken = 0x06;
inline constexpr uint8_t kUndeclareToken = 0x07;
inline constexpr uint8_t kDeclareFinal = 0x1a;
}  // namespace id

inline constexpr uint8_t kIdMask = 0x1f;
inline constexpr uint8_t kFlagZ = 0x80;  // extensions follow (nearly every header)

// True when a byte read inside a frame starts a network message.
inline constexpr bool IsNetworkMessageId(uint8_t header) {
  const uint8_t mid = header & kIdMask;
  return mid >= id::kInterest && mid <= id::kNetworkOam;
}

// ---------------------------------------------------------------------------
// Common values.

// A read-only byte range (payloads, cookies, schemas).
struct Slice {
  const uint8_t* data = nullptr;
  size_t size = 0;

  Slice() = default;
  Slice(const uint8_t* d, size_t n) : data(d), size(n) {}
  template <class Container>  // std::vector<uint8_t>, std::array<uint8_t, N>
  explicit Slice(const Container& c) : data(c.data()), size(c.size()) {}
  bool empty() const { return size == 0; }
  const uint8_t* begin() const { return data; }
  const uint8_t* end() const { return data + size; }
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(begin(), end()); }
};
bool operator==(const Slice& a, const Slice& b);
inline bool operator!=(const Slice& a, const Slice& b) { return !(a == b); }

// Node id: a non-zero 128-bit number, carried as its little-endian bytes
// without the high zero bytes (1..16 bytes).
struct ZenohId {
  uint8_t size = 0;                   // number of significant bytes, 1..16
  std::array<uint8_t, 16> bytes{};    // little-endian; bytes[size..] are 0

  // Builds an id from 16 little-endian bytes; size is trimmed to the
  // significant bytes. An all-zero input gives an invalid id (size 0).
  static ZenohId FromBytes(const std::array<uint8_t, 16>& le_bytes);
  bool valid() const;                 // 1 <= size <= 16 and not all zero
};
bool operator==(const ZenohId& a, const ZenohId& b);
inline bool operator!=(const ZenohId& a, const ZenohId& b) { return !(a == b); }

enum class WhatAmI : uint8_t { kRouter = 0, kPeer = 1, kClient = 2 };

// Network QoS byte: priority in bits 2..0, D (block) 0x08, E (express) 0x10.
namespace qos {
inline constexpr uint8_t kDefault = 0x05;  // Data priority, DROP, not express
inline constexpr uint8_t kPriorityMask = 0x07;
inline constexpr uint8_t kBlock = 0x08;
inline constexpr uint8_t kExpress = 0x10;
inline constexpr uint8_t kBlockFirst = 0x20;
enum Priority : uint8_t {
  kControl = 0, kRealTime = 1, kInteractiveHigh = 2, kInteractiveLow = 3,
  kDataHigh = 4, kData = 5, kDataLow = 6, kBackground = 7,
};
inline constexpr uint8_t Make(uint8_t priority, bool block, bool express) {
  return static_cast<uint8_t>((priority & kPriorityMask) | (block ? kBlock : 0) | (express ? kExpress : 0));
}
}  // namespace qos

// Key expression reference: key = text_of(scope) + suffix, where scope 0 is
// the empty text. sender_mapping (the M flag) says whose expression table
// the scope id belongs to: true = the sender declared it, false = the receiver.
struct WireExpr {
  uint16_t scope = 0;
  std::string_view suffix;            // valid UTF-8; encoded (N flag) iff non-empty
  bool sender_mapping = false;
};

// Payload encoding: a predefined id (see zenoh/encoding.h) and an optional schema.
struct EncodingField {
  uint16_t id = 0;                    // 0 = zenoh/bytes, 2 = zenoh/serialized
  bool has_schema = false;
  std::string_view schema;            // at most 255 bytes
  bool is_default() const { return id == 0 && !has_schema; }
};
inline constexpr uint16_t kEncodingZenohSerialized = 2;

// NTP64 time plus the id of the node that stamped it.
struct Timestamp {
  uint64_t time = 0;
  ZenohId id;
};

// ---------------------------------------------------------------------------
// Data bodies.

struct Put {
  std::optional<Timestamp> timestamp;  // T flag
  EncodingField encoding;             // E flag iff not default
  Slice payload;
  // SourceInfo and Attachment extensions are skipped when decoding.
};

struct Del {
  std::optional<Timestamp> timestamp;
};

using PushBody = std::variant<Put, Del>;

// Query consolidation, as sent by the querier.
enum class Consolidation : uint8_t { kAuto = 0, kNone = 1, kMonotonic = 2, kLatest = 3 };

struct QueryBody {                    // extension 0x43 of a QUERY
  EncodingField encoding;
  Slice payload;
};

struct Query {
  std::optional<uint8_t> consolidation;  // C flag; raw value (0..3, peers may send their own numbering)
  std::string_view parameters;        // P flag iff non-empty
  std::optional<QueryBody> body;
};

struct Reply {
  std::optional<uint8_t> consolidation;  // C flag (normally absent)
  PushBody body;
};

struct Err {
  EncodingField encoding;             // E flag iff not default
  Slice payload;
};

using ResponseBody = std::variant<Reply, Err>;

// ---------------------------------------------------------------------------
// Network messages.

struct Push {
  WireExpr key;
  uint8_t qos = qos::kDefault;        // extension 0x21 iff != default
  std::optional<Timestamp> timestamp;  // extension 0x42
  PushBody body = Put{};
};

enum class QueryTarget : uint8_t { kBestMatching = 0, kAll = 1, kAllComplete = 2 };

struct Request {
  uint32_t id = 0;
  WireExpr key;
  uint8_t qos = qos::kDefault;        // extension 0x21 iff != default
  std::optional<Timestamp> timestamp;  // extension 0x42
  QueryTarget target = QueryTarget::kBestMatching;  // extension 0x34 iff != BestMatching
  std::optional<uint64_t> budget;     // extension 0x25
  std::optional<uint64_t> timeout_ms;  // extension 0x26
  Query query;
};

struct ResponderId {                  // extension 0x43 of a RESPONSE
  ZenohId zid;
  uint32_t entity_id = 0;
};

struct Response {
  uint32_t request_id = 0;
  WireExpr key;
  uint8_t qos = qos::kDefault;
  std::optional<Timestamp> timestamp;
  std::optional<ResponderId> responder;
  ResponseBody body = Reply{};
};

struct ResponseFinal {
  uint32_t request_id = 0;
  uint8_t qos = qos::kDefault;
  std::optional<Timestamp> timestamp;
};

// Declarations (exactly one per DECLARE).
struct DeclareKeyExpr {
  uint16_t id = 0;
  WireExpr key;                       // no M flag on the wire for this one
};
struct UndeclareKeyExpr {
  uint16_t id = 0;
};
struct DeclareSubscriber {
  uint32_t id = 0;
  WireExpr key;
};
struct UndeclareSubscriber {
  uint32_t id = 0;
  std::optional<WireExpr> key;        // extension 0x5f, only repeats the key
};
struct DeclareQueryable {
  uint32_t id = 0;
  WireExpr key;
  bool complete = false;              // extension 0x21 iff complete or distance != 0
  uint16_t distance = 0;
};
struct UndeclareQueryable {
  uint32_t id = 0;
  std::optional<WireExpr> key;
};
struct DeclareToken {
  uint32_t id = 0;
  WireExpr key;
};
struct UndeclareToken {
  uint32_t id = 0;
  std::optional<WireExpr> key;
};
struct DeclareFinal {};

using Declaration = std::variant<DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber, UndeclareSubscriber,
                                 DeclareQueryable, UndeclareQueryable, DeclareToken, UndeclareToken,
                                 DeclareFinal>;

struct Declare {
  std::optional<uint32_t> interest_id;  // I flag: answers that interest (0 = initial peer interest)
  uint8_t qos = qos::kDefault;
  std::optional<Timestamp> timestamp;
  Declaration body = DeclareFinal{};
};

enum class InterestMode : uint8_t { kFinal = 0, kCurrent = 1, kFuture = 2, kCurrentFuture = 3 };

namespace interest_option {  // option byte bits (N and M come from the WireExpr)
inline constexpr uint8_t kKeyExprs = 0x01;
inline constexpr uint8_t kSubscribers = 0x02;
inline constexpr uint8_t kQueryables = 0x04;
inline constexpr uint8_t kTokens = 0x08;
inline constexpr uint8_t kRestricted = 0x10;
inline constexpr uint8_t kNamed = 0x20;
inline constexpr uint8_t kMapping = 0x40;
inline constexpr uint8_t kAggregate = 0x80;
}  // namespace interest_option

struct Interest {
  uint32_t id = 0;
  InterestMode mode = InterestMode::kFinal;
  // For mode != Final: K|S|Q|T|A bits of interest_option. R, N and M are
  // derived from `key` when encoding and folded into it when decoding.
  uint8_t options = 0;
  std::optional<WireExpr> key;        // restricted to this key (R flag)
  uint8_t qos = qos::kDefault;
  std::optional<Timestamp> timestamp;
};

// OAM messages are parsed only to be skipped.
struct NetworkOam {
  uint16_t id = 0;
};

using NetworkMessage = std::variant<Push, Declare, Request, Response, ResponseFinal, Interest, NetworkOam>;

// ---------------------------------------------------------------------------
// Transport messages.

// Resolution byte: frame SN in bits 1..0, request id in bits 3..2
// (0 = 8, 1 = 16, 2 = 32, 3 = 64 bits).
inline constexpr uint8_t kDefaultResolution = 0x0a;
inline constexpr uint16_t kDefaultBatchSize = 65535;
// Mask of the sequence-number space for a 2-bit resolution code.
inline constexpr uint64_t SnMask(uint8_t resolution) {
  switch (resolution & 0x03) {
    case 0: return 0x7f;
    case 1: return 0x3fff;
    case 2: return 0x0fffffff;
    default: return 0x01ffffffffffffffULL;
  }
}

// INIT extension 0x01 (QoS, unit) / 0x21 (QoSLink, z64) are recorded so a
// handshake can be inspected and re-encoded; this project never sends them.
struct InitSyn {
  uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::kPeer;
  ZenohId zid;
  uint8_t resolution = kDefaultResolution;  // S flag iff resolution or batch size differ from default
  uint16_t batch_size = kDefaultBatchSize;
  bool qos = false;                   // extension 0x01
  std::optional<uint64_t> qos_link;   // extension 0x21
  std::optional<uint64_t> patch;      // extension 0x27
};

struct InitAck {
  uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::kPeer;
  ZenohId zid;
  uint8_t resolution = kDefaultResolution;
  uint16_t batch_size = kDefaultBatchSize;
  Slice cookie;
  bool qos = false;
  std::optional<uint64_t> qos_link;
  std::optional<uint64_t> patch;
};

// Lease in milliseconds; sent in seconds (T flag) when a whole number of them.
struct OpenSyn {
  uint64_t lease_ms = 10000;
  uint32_t initial_sn = 0;
  Slice cookie;
};

struct OpenAck {
  uint64_t lease_ms = 10000;
  uint32_t initial_sn = 0;
};

namespace close_reason {
inline constexpr uint8_t kGeneric = 0;
inline constexpr uint8_t kUnsupported = 1;
inline constexpr uint8_t kInvalid = 2;
inline constexpr uint8_t kMaxSessions = 3;
inline constexpr uint8_t kMaxLinks = 4;
inline constexpr uint8_t kExpired = 5;
inline constexpr uint8_t kUnresponsive = 6;
inline constexpr uint8_t kConnectionToSelf = 7;
}  // namespace close_reason

struct Close {
  bool session = false;               // S flag: the whole session, not just this link
  uint8_t reason = close_reason::kGeneric;
};

struct KeepAlive {};

struct Frame {
  bool reliable = true;
  uint32_t sn = 0;
  std::optional<uint8_t> qos_priority;  // extension 0x31 (only when QoS was negotiated)
  std::vector<NetworkMessage> messages;
};

// Payload is a slice of one serialized network message and always runs to
// the end of the batch.
struct Fragment {
  bool reliable = true;
  bool more = false;                  // M flag
  uint32_t sn = 0;
  std::optional<uint8_t> qos_priority;  // extension 0x31
  bool first = false;                 // extension 0x02
  bool drop = false;                  // extension 0x03
  Slice payload;
};

struct TransportOam {
  uint16_t id = 0;
};

using TransportMessage = std::variant<InitSyn, InitAck, OpenSyn, OpenAck, Close, KeepAlive, Frame, Fragment,
                                      TransportOam>;

}  // namespace zenoh::wire

#endif  // TAVREL_ZENOH_WIRE_MESSAGES_H_
