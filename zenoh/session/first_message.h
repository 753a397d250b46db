// Whether the bytes a new tcp/ or tls/ connection has sent so far make its
// first whole message: a ClientHello (tls/), a valid InitSyn batch (tcp/).
// Pure functions on outside bytes, read without copying them off the
// socket; a connection takes a handshake slot only once they say kWhole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zenoh/session/transport.h"

namespace zenoh::detail {

enum class First { kIncomplete, kWhole, kInvalid };

// What a first message may span on tls/, record headers included: a
// ClientHello cut into many small records is still looked at, up to this.
// Larger than any a client of ours sends, and what is looked at at most;
// in records of one byte each (six bytes a byte) it holds a ClientHello of
// 5.3 KiB, over twice one with large key shares.
inline constexpr size_t kFirstMessageWindow = 2 * 16384 + 64;

// Of the n bytes a tls/ connection sent so far, whether they hold a whole
// ClientHello (of at most 16 KiB, in handshake records of any size, which
// may split its header too); when incomplete, *need (> n) is how many must
// have come before it can be; when invalid, *why says why.
First tls_first_message(const uint8_t* b, size_t n, size_t* need, std::string* why);

// Of the n bytes a tcp/ connection sent so far, whether they hold a whole
// batch (of at most kMaxHandshakeBatch) whose message is an InitSyn this
// node answers; *need as above; when invalid, *close_reason is the CLOSE
// to send (0: none) and *why says why.
First tcp_first_message(const uint8_t* b, size_t n, const LocalNode& self, size_t* need, uint8_t* close_reason,
                        std::string* why);

}  // namespace zenoh::detail
