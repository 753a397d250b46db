// The "zenoh/serialized" payload format: values written one after the other
// with no header, tags or padding.
//   bool             1 byte, 0 or 1 (any other value is refused when read)
//   integers         fixed width, little-endian, two's complement
//   float / double   IEEE 754 binary32 / binary64, little-endian
//   sequence length  unsigned LEB128
//   text             LEB128 byte count, then UTF-8 bytes (invalid UTF-8 refused both ways)
//   containers       LEB128 element count, then the elements; std::array
//                    writes its count too and refuses another count on read
//   pair / tuple     the members in order
//
// Errors follow the C++ binding's convention: with `err == nullptr` a
// failure throws ZException, otherwise the code is stored in *err and the
// result is a default value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zenoh/bytes.hxx"
#include "zenoh/exception.hxx"

namespace zenoh::ext {

namespace detail {

// Stores `code` in *err or throws ZException(message, code).
void Report(ZResult* err, const char* message, ZResult code);
bool IsValidUtf8(const uint8_t* data, size_t n);

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

}  // namespace detail

class Serializer {
 public:
  // Room for a typical record, so writing one costs a single allocation.
  Serializer() { buf_.reserve(128); }
  // Writes into `buffer`, emptied but keeping its capacity, so a caller that
  // hands back the bytes of its last record encodes without allocating.
  explicit Serializer(std::vector<uint8_t>&& buffer) : buf_(std::move(buffer)) { buf_.clear(); }

  template <class T>
  void serialize(const T& value, ZResult* err = nullptr) {
    if (err != nullptr) *err = Z_OK;
    Write(value, err);
  }

  void serialize_sequence_length(size_t len, ZResult* err = nullptr) {
    if (err != nullptr) *err = Z_OK;
    WriteLeb128(len);
  }

  // The bytes written so far, handed over; the serializer is left empty.
  Bytes finish() && { return Bytes(std::move(buf_)); }
  Bytes finish() & { return Bytes(std::exchange(buf_, {})); }

  // Bytes written so far (for callers that reuse one buffer).
  const std::vector<uint8_t>& buffer() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  void WriteLeb128(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<uint8_t>(v));
  }

  template <class U>
  void WriteLe(U v) {
    using Unsigned = std::make_unsigned_t<U>;
    auto u = static_cast<Unsigned>(v);
    for (size_t i = 0; i < sizeof(U); ++i) {
      buf_.push_back(static_cast<uint8_t>(u & 0xff));
      u = static_cast<Unsigned>(u >> 4 >> 4);  // two shifts: defined for 1-byte types
    }
  }

  bool WriteText(const char* data, size_t n, ZResult* err) {
    if (!detail::IsValidUtf8(reinterpret_cast<const uint8_t*>(data), n)) {
      detail::Report(err, "Failed to serialize string", Z_EINVAL);
      return false;
    }
    WriteLeb128(n);
    buf_.insert(buf_.end(), data, data + n);
    return true;
  }

  void Write(bool v, ZResult*) { buf_.push_back(v ? 1 : 0); }
  void Write(float v, ZResult*) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    WriteLe(bits);
  }
  void Write(double v, ZResult*) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    WriteLe(bits);
  }
  void Write(const std::string& v, ZResult* err) { WriteText(v.data(), v.size(), err); }
  void Write(std::string_view v, ZResult* err) { WriteText(v.data(), v.size(), err); }
  void Write(const char* v, ZResult* err) { WriteText(v, std::strlen(v), err); }

  template <class T>
  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>> Write(T v, ZResult*) {
    WriteLe(v);
  }
  template <class T>
  std::enable_if_t<std::is_enum_v<T>> Write(T v, ZResult* err) {
    Write(static_cast<std::underlying_type_t<T>>(v), err);
  }

  template <class Seq>
  void WriteSequence(const Seq& seq, ZResult* err) {
    WriteLeb128(seq.size());
    for (const auto& e : seq) {
      Write(e, err);
      if (err != nullptr && *err != Z_OK) return;
    }
  }
  template <class T, size_t N>
  void Write(const std::array<T, N>& v, ZResult* err) { WriteSequence(v, err); }
  template <class T, class A>
  void Write(const std::vector<T, A>& v, ZResult* err) { WriteSequence(v, err); }
  template <class T, class A>
  void Write(const std::deque<T, A>& v, ZResult* err) { WriteSequence(v, err); }
  template <class T, class C, class A>
  void Write(const std::set<T, C, A>& v, ZResult* err) { WriteSequence(v, err); }
  template <class T, class H, class E, class A>
  void Write(const std::unordered_set<T, H, E, A>& v, ZResult* err) { WriteSequence(v, err); }

  template <class Map>
  void WriteMap(const Map& m, ZResult* err) {
    WriteLeb128(m.size());
    for (const auto& [k, v] : m) {
      Write(k, err);
      if (err != nullptr && *err != Z_OK) return;
      Write(v, err);
      if (err != nullptr && *err != Z_OK) return;
    }
  }
  template <class K, class V, class C, class A>
  void Write(const std::map<K, V, C, A>& m, ZResult* err) { WriteMap(m, err); }
  template <class K, class V, class H, class E, class A>
  void Write(const std::unordered_map<K, V, H, E, A>& m, ZResult* err) { WriteMap(m, err); }

  template <class A, class B>
  void Write(const std::pair<A, B>& p, ZResult* err) {
    Write(p.first, err);
    if (err != nullptr && *err != Z_OK) return;
    Write(p.second, err);
  }
  template <class... Ts>
  void Write(const std::tuple<Ts...>& t, ZResult* err) {
    std::apply([&](const auto&... e) { (WriteTupleElement(e, err) && ...); }, t);
  }
  template <class T>
  bool WriteTupleElement(const T& e, ZResult* err) {
    Write(e, err);
    return err == nullptr || *err == Z_OK;
  }

  std::vector<uint8_t> buf_;
};

class Deserializer {
 public:
  // Reads the bytes in place (no copy, no allocation on the receive path):
  // they must outlive the deserializer, hence no temporaries.
  explicit Deserializer(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}
  explicit Deserializer(Bytes&&) = delete;
  Deserializer(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T deserialize(ZResult* err = nullptr) {
    if (err != nullptr) *err = Z_OK;
    T out{};
    if (!Read(out, err)) return T{};
    return out;
  }

  size_t deserialize_sequence_length(ZResult* err = nullptr) {
    if (err != nullptr) *err = Z_OK;
    uint64_t n = 0;
    if (!ReadSequenceLength(n, err)) return 0;
    return static_cast<size_t>(n);
  }

  // True when every byte has been read.
  bool is_done() const { return pos_ == size_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  bool Fail(ZResult* err, const char* message = "Deserialization failure") {
    detail::Report(err, message, Z_EPARSE);
    return false;
  }

  bool ReadLeb128(uint64_t& out) {
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ >= size_) return false;
      const uint8_t b = data_[pos_++];
      if (shift == 63 && (b & 0x7e) != 0) return false;  // more than 64 bits
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    return false;
  }
  // A count can never exceed the bytes left (every element takes at least
  // one byte), which also keeps a hostile count from reserving memory.
  bool ReadSequenceLength(uint64_t& n, ZResult* err) {
    if (!ReadLeb128(n)) return Fail(err, "Deserialization failure:: Failed to read sequence length");
    return true;
  }

  template <class U>
  bool ReadLe(U& out, ZResult* err) {
    if (remaining() < sizeof(U)) return Fail(err);
    using Unsigned = std::make_unsigned_t<U>;
    Unsigned u = 0;
    for (size_t i = 0; i < sizeof(U); ++i) {
      u = static_cast<Unsigned>(u | (static_cast<Unsigned>(data_[pos_ + i]) << (8 * i)));
    }
    pos_ += sizeof(U);
    out = static_cast<U>(u);
    return true;
  }

  bool Read(bool& out, ZResult* err) {
    if (remaining() < 1 || data_[pos_] > 1) return Fail(err);
    out = data_[pos_++] == 1;
    return true;
  }
  bool Read(float& out, ZResult* err) {
    uint32_t bits;
    if (!ReadLe(bits, err)) return false;
    std::memcpy(&out, &bits, sizeof(out));
    return true;
  }
  bool Read(double& out, ZResult* err) {
    uint64_t bits;
    if (!ReadLe(bits, err)) return false;
    std::memcpy(&out, &bits, sizeof(out));
    return true;
  }
  bool Read(std::string& out, ZResult* err) {
    uint64_t n = 0;
    if (!ReadLeb128(n) || n > remaining()) return Fail(err);
    const uint8_t* p = data_ + pos_;
    if (!detail::IsValidUtf8(p, static_cast<size_t>(n))) return Fail(err);
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  template <class T>
  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, bool> Read(T& out, ZResult* err) {
    return ReadLe(out, err);
  }
  template <class T>
  std::enable_if_t<std::is_enum_v<T>, bool> Read(T& out, ZResult* err) {
    std::underlying_type_t<T> v{};
    if (!Read(v, err)) return false;
    out = static_cast<T>(v);
    return true;
  }

  template <class T, size_t N>
  bool Read(std::array<T, N>& out, ZResult* err) {
    uint64_t n = 0;
    if (!ReadSequenceLength(n, err)) return false;
    if (n != N) return Fail(err, "Incorrect sequence size");
    for (auto& e : out) {
      if (!Read(e, err)) return false;
    }
    return true;
  }
  template <class Seq, class Insert>
  bool ReadSequence(Seq& out, ZResult* err, Insert insert) {
    uint64_t n = 0;
    if (!ReadSequenceLength(n, err)) return false;
    if (n > remaining()) return Fail(err);
    out.clear();
    for (uint64_t i = 0; i < n; ++i) {
      typename Seq::value_type e{};
      if (!Read(e, err)) return false;
      insert(out, std::move(e));
    }
    return true;
  }
  template <class T, class A>
  bool Read(std::vector<T, A>& out, ZResult* err) {
    return ReadSequence(out, err, [](auto& c, T&& e) { c.push_back(std::move(e)); });
  }
  template <class T, class A>
  bool Read(std::deque<T, A>& out, ZResult* err) {
    return ReadSequence(out, err, [](auto& c, T&& e) { c.push_back(std::move(e)); });
  }
  template <class T, class C, class A>
  bool Read(std::set<T, C, A>& out, ZResult* err) {
    return ReadSequence(out, err, [](auto& c, T&& e) { c.insert(std::move(e)); });
  }
  template <class T, class H, class E, class A>
  bool Read(std::unordered_set<T, H, E, A>& out, ZResult* err) {
    return ReadSequence(out, err, [](auto& c, T&& e) { c.insert(std::move(e)); });
  }

  template <class Map>
  bool ReadMap(Map& out, ZResult* err) {
    uint64_t n = 0;
    if (!ReadSequenceLength(n, err)) return false;
    if (n > remaining()) return Fail(err);
    out.clear();
    for (uint64_t i = 0; i < n; ++i) {
      typename Map::key_type k{};
      typename Map::mapped_type v{};
      if (!Read(k, err) || !Read(v, err)) return false;
      out.emplace(std::move(k), std::move(v));
    }
    return true;
  }
  template <class K, class V, class C, class A>
  bool Read(std::map<K, V, C, A>& out, ZResult* err) { return ReadMap(out, err); }
  template <class K, class V, class H, class E, class A>
  bool Read(std::unordered_map<K, V, H, E, A>& out, ZResult* err) { return ReadMap(out, err); }

  template <class A, class B>
  bool Read(std::pair<A, B>& out, ZResult* err) {
    return Read(out.first, err) && Read(out.second, err);
  }
  template <class... Ts>
  bool Read(std::tuple<Ts...>& out, ZResult* err) {
    return std::apply([&](auto&... e) { return (Read(e, err) && ...); }, out);
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// One value to bytes.
template <class T>
Bytes serialize(const T& value, ZResult* err = nullptr) {
  Serializer s;
  s.serialize(value, err);
  return std::move(s).finish();
}

// Bytes to one value; fails when bytes are left over.
template <class T>
T deserialize(const Bytes& bytes, ZResult* err = nullptr) {
  Deserializer d(bytes);
  T out = d.template deserialize<T>(err);  // throws when err is null
  if (err != nullptr && *err != Z_OK) return T{};
  if (!d.is_done()) {
    detail::Report(err, "Payload contains more bytes than required for deserialization", Z_EPARSE);
    return T{};
  }
  if (err != nullptr) *err = Z_OK;
  return out;
}

}  // namespace zenoh::ext
