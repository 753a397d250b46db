// Stream framing: batches behind a u16 little-endian length.
#include "zenoh/wire/codec.h"

#include <algorithm>

namespace zenoh::wire {

// Reserves a two-byte length placeholder and returns its offset, which EndBatch patches once the
// batch body has been written after it.
size_t BeginBatch(Writer& w) {
  const size_t mark = w.size();
  w.WriteU16Le(0);
  return mark;
}

bool EndBatch(Writer& w, size_t mark, size_t batch_size) {
  std::vector<uint8_t>& buf = w.buffer();
  if (mark + kBatchPrefixSize > buf.size()) {
    w.Fail("batch mark out of range");
    return false;
  }
  const size_t len = buf.size() - mark - kBatchPrefixSize;
  // The prefix counts against batch_size: with batch_size 2048 and kMaxBatchSize not below it,
  // room is 2046, and a batch_size smaller than the prefix leaves no room at all.
  const size_t room = batch_size < kBatchPrefixSize ? 0 : std::min(batch_size, kMaxBatchSize) - kBatchPrefixSize;
  if (len == 0 || len > room) {
    w.Fail(len == 0 ? "empty batch" : "batch too long");
    return false;
  }
  buf[mark] = static_cast<uint8_t>(len & 0xff);
  buf[mark + 1] = static_cast<uint8_t>(len >> 8);
  return true;
}

// Erasing the consumed prefix and growing buf_ can move the stored bytes, so slices returned by
// earlier Next calls must not be used after Append.
void BatchReader::Append(const uint8_t* data, size_t n) {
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
  // Nothing is consumed until the whole body has arrived; a zero length yields an empty slice and
  // still advances.
  if (avail < kBatchPrefixSize + len) return false;
  batch = Slice(buf_.data() + start_ + kBatchPrefixSize, len);
  start_ += kBatchPrefixSize + len;
  return true;
}

// Peeks the next body length without consuming anything, even when the body itself has not fully
// arrived.
bool BatchReader::NextLength(size_t& len) const {
  if (buf_.size() - start_ < kBatchPrefixSize) return false;
  len = static_cast<size_t>(buf_[start_]) | (static_cast<size_t>(buf_[start_ + 1]) << 8);
  return true;
}

void BatchReader::Clear() {
  buf_.clear();
  start_ = 0;
}

}  // namespace zenoh::wire
