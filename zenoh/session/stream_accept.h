// What the runtime's handshake thread keeps for tcp/ and tls/ connections
// between their accept and their link: each waits, holding only its socket,
// until its first whole message (a ClientHello, an InitSyn) has come, and
// only then takes a handshake slot, driven by events like every other: no
// connection holds a thread, so thousands may wait and a thousand be in
// their handshake at once. The thread alone touches what is here, but for
// the counts the runtime keeps under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/link.h"
#include "zenoh/session/transport.h"

namespace zenoh::detail {

// What an epoll event points at.
struct LoopItem {
  enum class Kind : uint8_t { kWake, kListener, kConnection };
  explicit LoopItem(Kind k) : kind(k) {}
  const Kind kind;
};

struct StreamListener : LoopItem {
  explicit StreamListener(Listener* l) : LoopItem(Kind::kListener), listener(l) {}
  Listener* const listener;
  // Taking no connections until then (out of descriptors); zero when taking.
  std::chrono::steady_clock::time_point paused_until{};
};

struct StreamConnection : LoopItem {
  StreamConnection() : LoopItem(Kind::kConnection) {}

  enum class Stage : uint8_t {
    kWaiting,  // for its first whole message; holds its socket only
    kTls,      // tls/: in its TLS handshake
    kZenoh,    // in the INIT/OPEN exchange
    kEnded,    // closed; freed once the events at hand are handled
  };
  // What comes once `out` is written.
  enum class Then : uint8_t { kRead, kAdopt, kEnd };

  Stage stage = Stage::kWaiting;
  StreamListener* from = nullptr;
  Listener::Accepted accepted;  // the socket while it waits
  int socket = -1;              // its number, for epoll, whoever owns it
  std::string address;          // its source group
  std::chrono::steady_clock::time_point deadline;  // of its whole handshake
  HandshakeRate::Nanoseconds accepted_at = 0;
  // Bytes the first message needs before it is worth looking again.
  size_t first_need = 1;
  // Its steps once past its first message (a TLS handshake message either
  // way, a valid InitSyn): how long it went without one decides whether it
  // gives way.
  HandshakeProgress progress;
  bool vouched = false;  // its client certificate was verified
  // Its last step and whether it was vouched for, as Runtime::stream_slots_
  // has them.
  uint64_t indexed_moved = 0;
  bool indexed_vouched = false;
  std::unique_ptr<TlsServerHandshake> tls;
  std::unique_ptr<Link> link;
  std::unique_ptr<AcceptorHandshake> zenoh;
  wire::BatchReader reader;
  std::vector<uint8_t> out;  // to write
  size_t out_at = 0;         // of out, written
  Then then = Then::kRead;
  std::string why;           // why it is to end, once `out` went
  uint32_t events = 0;       // what epoll waits for on it
  // Where it is: in StreamAccept::waiting, handshaking or ended.
  std::list<StreamConnection>::iterator self;
};

// The loop's own state: its epoll, listeners and connections.
struct StreamAccept {
  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd: close() wakes the loop
  LoopItem wake{LoopItem::Kind::kWake};
  std::list<StreamListener> listeners;
  std::list<StreamConnection> waiting;      // in the order they came
  std::list<StreamConnection> handshaking;  // past their first message
  std::list<StreamConnection> ended;        // freed after each round of events
  // How many may wait, and be in their handshake, at once: set from the
  // descriptors at hand.
  size_t waiting_room = 0;
  size_t handshake_room = 0;
  std::vector<uint8_t> scratch;             // what a first message's look copies
  ~StreamAccept();
};

}  // namespace zenoh::detail
