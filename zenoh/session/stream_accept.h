// What the runtime's accept thread keeps for tcp/ and tls/ connections
// between their accept and their link: each waits, holding only its socket,
// until its first whole message (a ClientHello, an InitSyn) has come, and
// only then takes a handshake slot, driven by events like every other: no
// connection holds a thread, so thousands may wait and a thousand be in
// their handshake at once. The accept thread alone touches what is here,
// but for the counts the runtime keeps under its lock and the TLS steps it
// hands to the handshake threads (StreamWork).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    kDraining, // tls/: refused, its alert sent; what the client still sends is read out before the close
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
  // Bytes the first message needs before it is worth looking again, and
  // what its socket is set to wake the loop for (SO_RCVLOWAT), so that
  // bytes trickled a few at a time cost no wake-up each.
  size_t first_need = 1;
  size_t low_water = 1;
  // Times its socket woke the loop before its first message was whole.
  size_t first_wakeups = 0;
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
  uint32_t events = 0;       // what epoll waits for on it; 0: not in the epoll set
  // A handshake thread is stepping its TLS: the loop neither steps nor
  // frees it, nor waits for its events, until the step comes back.
  bool busy = false;
  // Which of StreamWork's queues holds it (-1: none, or a thread took it)
  // and where: guarded by StreamWork's lock.
  int queued = -1;
  std::list<StreamConnection*>::iterator queued_at;
  // The step's outcome: written by the handshake thread, read by the loop
  // once it came back (StreamWork's lock orders the two).
  TlsServerHandshake::Step stepped = TlsServerHandshake::Step::kWantRead;
  std::string stepped_why;
  size_t drained = 0;        // kDraining: bytes read out
  size_t drain_reads = 0;    // kDraining: reads that brought some
  // Where it is: in StreamAccept::waiting, handshaking, draining, ended or
  // retired.
  std::list<StreamConnection>::iterator self;
};

// Threads that run the expensive steps of tls/ handshakes (the key
// exchange and signature a ClientHello asks for, a client certificate's
// check), so that they spread over the processors the router has while one
// thread keeps the rooms' rules. A connection is posted by the loop, stepped
// by one thread, and comes back through collect(); the loop is woken by its
// eventfd when the first of a batch comes back.
class StreamWork {
 public:
  using Step = std::function<void(StreamConnection&)>;
  StreamWork() = default;
  StreamWork(const StreamWork&) = delete;
  StreamWork& operator=(const StreamWork&) = delete;
  ~StreamWork() { stop(); }
  // Starts up to `threads` threads running `step`; how many did start (a
  // thread that cannot start is logged; with none the loop steps itself).
  size_t start(size_t threads, int wake_fd, Step step);
  // Lets each thread finish its step and joins them; what was posted and
  // not stepped is left for the caller to collect (stepped or not).
  void stop();
  size_t threads() const { return threads_.size(); }
  // Which steps go first: those of handshakes under way (in the order
  // they came), then first steps from addresses with nothing against them,
  // then those of addresses that left handshakes unfinished lately; first
  // steps newest first, so that when more come than the threads get
  // through, a newcomer does not wait behind all that came before it (which
  // stall meanwhile, and give way).
  enum Lane { kUnderWay, kFirst, kFirstMarked, kLanes };
  // The loop's: a connection to step.
  void post(StreamConnection* c, Lane lane);
  // The loop's: takes back a connection no thread has begun to step; false
  // when one has (it comes back through collect()).
  bool cancel(StreamConnection* c);
  // The loop's: the connections whose step is done, into `out`; after
  // stop(), also those never stepped.
  void collect(std::vector<StreamConnection*>& out);
  // How many steps ran at once, at most.
  size_t most_at_once() const;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<StreamConnection*> lanes_[kLanes];  // guarded by mu_; posted, not yet taken
  std::vector<StreamConnection*> done_;   // guarded by mu_; stepped, for the loop
  size_t stepping_ = 0;                   // guarded by mu_
  size_t most_ = 0;                       // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  int wake_fd_ = -1;                      // set before the threads start
  Step step_;                             // set before the threads start
  std::vector<std::thread> threads_;      // the loop's
};

// The loop's own state: its epoll, listeners and connections.
struct StreamAccept {
  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd: close() wakes the loop
  LoopItem wake{LoopItem::Kind::kWake};
  std::list<StreamListener> listeners;
  std::list<StreamConnection> waiting;      // in the order they came
  std::list<StreamConnection> handshaking;  // past their first message
  std::list<StreamConnection> draining;     // refused tls/ ones reading out their client's last bytes
  std::list<StreamConnection> ended;        // freed after each round of events
  // Ended while a handshake thread stepped them: freed once they come back.
  std::list<StreamConnection> retired;
  StreamWork work;
  std::vector<StreamConnection*> stepped;  // scratch of collect()
  // How many may wait, and be in their handshake, at once: set from the
  // descriptors at hand.
  size_t waiting_room = 0;
  size_t handshake_room = 0;
  // When deadlines are next looked at (zero: nothing held has one), and
  // when they last were.
  std::chrono::steady_clock::time_point next_sweep{};
  std::chrono::steady_clock::time_point swept{};
  std::vector<uint8_t> scratch;             // what a first message's look copies
  ~StreamAccept();
};

}  // namespace zenoh::detail
