// Warnings about refused or failed links, at most one a second per cause: a
// flood of hostile connections must not turn into a flood of log lines (a
// log that is not drained would stall every thread that logs).
#pragma once

#include <cstdint>
#include <string>

namespace zenoh::detail {

enum class LogCause {
  kLinkRefused,       // no room for another link or handshake
  kHandshakeEvicted,  // a stalled handshake gave its slot to a newer one
  kHandshakeFailed,   // TLS or INIT/OPEN exchange failed
  kThreadRefused,     // the system refused a thread for a link
  kLinkClosed,        // an open link closed on an error
  kLinkEnded,         // an open link ended normally
  kDeclarationRefused,  // a link would make the node keep more than its limits
  kLinkStalled,       // a link that does not read what waits for it was closed
  kAddressFull,         // a source address has all the links it may have
  kHolderEvicted,       // the node was full: the largest holder's links were closed
  kTooFast,             // a source address opened connections faster than its rate
  kMessageDiscarded,    // a fragmented message was too large, or found no room
  kCount,
};

// True when a line for `cause` may be written now. When it may, `note`
// receives "" or " (N more like it)" with the count held back since the
// last line of that cause, to append to the line.
bool log_allowed(LogCause cause, std::string& note);

}  // namespace zenoh::detail
