#include "zenoh/session/first_message.h"

#include <algorithm>

#include "zenoh/wire/messages.h"

namespace zenoh::detail {

namespace {

// TLS records carry at most this much (the first ones are plaintext).
constexpr size_t kMaxRecord = 16384;
// A ClientHello is a few hundred bytes (a couple of KiB with large key
// shares); one larger than a record is none a client of ours sends.
constexpr size_t kMaxClientHello = kMaxRecord;
constexpr size_t kRecordHeader = 5;
constexpr size_t kBatchPrefix = 2;

}  // namespace

First tls_first_message(const uint8_t* b, size_t n, size_t* need, std::string* why) {
  size_t at = 0;
  size_t message = 0;  // the ClientHello's length with its header, once known
  size_t have = 0;     // its bytes in the whole records seen
  // Its header (type, 24-bit length), which records of any size may split.
  uint8_t head[4] = {};
  // Incomplete: at least `at_least` bytes must have come for it to be
  // whole, the fewest the message's length allows once it is known (its
  // rest in one record), so that a ClientHello in tiny records is looked
  // at a few dozen times, not once a record.
  const auto past_window = [&] {
    *why = "a ClientHello cut into too many records";
    return First::kInvalid;
  };
  const auto incomplete = [&](size_t at_least) {
    if (at_least > kFirstMessageWindow) return past_window();
    *need = at_least;
    return First::kIncomplete;
  };
  // Whole once its last byte, at `end`, came within the window.
  const auto whole = [&](size_t end) { return end > kFirstMessageWindow ? past_window() : First::kWhole; };
  for (;;) {
    if (n < at + kRecordHeader) {
      return incomplete(at + kRecordHeader + (message != 0 ? message - have : 0));
    }
    const uint8_t type = b[at];
    const size_t length = static_cast<size_t>(b[at + 3]) << 8 | b[at + 4];
    if (type != 22 || b[at + 1] != 3 || length == 0 || length > kMaxRecord) {
      *why = "no TLS handshake record";
      return First::kInvalid;
    }
    const size_t body = at + kRecordHeader;
    if (message == 0) {
      // The header's bytes this record holds, judged once all are here: a
      // record that ends within the header leaves the rest to the next.
      const size_t part = std::min(4 - have, length);
      if (n < body + part) return incomplete(body + part);
      std::copy(b + body, b + body + part, head + have);
      if (head[0] != 1) {
        *why = "no ClientHello";
        return First::kInvalid;
      }
      if (have + part == 4) {
        message = 4 + (static_cast<size_t>(head[1]) << 16 | static_cast<size_t>(head[2]) << 8 | head[3]);
        if (message > kMaxClientHello + 4) {
          *why = "a ClientHello of " + std::to_string(message - 4) + " bytes";
          return First::kInvalid;
        }
      }
    }
    if (n < body + length) {
      // A record that ends past the message is no ClientHello's either,
      // but its bytes need not all come before the message is whole.
      if (message != 0 && have + (n - body) >= message) return whole(body + message - have);
      if (message == 0) return incomplete(body + length);
      // Reached only with the header whole: what this record still holds
      // of the message, then the rest in a record of its own.
      const size_t in_this = std::min(length, message - have);
      const size_t after = message - have - in_this;
      return incomplete(body + in_this + (after > 0 ? kRecordHeader + after : 0));
    }
    if (message != 0 && have + length >= message) return whole(body + message - have);
    have += length;
    at = body + length;
    if (at + kRecordHeader > kFirstMessageWindow) return past_window();
  }
}

First tcp_first_message(const uint8_t* b, size_t n, const LocalNode& self, size_t* need, uint8_t* close_reason,
                        std::string* why) {
  *close_reason = 0;
  if (n < kBatchPrefix) {
    *need = kBatchPrefix;
    return First::kIncomplete;
  }
  const size_t length = static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8;
  if (length == 0 || length > kMaxHandshakeBatch) {
    *why = "a first batch of " + std::to_string(length) + " bytes (at most " + std::to_string(kMaxHandshakeBatch) +
           ")";
    *close_reason = wire::close_reason::kInvalid;
    return First::kInvalid;
  }
  if (n < kBatchPrefix + length) {
    *need = kBatchPrefix + length;
    return First::kIncomplete;
  }
  return AcceptorHandshake::valid_init_syn(b + kBatchPrefix, length, self, close_reason, why) ? First::kWhole
                                                                                              : First::kInvalid;
}

}  // namespace zenoh::detail
