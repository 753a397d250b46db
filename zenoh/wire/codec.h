// Encoder and decoder of the zenoh 1.x wire format: pure functions over byte
// buffers, no I/O, no threads.
//
// Decoding: a Reader is a bounded cursor over bytes the peer sent. Every
// Decode() returns false on malformed or truncated input and then leaves a
// static error text in Reader::error(); it never reads outside the given
// range and never throws. A batch that fails to decode makes the link
// unusable: the caller closes it and logs Reader::error().
//
//   Reader r(batch);                  // one batch, without its length prefix
//   TransportMessage msg;
//   while (!r.empty()) {
//     if (!Decode(r, msg)) { /* close link, log r.error() */ }
//     ...                             // views in msg point into `batch`
//   }
//
// Encoding: a Writer appends to a std::vector<uint8_t> the caller owns (keep
// it and clear() it between batches so its capacity is reused and the send
// path does not allocate). Encoders produce the canonical (shortest) form the
// reference implementations send, so a decoded message re-encodes to the
// same bytes whenever the sender used that form and no skipped extension was
// present. Encoding never fails except for values the format cannot carry
// (e.g. a suffix over 65535 bytes), which the Writer records in error().
//
//   std::vector<uint8_t> buf;
//   Writer w(buf);
//   const size_t mark = BeginBatch(w);     // room for the u16 length
//   EncodeFrameHeader(w, /*reliable=*/true, sn);
//   Encode(w, push);                       // one or more network messages
//   if (!EndBatch(w, mark, batch_size)) { /* batch too long */ }
//   send(buf)
#ifndef TAVREL_ZENOH_WIRE_CODEC_H_
#define TAVREL_ZENOH_WIRE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zenoh/wire/messages.h"

namespace zenoh::wire {

// ---------------------------------------------------------------------------
// Cursors.

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit Reader(Slice s) : Reader(s.data, s.size) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const uint8_t* position() const { return p_; }
  // First error met, or nullptr. Once set, every later read fails too.
  const char* error() const { return error_; }
  bool ok() const { return error_ == nullptr; }
  // Records `what` (keeps the first one) and returns false.
  bool Fail(const char* what);

  bool Peek(uint8_t& out) const;
  bool ReadU8(uint8_t& out);
  bool ReadU16Le(uint16_t& out);
  // Variable-length integer (zint): 7 bits per byte, at most 9 bytes, the
  // 9th byte carrying 8 bits. Non-minimal encodings are accepted.
  bool ReadZ64(uint64_t& out);
  bool ReadZ32(uint32_t& out);        // fails above 2^32-1
  bool ReadZ16(uint16_t& out);        // fails above 2^16-1
  bool ReadZ8(uint8_t& out);          // fails above 255
  bool ReadRaw(size_t n, Slice& out);  // n bytes as a view
  bool ReadBytes(Slice& out);         // z32 length + bytes
  bool ReadString(std::string_view& out);  // z32 length + UTF-8 bytes (validated)
  Slice ReadRest();                   // everything left

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  const char* error_ = nullptr;
};

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  std::vector<uint8_t>& buffer() { return out_; }
  size_t size() const { return out_.size(); }
  const char* error() const { return error_; }
  bool ok() const { return error_ == nullptr; }
  void Fail(const char* what) {
    if (error_ == nullptr) error_ = what;
  }

  void WriteU8(uint8_t v) { out_.push_back(v); }
  void WriteU16Le(uint16_t v);
  void WriteZ64(uint64_t v);          // minimal form
  void WriteRaw(const uint8_t* data, size_t n);
  void WriteRaw(Slice s) { WriteRaw(s.data, s.size); }
  void WriteBytes(Slice s);           // z32 length + bytes
  void WriteString(std::string_view s);  // z32 length + bytes

 private:
  std::vector<uint8_t>& out_;
  const char* error_ = nullptr;
};

// Encoded size of a zint (1..9).
size_t Z64Size(uint64_t v);
// True when [data, data+n) is well-formed UTF-8.
bool IsValidUtf8(const uint8_t* data, size_t n);
inline bool IsValidUtf8(std::string_view s) {
  return IsValidUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---------------------------------------------------------------------------
// Messages. Each Decode reads exactly one message starting at the reader's
// position; a FRAME also reads every network message that follows it inside
// the batch, and a FRAGMENT takes the rest of the batch as its payload.

bool Decode(Reader& r, TransportMessage& out);
void Encode(Writer& w, const TransportMessage& msg);

bool Decode(Reader& r, NetworkMessage& out);
void Encode(Writer& w, const NetworkMessage& msg);

// Per-type encoders (no variant needed on the send path).
void Encode(Writer& w, const InitSyn& m);
void Encode(Writer& w, const InitAck& m);
void Encode(Writer& w, const OpenSyn& m);
void Encode(Writer& w, const OpenAck& m);
void Encode(Writer& w, const Close& m);
void Encode(Writer& w, const KeepAlive& m);
void Encode(Writer& w, const Frame& m);      // header + all its messages
void Encode(Writer& w, const Fragment& m);
void Encode(Writer& w, const TransportOam& m);
void Encode(Writer& w, const Push& m);
void Encode(Writer& w, const Declare& m);
void Encode(Writer& w, const Request& m);
void Encode(Writer& w, const Response& m);
void Encode(Writer& w, const ResponseFinal& m);
void Encode(Writer& w, const Interest& m);
void Encode(Writer& w, const NetworkOam& m);

// FRAME header alone; append the network messages with Encode() after it.
void EncodeFrameHeader(Writer& w, bool reliable, uint32_t sn,
                       std::optional<uint8_t> qos_priority = std::nullopt);

// Size of the FRAGMENT header (header byte, sn, extensions) for budgeting
// fragment slices against the batch size.
size_t FragmentHeaderSize(const Fragment& m);

// ---------------------------------------------------------------------------
// Stream framing: each batch travels as a u16 little-endian length followed
// by that many bytes.

inline constexpr size_t kBatchPrefixSize = 2;
inline constexpr size_t kMaxBatchSize = 65535;

// Reserves the length prefix; returns the mark to hand to EndBatch.
size_t BeginBatch(Writer& w);
// Fills the prefix reserved at `mark` with the length of what follows it.
// `batch_size` is a negotiated batch size, which counts the two prefix bytes
// as well (a peer's receive buffer of that size holds the prefix too): the
// length may be at most batch_size - kBatchPrefixSize. Returns false (and
// records an error in the writer) when the length is 0 or larger.
bool EndBatch(Writer& w, size_t mark, size_t batch_size = kMaxBatchSize);

// Cuts a received byte stream into batches. Feed it whatever recv() gave,
// then take complete batches until Next() returns false. Memory use is
// bounded by one maximal batch plus the last read.
class BatchReader {
 public:
  // Appends received bytes.
  void Append(const uint8_t* data, size_t n);
  // Gives the next complete batch (without its prefix). The view stays
  // valid until the next call of Append() or Next().
  bool Next(Slice& batch);
  // The length the next batch announces, once its prefix has come.
  bool NextLength(size_t& len) const;
  // Bytes received but not yet returned as a batch.
  size_t pending() const { return buf_.size() - start_; }
  void Clear();

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;      // first byte not yet handed out
};

}  // namespace zenoh::wire

#endif  // TAVREL_ZENOH_WIRE_CODEC_H_
