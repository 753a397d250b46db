// The session runtime: local entities, links to other nodes, routing of puts
// and queries, and the threads that run them (accept, connect, timer, and two
// per link).
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "zenoh/config.h"
#include "zenoh/include/zenoh.hxx"
#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/link.h"
#include "zenoh/link/waiting_handshakes.h"
#include "zenoh/session/diagnostics.h"
#include "zenoh/session/key_index.h"
#include "zenoh/session/limits.h"
#include "zenoh/session/stream_accept.h"
#include "zenoh/session/transport.h"

namespace zenoh::detail {

class Runtime;

// A local subscriber or queryable. The drop callback runs when the last
// holder lets go, which is after the last data callback.
struct SubscriberEntry {
  uint32_t id = 0;
  std::string wire_key;  // the key as sent to other nodes (namespace applied)
  std::function<void(const Sample&)> callback;
  std::function<void()> on_drop;
  std::recursive_mutex call_mutex;  // held while the callback runs; undeclare waits on it
  bool undeclared = false;          // guarded by call_mutex
  ~SubscriberEntry();
};

struct QueryableEntry {
  uint32_t id = 0;
  std::string wire_key;
  bool complete = false;
  std::function<void(const Query&)> callback;
  std::function<void()> on_drop;
  std::recursive_mutex call_mutex;
  bool undeclared = false;
  ~QueryableEntry();
};

// A query this session sent, waiting for replies.
struct PendingGet {
  uint32_t rid = 0;
  std::string wire_key;
  std::string name_space;
  std::function<void(const Reply&)> callback;
  std::function<void()> on_drop;
  std::recursive_mutex call_mutex;      // replies are delivered one at a time
  bool finished = false;                // guarded by call_mutex; later replies are discarded
  std::thread::id delivering;           // guarded by call_mutex; the thread inside a reply callback
  bool drop_deferred = false;           // guarded by call_mutex; finish() came from inside a reply
  std::set<uint64_t> waiting_links;     // links whose final answer is missing; guarded by Runtime::mu_
  int local_pending = 0;                // local queryables still answering; guarded by Runtime::mu_
  SteadyClock::time_point deadline;

  // Ends the query once: waits for a reply being delivered, then runs the
  // drop callback. Never call it with Runtime::mu_ held.
  void finish();
  // Delivers one reply unless the query has ended.
  void deliver(const Reply& r);
  ~PendingGet() { finish(); }
};

// Sends the one final answer to a request received from a link, when the
// last query object made for it goes.
struct RemoteFinal {
  std::weak_ptr<Transport> transport;
  uint32_t rid = 0;
  uint8_t qos = wire::qos::kDefault;
  ~RemoteFinal();
};

// A query received by a local queryable. The final answer goes out when the
// last holder lets go.
struct IncomingQuery {
  std::weak_ptr<Runtime> runtime;
  KeyExpr key;
  std::string wire_key;
  std::string parameters;
  std::optional<Bytes> payload;
  std::optional<Encoding> encoding;
  uint32_t rid = 0;
  uint8_t qos = wire::qos::kDefault;
  uint32_t queryable_id = 0;
  std::weak_ptr<Transport> transport;  // remote query: where the answers go
  std::shared_ptr<RemoteFinal> remote_final;
  std::shared_ptr<PendingGet> local;   // local query: whose callback gets them

  explicit IncomingQuery(KeyExpr k) : key(std::move(k)) {}
  ~IncomingQuery();
};

class Runtime : public std::enable_shared_from_this<Runtime>, public TransportOwner {
 public:
  // Opens listeners and connections; on failure returns null with the reason.
  static std::shared_ptr<Runtime> open(const SessionConfig& cfg, std::string* why);
  ~Runtime() override;

  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Publishes on a key already in wire form (see to_wire).
  bool put(std::string_view wire_key, const uint8_t* data, size_t size, const Encoding& enc, uint8_t qos,
           bool reliable);
  // The key as other nodes see it: the session's namespace in front.
  std::string to_wire(const std::string& key) const;
  uint32_t declare_subscriber(const std::string& key, std::function<void(const Sample&)> cb,
                              std::function<void()> drop);
  uint32_t declare_queryable(const std::string& key, bool complete, std::function<void(const Query&)> cb,
                             std::function<void()> drop);
  void undeclare_subscriber(uint32_t id);
  void undeclare_queryable(uint32_t id);
  bool get(const std::string& key, const std::string& parameters, const std::optional<Bytes>& payload,
           const std::optional<Encoding>& encoding, wire::QueryTarget target, uint64_t timeout_ms, uint8_t qos,
           std::function<void(const Reply&)> cb, std::function<void()> drop);

  // Sends a reply of a query; false when it cannot (the key does not
  // intersect the query's key).
  bool reply(IncomingQuery& q, const KeyExpr& key, const uint8_t* data, size_t size, const Encoding& enc);
  bool reply_err(IncomingQuery& q, const uint8_t* data, size_t size, const Encoding& enc);
  void finish_incoming(IncomingQuery& q);

  // TransportOwner
  bool on_network_message(Transport& t, const wire::NetworkMessage& msg, bool reliable) override;
  void on_transport_closed(Transport& t) override;
  std::shared_ptr<SendBudget> send_budget() override { return send_budget_; }
  std::shared_ptr<ReassemblyBudget> reassembly_budget() override { return reassembly_budget_; }

  const wire::ZenohId& zid() const { return self_.zid; }
  // Number of links currently open (for tests and diagnostics).
  size_t link_count() const;
  HandshakeStats handshake_stats() const;

  // Runs the handshake on a link that is already connected (as the side
  // that accepted it, or the side that opened it) and starts its transport
  // (for feeding generated traffic in tests and fuzzing).
  bool handshake_link(std::unique_ptr<Link> link, bool as_opener, std::string* why);

 private:
  // Removes a local subscriber or queryable, tells every peer, then waits for
  // a callback of it still in progress (unless this thread is running it).
  template <typename Entry>
  void undeclare_entity(std::map<uint32_t, std::shared_ptr<Entry>>& entries, uint32_t id);

  enum class EntityKind { kSubscriber, kQueryable };

  // A subscriber or queryable this node tells other nodes about: one of its
  // own, or (as a router) one that a link declared, passed on to the others
  // under an id of this node.
  struct Announced {
    EntityKind kind = EntityKind::kSubscriber;
    std::string wire_key;
    bool complete = false;
    uint64_t origin = 0;           // the link it came from; 0 = this session's own
    std::bitset<kMaxLinks> told;   // by link slot: the links it was declared to
  };
  static int kind_slot(EntityKind k) { return k == EntityKind::kSubscriber ? 0 : 1; }

  // What is announced at one key, by kind (subscribers, queryables): the
  // entities as (origin, id), so those of one origin sit together.
  struct AnnouncedAt {
    std::set<std::pair<uint64_t, uint32_t>> entities[2];
    bool empty() const { return entities[0].empty() && entities[1].empty(); }
  };
  // What a link declared at one key.
  struct RemoteAt {
    uint32_t subscribers = 0;
    uint32_t queryables = 0;
    uint32_t complete_queryables = 0;
    bool empty() const { return subscribers == 0 && queryables == 0; }
  };
  // The interests a link keeps on one key, by kind (subscribers, queryables):
  // how many want every declaration, and the aggregate ones by whether their
  // one declaration is out now (active) or not (idle).
  struct InterestsAt {
    uint32_t plain[2] = {0, 0};
    std::set<uint32_t> idle[2];
    std::set<uint32_t> active[2];
    bool empty() const {
      return plain[0] == 0 && plain[1] == 0 && idle[0].empty() && idle[1].empty() && active[0].empty() &&
             active[1].empty();
    }
  };
  // What other nodes make this one keep (see limits.h).
  struct Usage {
    size_t declarations = 0;
    size_t interests = 0;
    size_t key_bytes = 0;
    size_t key_chunks = 0;
    size_t middle_globs = 0;  // router only: in the index of what links subscribe to or serve
  };

  // An interest a link keeps (future mode): what it wants to hear of.
  struct KeptInterest {
    uint8_t options = 0;            // K|S|Q|T|A bits
    bool restricted = false;        // only entities meeting `key`
    std::string key;                // resolved wire key
    uint16_t reply_scope = 0;       // how an aggregate answer names the key: this scope
    std::string reply_suffix;       // and suffix, with the receiver's mapping
    uint32_t aggregate_subscriber = 0;  // id of the aggregate declared for it (0: none now)
    uint32_t aggregate_queryable = 0;
  };

  struct Peer {
    std::shared_ptr<Transport> transport;
    size_t slot = 0;          // its bit in Announced::told
    std::string address;      // source address (what it connected from, or to); "" when unknown
    Usage usage;              // what it makes this node keep
    std::map<uint16_t, std::string> remote_ids;  // expression ids the peer declared
    std::map<uint32_t, std::string> remote_subscribers;
    std::map<uint32_t, std::pair<std::string, bool>> remote_queryables;  // key, complete
    std::map<uint32_t, uint32_t> forwarded_subscribers;  // router: the peer's id -> id announced to others
    std::map<uint32_t, uint32_t> forwarded_queryables;
    std::map<uint32_t, KeptInterest> interests;  // by the peer's interest id
    KeyIndex<RemoteAt> remote_index;             // its subscribers and queryables by key
    KeyIndex<InterestsAt> interest_index;        // its restricted future interests by key
    uint32_t unrestricted_plain[2] = {0, 0};     // its unrestricted, non-aggregate future interests by kind
    size_t forwarded_queries = 0;                // router: its queries passed on and not yet ended
    bool received_initial_final = false;
  };

  // A query received from one link and passed on to others (router). The
  // final answer goes to its origin when every target gave its own (or left
  // or the time ran out) and every local handler let go of it.
  struct ForwardedQuery {
    uint64_t origin = 0;
    uint32_t origin_rid = 0;
    std::string wire_key;
    std::shared_ptr<RemoteFinal> final_guard;
    std::set<uint64_t> waiting;  // target links that owe their final answer
    SteadyClock::time_point deadline;
  };
  struct Connector {
    std::vector<Locator> candidates;  // tried in order; fixed after open()
    std::thread thread;
    bool first_attempt_done = false;  // guarded by mu_
    bool connected = false;           // guarded by mu_
    uint64_t transport_id = 0;        // guarded by mu_
    Link* handshaking = nullptr;      // guarded by mu_; shut by close() to end a handshake early
    // "<endpoint>: <why>" of its last failed attempt; guarded by mu_, written
    // by its thread, read by open() to say why no endpoint was reached.
    std::string last_failure;
  };
  struct PendingAccept {
    std::thread thread;
    std::atomic<bool> done{false};        // set by its thread as it ends
    std::atomic<bool> cancel{false};      // set to end it early (eviction, close)
    // Its steps (first bytes, TLS handshake messages, a valid InitSyn),
    // marked by its thread: how long it has gone without one decides
    // whether it gives way.
    HandshakeProgress progress;
    // Set by its thread once its client certificate was verified.
    std::atomic<bool> vouched{false};
    Link* handshaking = nullptr;          // guarded by mu_
    bool evicted = false;                 // guarded by mu_
    SteadyClock::time_point evicted_at;   // guarded by mu_
    std::string address;                  // source address; fixed before the thread starts
  };
  struct ListenerSlot {
    std::unique_ptr<Listener> listener;
    std::thread thread;
  };

  explicit Runtime(const SessionConfig& cfg);
  bool from_wire(const std::string& wire_key, std::string& key) const;
  bool resolve(const Peer& p, const wire::WireExpr& e, std::string& out) const;

  // tcp/ and tls/ listeners: one thread takes their connections in and
  // drives every handshake by events (stream_accept.h).
  void stream_loop();
  // Takes in what the listener's queue holds.
  void stream_accept(StreamListener& l);
  // A new connection: refused, or waiting for its first message.
  void stream_admit(StreamListener& l, Listener::Accepted conn, const std::string& address);
  // Whether a waiting connection's first message has come: it then takes a
  // handshake slot (or ends when it is no first message of ours).
  // `events`: what epoll said of it (0 when looked at unasked).
  void stream_look(StreamConnection& c, uint32_t events);
  // Wakes the loop for its socket only once it holds `bytes`.
  void stream_low_water(StreamConnection& c, size_t bytes);
  void stream_promote(StreamConnection& c);
  // Moves a handshake on as far as it goes without waiting; a TLS step
  // goes to a handshake thread when there are any.
  void stream_step(StreamConnection& c);
  // Hands its TLS step to a handshake thread.
  void stream_post(StreamConnection& c, StreamWork::Lane lane);
  // What a TLS step came to (c.stepped): true when its TLS is done and the
  // INIT/OPEN exchange is next.
  bool stream_tls_stepped(StreamConnection& c);
  // Takes back the connections the handshake threads stepped.
  void stream_collect();
  // A refused tls/ connection: its alert is out; what its client still
  // sends is read out, within bounds, before the socket closes.
  void stream_drain(StreamConnection& c, const std::string& why);
  void stream_read_out(StreamConnection& c);
  void stream_hand_over(StreamConnection& c);
  enum class StreamEnd { kGaveUp, kEvicted, kRefused, kClosing };
  // Ends a connection now (mu_ held): its socket closes, its counts and its
  // address's record are brought up to date; `why` is logged as failures are.
  void stream_end_locked(StreamConnection& c, StreamEnd how, const std::string& why);
  // Waits for `events` on it from now on (and for urgent data, with any).
  void stream_watch(StreamConnection& c, uint32_t events);
  // Its peer sent urgent data: ended at once.
  void stream_urgent(StreamConnection& c);
  // Ends those past their deadline, and takes connections again where it
  // paused for want of descriptors; then looks for the next deadline.
  void stream_sweep();
  // Something held has a deadline `when`: the loop wakes for it.
  void stream_due(SteadyClock::time_point when);
  // Of the handshakes past their first message, the one that gives way to a
  // newcomer (from `only_address` alone when not null); null when none.
  StreamConnection* stream_victim_locked(const std::string* only_address, HandshakeRate::Nanoseconds now);
  // Tells stream_slots_ of the connection's latest step, if it took one.
  void stream_reindex(StreamConnection& c);
  // Handshakes from an address, waiting or in progress, on every listener.
  size_t pending_from_locked(const std::string& address) const;
  // Records in accept_rate_ what became of a connection from `address`, and
  // has stream_slots_ see the address's tier again.
  enum class Became { kGaveUp, kEvicted, kLinked };
  void record_locked(const std::string& address, Became what, HandshakeRate::Nanoseconds now);

  // Sets up the stream thread's epoll for the tcp/ and tls/ listeners (none
  // when there are none); `open_files` sizes the room for waiting ones.
  bool open_streams(size_t open_files, std::string* why);
  void accept_loop(ListenerSlot* slot);
  // The INIT/OPEN exchange of one accepted quic/ link, on its own thread:
  // true when it became a link.
  bool serve_accepted(Listener& listener, Listener::Accepted conn, PendingAccept& pa);
  void reap_accepts_locked();
  // Frees a handshake slot for a connection from `address`, which has
  // `links_held` links open, if it needs one, by ending the handshake that
  // gives way (see victim_locked). False when none can be had.
  bool make_room_locked(const std::string& address, size_t links_held, HandshakeRate::Nanoseconds now);
  // The handshake that gives way to a newcomer (HandshakeRate::give_way):
  // of those that went longest without a step further, from the most
  // suspect source groups; from `only_address` alone when not null. Null
  // when none is in progress.
  PendingAccept* victim_locked(const std::string* only_address, HandshakeRate::Nanoseconds now);
  // Open links from a source address.
  size_t links_from_locked(const std::string& address) const;
  void evict_locked(PendingAccept& pa, HandshakeRate::Nanoseconds now);
  // A handshake's thread is ending, with a link or not: counts how long it
  // took after its eviction, or that it ended unfinished.
  void handshake_ended(PendingAccept& pa, bool linked);
  // Makes an unfinished handshake end now, at whatever step it is.
  void interrupt_locked(PendingAccept& pa);
  void connect_loop(Connector* c);
  bool try_connect(Connector* c, const Locator& where, std::string& why);
  void timer_loop();
  // Registers a transport whose handshake succeeded and starts it.
  bool adopt(std::unique_ptr<Link> link, const TransportParams& params, wire::BatchReader reader,
             Connector* connector, const std::string& address);
  // Forgets a link that closed or was replaced: what it declared is
  // withdrawn, what it held is given back, its transport goes to be joined.
  void drop_peer_locked(std::map<uint64_t, Peer>::iterator it);

  // Declarations (mu_ held). A link hears of every announced entity when it
  // takes them all (peers; a client's router), otherwise only of those its
  // interests ask for (a router's clients).
  bool takes_all_declarations(const Peer& p) const;
  // Queries go to a link that has declared nothing matching yet when it
  // cannot have announced itself fully: a peer before its initial
  // DeclareFinal, and a client's router.
  bool forward_blindly(const Peer& p) const;
  // Data goes to a link that declared a subscriber for it, and all of a
  // client's to its router; never blindly to a peer before its
  // DeclareFinal. A subscriber the peer declares after its DeclareFinal,
  // and that is known here only later, would otherwise get a stream's
  // records until that DeclareFinal was handled and then none until its
  // declaration was: a hole in the middle of a reliable stream. Routed by
  // declarations alone, it misses only records from before it was known.
  bool takes_all_data(const Peer& p) const;
  // A link is sent a query for `wire_key` when it declared a queryable for it
  // (a complete one for AllComplete) or takes everything blindly.
  bool wants_query(Peer& p, const std::string& wire_key, wire::QueryTarget target);
  void link_opened_locked(uint64_t id, Peer& p);
  void announce_locked(uint32_t id, Announced a);
  void withdraw_locked(uint32_t id);
  void declare_to_locked(Peer& p, uint32_t id, Announced& a, std::optional<uint32_t> interest_id);
  // True when something announced (not by `link`) of that kind meets `key`.
  bool announced_meets_locked(uint64_t link, const std::string& key, bool subscriber);
  // Adds a future interest of p to its index, or takes it out.
  void index_interest_locked(Peer& p, uint32_t id, const KeptInterest& k, bool add);
  // Declares (or undeclares) the aggregate answer `id` of an interest.
  void send_aggregate_locked(Peer& p, const KeptInterest& k, bool subscriber, uint32_t id, bool declare,
                             std::optional<uint32_t> interest_id);
  // What p's declarations may add: true when `more` keeps p, its address
  // and the node within their limits, the node's made room for by closing
  // the links of the largest holder when p holds less; otherwise logs the
  // refusal of `what`.
  bool admit_locked(const Transport& t, const Peer& p, const Usage& more, const char* what);
  // Closes the links holding the most of `used` (those of one source
  // address, or one link of unknown source) when they hold more than p's
  // would with `more`; false when none does.
  bool evict_largest_locked(const Transport& t, const Peer& p, const Usage& more, size_t Usage::*used,
                            size_t limit, const char* resource);
  // Counts what p makes the node keep, or stops counting it (add false).
  void charge_locked(Peer& p, const Usage& u, bool add);
  // Runs `change` on one of p's key indexes and counts the nodes it made or
  // freed as p's chunks of keys: what the link's keys hold in the indexes,
  // shared beginnings once; and in a router, the globs with a middle it
  // made or freed in the index of what p subscribes to or serves.
  template <class Index, class Change>
  void reindex_locked(Peer& p, Index& index, Change&& change) {
    const bool globs = cfg_.mode == Mode::Router && std::is_same_v<Index, KeyIndex<RemoteAt>>;
    const size_t before = index.nodes(), globs_before = globs ? index.middle_globs() : 0;
    change();
    const size_t after = index.nodes(), globs_after = globs ? index.middle_globs() : 0;
    Usage grown, shrunk;
    (after > before ? grown : shrunk).key_chunks = after > before ? after - before : before - after;
    (globs_after > globs_before ? grown : shrunk).middle_globs =
        globs_after > globs_before ? globs_after - globs_before : globs_before - globs_after;
    charge_locked(p, grown, true);
    charge_locked(p, shrunk, false);
  }
  // The globs with a middle that subscribing (or serving) `key` would add
  // to p's index: in a router only.
  size_t new_middle_globs(const Peer& p, const std::string& key) const {
    return cfg_.mode == Mode::Router ? p.remote_index.new_middle_globs(key) : 0;
  }
  // Ends forwarded queries whose targets are all done, whose time ran out or
  // whose origin left; their final guards are moved to `done`, to be
  // released (which sends the final answers) without mu_.
  void settle_forwarded_locked(std::vector<std::shared_ptr<RemoteFinal>>& done);
  void end_forwarded_locked(std::map<uint32_t, ForwardedQuery>::iterator it,
                            std::vector<std::shared_ptr<RemoteFinal>>& done);

  // Sends one answer to a query received from a link.
  bool send_response(IncomingQuery& q, const std::string& wire_key, const wire::ResponseBody& body);
  uint32_t new_entity_id_locked();
  uint32_t new_rid_locked();

  void handle_push(Transport& t, const wire::Push& m, bool reliable);
  bool handle_declare(Transport& t, const wire::Declare& m);  // false: close the link
  void handle_request(Transport& t, const wire::Request& m);
  void handle_response(Transport& t, const wire::Response& m);
  void handle_response_final(Transport& t, const wire::ResponseFinal& m);
  bool handle_interest(Transport& t, const wire::Interest& m);  // false: close the link
  void deliver_local(const std::string& wire_key, const uint8_t* data, size_t size, const Encoding& enc, uint8_t qos,
                     SampleKind kind);
  // Sends a push to every link that wants it, except `from`.
  void route_push(const wire::Push& push, bool reliable, uint64_t from);

  const SessionConfig cfg_;            // fixed at construction; read by every thread
  LocalNode self_;                     // fixed at construction; read by every thread
  std::atomic<bool> closed_{false};    // written by close(), read by the API
  std::atomic<bool> stopping_{false};  // written by close(), read by connect_link

  mutable std::mutex mu_;              // guards everything below
  std::condition_variable state_cv_;   // links came or went, closing
  bool closing_ = false;
  uint32_t next_entity_id_ = 1;
  uint32_t next_rid_ = 1;
  uint64_t next_transport_id_ = 1;
  std::map<uint32_t, std::shared_ptr<SubscriberEntry>> subscribers_;
  std::map<uint32_t, std::shared_ptr<QueryableEntry>> queryables_;
  std::map<uint32_t, std::shared_ptr<PendingGet>> gets_;
  std::map<uint32_t, ForwardedQuery> forwarded_;  // by the request id used towards the targets
  std::map<uint32_t, Announced> announced_;        // by entity id
  KeyIndex<AnnouncedAt> announced_index_;          // announced_ by key
  std::map<uint64_t, Peer> peers_;
  std::bitset<kMaxLinks> slots_;                   // link slots in use
  Usage total_;                                    // what all links make the node keep
  std::map<std::string, Usage> by_address_;        // the same per source address, while it has links
  // Scratch of key index walks and of what they find, reused so routing a put
  // allocates nothing once warm; one walk at a time.
  KeyWalkScratch walk_;
  std::vector<uint32_t> found_ids_;
  std::vector<InterestsAt*> found_interests_;
  std::vector<std::shared_ptr<Transport>> graveyard_;  // closed, threads to join (timer thread)
  std::list<PendingAccept> accepting_;        // handshakes whose threads have not said they are done
  std::list<PendingAccept> finished_accepts_;  // those that have, to be joined (timer thread)
  // tcp/ and tls/ connections the handshake thread holds, by source
  // address (at most kMaxPendingPerAddress each); the entries are its own.
  std::unordered_map<std::string, std::vector<StreamConnection*>> stream_from_;
  HandshakeRate accept_rate_;          // new tcp/ and tls/ connections per source address
  // The tcp/ and tls/ handshakes past their first message, by what decides
  // who gives way (on accept_rate_'s records); entries are StreamConnection*.
  WaitingHandshakes stream_slots_{accept_rate_};
  HandshakeStats handshake_stats_;     // what became of them
  double handshake_end_ms_total_ = 0;  // summed into handshake_stats_.mean_end_ms

  std::vector<std::unique_ptr<ListenerSlot>> listeners_;  // filled by open() before any thread starts
  std::vector<std::unique_ptr<Connector>> connectors_;    // filled by open() before any thread starts
  std::thread timer_thread_;           // query time-outs and joining closed links
  // The tcp/ and tls/ listeners' handshake thread and what it holds; made
  // by open() before any thread starts, then its thread's alone.
  std::unique_ptr<StreamAccept> streams_;
  std::thread stream_thread_;
  // Written by the accept thread, read by handshake_stats().
  std::atomic<uint64_t> stream_wakeups_{0};
  // What waits to be written to all links, shared by their transports.
  const std::shared_ptr<SendBudget> send_budget_ = std::make_shared<SendBudget>(
      SendLimits{kLinkQueueBytes, kNodeQueueBytes, cfg_.mode == Mode::Router ? kRouterQueueStall : kQueueStall});
  // What all links hold of unfinished fragmented messages.
  const std::shared_ptr<ReassemblyBudget> reassembly_budget_ =
      std::make_shared<ReassemblyBudget>(kNodeReassemblyBytes);
};

}  // namespace zenoh::detail
