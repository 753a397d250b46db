// A UDP socket and the QUIC connections on it, driven by one loop thread:
// a listener's socket carries every connection accepted on it, an opener's
// connected socket carries its one connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/waiting_handshakes.h"
#include "zenoh/link/quic_connection.h"

namespace zenoh::detail::quic {

// New handshakes per source group: the listener's rate and busiest sources.
using detail::HandshakeRate;
using detail::WaitingHandshakes;

class Endpoint : public Carrier {
 public:
  // Connections a listener holds that are not links yet (handshaking, or
  // waiting for their stream): at most this many in all and from one
  // address. When they are full, a new client takes the slot of one that
  // went longest without a step further (its first flight answered, its
  // handshake done), from the most suspect source groups
  // (HandshakeRate::give_way): not of one that got less far, as a flood
  // can answer our first flight and stall while a client waits on its
  // round trip. Only what a client did once it proved its address (a Retry
  // token, or an answer to our first flight) counts in its group's record.
  //
  // So many that a flood cannot turn them over while a client waits on its
  // round trip: a flood's handshakes stall at once and count as stalled
  // (HandshakeRate::kStalled, 500 ms) before a client on its way, so the
  // client is safe while some of the flood's are that old, that is while
  // slots > rate x (500 ms + the client's round trip). 1000 new handshakes a
  // second, about what the loop starts on one processor, and a client
  // 150 ms away each way need 800. Each holds about 108 KiB of heap (ngtcp2's
  // and GnuTLS's state) and no descriptor: all of them, about 110 MiB.
  static constexpr size_t kMaxUnaccepted = 1024;
  static constexpr size_t kMaxUnacceptedPerAddress = 8;
  // Beyond this many in all, or from one address, a client first proves it
  // receives at its address (a Retry and its token) before it costs any
  // state, so clients that never answer cannot fill the slots. Not scaled
  // with the slots: it bounds the handshakes, each a signature and a first
  // flight sent to an address nobody proved, that packets claiming any
  // address can make us start at once.
  static constexpr size_t kRetryAbove = 16;
  static constexpr size_t kRetryAbovePerAddress = 4;
  // How long a Retry token is good for.
  static constexpr Timestamp kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
  // All connections, links included: the unfinished ones, and room for the
  // router's 128 links twice over (links closing, an opener's own).
  static constexpr size_t kMaxConnections = kMaxUnaccepted + 256;
  // Connections made for new clients in one turn of the loop at most, the
  // quietest source groups first; the others' first packets are dropped (a
  // client sends its Initial again), so a flood of handshakes cannot delay
  // the links' datagrams, which each turn handles before anything else.
  static constexpr size_t kMaxNewPerTurn = 8;
  // Of the new clients of one tier in a turn, those from a source group
  // already holding this many unfinished handshakes come after the others:
  // a flood from a few hundred addresses, each with several under way,
  // cannot crowd out a client before the listener has anything against
  // them (with this many slots, it evicts none of theirs for a second or
  // more), while a client with one try left unfinished ranks as a flood
  // spread thin, with none or one each.
  static constexpr size_t kBusySource = 2;
  // Datagrams read in one turn.
  static constexpr size_t kBatch = 64;

  // fd: a bound (listener) or connected (opener) UDP socket, owned from now
  // on; -1 for none (datagrams are then dropped: the fuzz target drives the
  // endpoint by hand). `wildcard`: the listener is bound to any address, so
  // replies must leave from the address each packet came to.
  Endpoint(int fd, bool server, bool wildcard, std::shared_ptr<TlsContext> tls, const QuicOptions& opt,
           std::string locator);
  ~Endpoint() override;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Starts the loop thread.
  void start();
  // Opener: the one connection this socket carries.
  void adopt(std::shared_ptr<Connection> conn, const std::string& peer);
  // A connection whose client opened its stream, and its addresses.
  struct Incoming {
    std::shared_ptr<Connection> conn;
    std::string local;        // "host:port" the client wrote to
    std::string remote;       // "host:port" of the client
    std::string remote_host;  // the client's source group (socket_util.h)
  };
  // Listener: waits up to timeout_ms for the next one; no connection when
  // none came or after stop_accepting().
  Incoming accept(int timeout_ms);
  // Listener: refuses new connections and closes those not yet accepted.
  void stop_accepting();
  const std::string& locator() const { return locator_; }

  // One loop step each; public so the fuzz target can drive an endpoint
  // without a socket or thread.
  void handle_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size, Timestamp now);
  // Runs due timers and drops finished connections; returns the next time
  // something is due.
  Timestamp handle_timers(Timestamp now);
  size_t connection_count();
  // Listener: connections made for new clients, and datagrams dropped
  // before they reached one, by why.
  struct Counts {
    uint64_t made = 0;          // connections for new clients
    uint64_t deferred = 0;      // new clients past kMaxNewPerTurn in a turn
    uint64_t too_fast = 0;      // new clients whose source group used up its handshakes
    uint64_t kernel_drops = 0;  // by the kernel, the socket's receive buffer full
  };
  Counts counts() const;

  // Carrier
  void send_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size) override;
  void cid_issued(const ngtcp2_cid& cid, Connection* conn) override;
  void cid_retired(const ngtcp2_cid& cid) override;
  void wake_at(Timestamp when) override;
  void schedule(Connection* conn, Timestamp when) override;
  bool receive_until(int wake_fd, Timestamp deadline) override;

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::string local, peer, peer_host;
    bool handed_out = false;  // given to accept() or adopted by an opener
    bool proven = false;      // came with a valid Retry token
    bool evicted = false;     // closed to make room for a newer client
    Timestamp since = 0;      // when its connection was made
    // Not handed out: its last step (since, or when its progress last
    // changed) and whether its peer is vouched for, as waiting_ has them.
    Timestamp moved = 0;
    bool vouched = false;
    Timestamp timer = kNever;  // its time in timers_ (kNever: not there)
    std::vector<std::string> cids;  // its connection IDs in by_cid_
  };
  // What a listener does with a client's first Initial.
  enum class Admission {
    kCreate,
    kRetry,     // it proves its address first
    kRefuse,    // every slot holds a link, or its group stands out and all are taken
    kTooFast,   // its source group used up its handshakes
    kDeferred,  // enough were made in this turn
  };
  // A datagram read in this turn, in the endpoint's buffers.
  struct Datagram {
    uint8_t* data = nullptr;
    size_t size = 0;
    sockaddr_storage local{}, remote{};
    ngtcp2_path path{};
  };
  // A new client's first Initial met in this turn.
  struct Newcomer {
    HandshakeRate::Tier tier;  // of its source group: the lowest first
    bool busy;      // its group holds kBusySource unfinished handshakes or more
    size_t index;   // into rx_
    std::string host;  // its source group
  };
  void loop();
  void receive_all();
  // Reads up to kBatch datagrams into rx_; how many.
  size_t read_batch();
  void handle_batch(size_t n, Timestamp now);
  // The connection the datagram belongs to, or null; *linked when that
  // one is a link (handed out), *unknown when it belongs to none and a
  // listener that accepts might make one for it.
  Connection* find(const uint8_t* data, size_t size, bool* linked, bool* unknown);
  void deliver(Connection* c, const ngtcp2_path& path, const uint8_t* data, size_t size, Timestamp now);
  // Hands the datagram to its connection, or to a new one for a new client
  // from source group *host (worked out when null); true when it made one.
  bool dispatch(const ngtcp2_path& path, const uint8_t* data, size_t size, const std::string* host, Timestamp now,
                bool may_create);
  // Listener: a connection for the client whose Initial is `hd`, from
  // source group `host`, unless it must first prove its address (answered
  // with a Retry), nothing can make room for it, its group asked too often
  // or, without `may_create`, this turn made enough.
  Connection* admit(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const std::string& host, Timestamp now,
                    bool may_create);
  // With mu_ held: whether a client from `host` gets a connection now; sets
  // *victim to the unfinished connection to close first to make room.
  Admission admission_locked(const std::string& host, bool validated, bool may_create, Timestamp now,
                             std::shared_ptr<Connection>* victim);
  // With mu_ held: the unfinished connection to close for a new client
  // (from `only_host` alone when given); null when every slot holds a link.
  std::shared_ptr<Connection> victim_locked(const std::string* only_host, Timestamp now);
  // With mu_ held: something was recorded for the group in rate_.
  void recorded_locked(const std::string& host, Timestamp now) { waiting_.recorded(host, now); }
  // With mu_ held: the connection's next time becomes `when` (kNever: none).
  void arm_locked(Connection* c, Entry& e, Timestamp when);
  void send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, Timestamp now);
  // Once a second at most, what was dropped since the last line.
  void log_drops(Timestamp now);
  // Hands out a connection whose stream opened, drops a finished one.
  // False when the connection is gone.
  bool settle(Connection* conn);
  void log_refusal(const std::string& peer, const std::string& why);

  const int fd_;
  const bool server_;
  const bool wildcard_;
  const std::shared_ptr<TlsContext> tls_;
  const QuicOptions opt_;
  const std::string locator_;          // "quic/host:port" of the socket, for log lines
  sockaddr_storage local_{};           // the socket's own address
  socklen_t local_len_ = 0;
  int wake_fd_ = -1;                   // eventfd: a connection wants the loop earlier
  uint8_t token_secret_[32] = {};      // keys Retry tokens; made at start, never leaves the process

  std::mutex mu_;                      // guards the fields below
  std::condition_variable accept_cv_;  // a connection became ready, or accepting stopped
  std::unordered_map<Connection*, Entry> conns_;   // entries stay put while others come and go
  std::unordered_map<std::string, Connection*> by_cid_;
  // Connection IDs issued before their connection's entry exists (while
  // Connection::accept() runs), moved to the entry when it is made.
  std::unordered_map<Connection*, std::vector<std::string>> early_cids_;
  // Each connection's next time (Entry::timer), so that the loop visits
  // only those due.
  std::set<std::pair<Timestamp, Connection*>> timers_;
  std::deque<std::shared_ptr<Connection>> ready_;
  bool accepting_ = true;
  size_t refusals_logged_ = 0;         // log lines about refused clients in this second
  size_t refusals_quiet_ = 0;          // refused clients not logged in this second
  Timestamp refusal_window_ = 0;
  HandshakeRate rate_;                 // new handshakes per source group, of clients that proved their address
  HandshakeRate unproven_;             // tokens only: handshakes taken at the address's word
  WaitingHandshakes waiting_{rate_};   // the entries not handed out, by source group, tier and last step

  // Held by the one thread that receives datagrams or runs timers (the loop,
  // or a reader in receive_until()): connections are removed only under it.
  std::mutex step_mu_;
  // One reader at a time waits on the socket itself (more would all wake
  // for every datagram); the loop leaves the socket to it meanwhile.
  std::atomic<bool> socket_claimed_{false};
  std::atomic<int> readers_waiting_{0};          // other readers, waiting to be handed their data
  std::atomic<bool> loop_on_socket_{false};      // the loop waits on the socket; written by the loop
  std::atomic<Timestamp> planned_wake_{kNever};  // when the loop means to wake; written by the loop and by wake_at
  std::atomic<bool> stopping_{false};            // written by the destructor, read by the loop
  std::thread thread_;
  std::vector<Connection*> scratch_;             // under step_mu_

  // The turn's datagrams and their buffers, made once; under step_mu_.
  std::unique_ptr<uint8_t[]> rx_bytes_;
  std::vector<Datagram> rx_;
  std::vector<mmsghdr> rx_msgs_;
  std::vector<iovec> rx_iov_;
  std::vector<std::array<uint8_t, 256>> rx_control_;
  std::vector<size_t> later_;
  std::vector<Newcomer> newcomers_;

  std::atomic<uint64_t> made_{0};                // written under step_mu_, read by counts()
  std::atomic<uint64_t> deferred_{0};            // written under step_mu_, read by counts()
  std::atomic<uint64_t> too_fast_{0};            // written under step_mu_, read by counts()
  std::atomic<uint64_t> kernel_drops_{0};        // the socket's count (SO_RXQ_OVFL); as above
  Counts drops_logged_;                          // under step_mu_: as of the last log line
  Timestamp drops_logged_at_ = 0;                // under step_mu_
  std::string too_fast_last_;                    // under step_mu_: the last group refused as too fast
};

}  // namespace zenoh::detail::quic
