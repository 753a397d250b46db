// What a session tells tests and the router program about itself beyond
// the public API. Kept out of zenoh.hxx: callers of the API never need it.
#pragma once

#include <cstddef>

namespace zenoh {

class Session;

namespace detail {

// What became of the connections a session accepted.
struct HandshakeStats {
  size_t evicted = 0;          // handshakes given up to make room for a newer one
  size_t waiting_evicted = 0;  // tcp/, tls/: connections given up before their first message, to make room
  size_t refused_no_room = 0;  // connections refused as nothing could make room
  size_t most_waiting = 0;     // tcp/, tls/: connections waiting for their first message at once, at most
  size_t most_in_progress = 0; // tcp/, tls/: handshakes past their first message at once, at most
  size_t waiting_room = 0;     // tcp/, tls/: how many may wait for their first message
  size_t handshake_room = 0;   // tcp/, tls/: how many may be past it, in their handshake
  size_t open_files = 0;       // the process's soft limit on open files, as the session saw it
  size_t handshake_threads = 0; // tcp/, tls/: threads stepping TLS handshakes beside the accept thread
  size_t most_stepping = 0;     // tcp/, tls/: TLS handshake steps running at once, at most
  uint64_t accept_wakeups = 0;  // tcp/, tls/: times the accept thread woke for events
  size_t over_budget = 0;       // tcp/, tls/: connections ended for what they sent before their link (ReadBudget)
  size_t most_draining = 0;     // tls/: refused connections read out at once, at most
  // quic/ links' INIT/OPEN exchanges, each on a thread of its own:
  size_t evicted_ended = 0;    // of those evicted, whose threads have ended
  double longest_end_ms = 0;   // the longest from an eviction to its thread's end
  double mean_end_ms = 0;
  size_t most_threads = 0;     // handshake threads at once, at most
};
HandshakeStats session_handshake_stats(const Session& s);

}  // namespace detail
}  // namespace zenoh
