// Reader and Writer: bounded cursors over bytes, variable-length integers
// and UTF-8 checks.
#include "zenoh/wire/codec.h"

namespace zenoh::wire {

// Reader walks a bounded byte range and keeps only the first error message; after a failure every
// read returns false without moving, so callers can chain reads with && and check once at the end.
// Integers use a little-endian base-128 form: seven bits per byte with 0x80 meaning another byte
// follows, capped at nine bytes, where the ninth carries all eight bits so any 64-bit value fits.
// Narrower reads decode the full 64-bit form, then range-check it. Writer appends to its output,
// and Z64Size predicts WriteZ64's length so enclosing length prefixes can be written first.
bool Reader::Fail(const char* what) {
  if (error_ == nullptr) error_ = what;
  p_ = end_;  // nothing more can be read after an error
  return false;
}

// Does not call Fail at the end of input, so looking past the last byte is not an error.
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
  // Little-endian: the bytes 0x34 0x12 give 0x1234.
  out = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
  p_ += 2;
  return true;
}

bool Reader::ReadZ64(uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    uint8_t b = 0;
    if (!ReadU8(b)) return false;
    if (i == 8) {  // the 9th byte carries all 8 bits
      out = v | (static_cast<uint64_t>(b) << 56);
      return true;
    }
    // Example: 0xAC 0x02 reads 0x2C, sees the continuation bit, then adds 2 << 7 = 256, giving
    // 300.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  // Every path returns inside the loop, at the latest on the ninth byte.
  return Fail("malformed integer");  // not reached
}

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

bool Reader::ReadRaw(size_t n, Slice& out) {
  if (error_ != nullptr) return false;
  // Comparing against remaining() lets a huge length from ReadBytes fail as truncation instead of
  // moving the pointer past the end.
  if (remaining() < n) return Fail("message truncated");
  out = Slice(p_, n);
  p_ += n;
  return true;
}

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
  Slice s(p_, remaining());
  // After a failure p_ already equals end_, so this then returns an empty slice.
  p_ = end_;
  return s;
}

void Writer::WriteU16Le(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v & 0xff));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::WriteZ64(uint64_t v) {
  int n = 0;
  // The n < 8 cap stops after eight continuation bytes; the at most eight bits left are written
  // whole as the ninth byte, matching ReadZ64.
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
  if (s.size > 0xffffffffULL) Fail("byte string too long");
  WriteZ64(s.size);
  WriteRaw(s);
}

void Writer::WriteString(std::string_view s) {
  WriteBytes(Slice(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

size_t Z64Size(uint64_t v) {
  size_t n = 1;
  // Follows WriteZ64's loop: 127 takes 1 byte, 128 takes 2, and anything above 2^56 - 1 takes 9.
  while (v > 0x7f && n < 9) {
    v >>= 7;
    ++n;
  }
  return n;
}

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
    // Rejects a multi-byte sequence cut off by the end of the range before its trailing bytes are
    // read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms (0xC0 0x80 decodes to 0, below 0x80), and the other checks
    // reject code points above U+10FFFF and UTF-16 surrogates.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace zenoh::wire
