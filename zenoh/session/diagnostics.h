// What a session tells tests and the router program about itself beyond
// the public API. Kept out of zenoh.hxx: callers of the API never need it.
#pragma once

#include <cstddef>

namespace zenoh {

class Session;

namespace detail {

// What became of the tcp/ and tls/ handshakes a session accepted.
struct HandshakeStats {
  size_t evicted = 0;          // given up to make room for a newer connection
  size_t evicted_ended = 0;    // of those, whose threads have ended
  double longest_end_ms = 0;   // the longest from an eviction to its thread's end
  double mean_end_ms = 0;
  size_t refused_no_room = 0;  // connections refused as no handshake could make room
  size_t most_threads = 0;     // handshake threads at once, at most
};
HandshakeStats session_handshake_stats(const Session& s);

}  // namespace detail
}  // namespace zenoh
