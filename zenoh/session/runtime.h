// The session runtime: local entities, links to other nodes, routing of puts
// and queries, and the threads that run them (accept, connect, timer, and two
// per link).
#pragma once

#include <array>
#include <atomic>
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
#include <vector>

#include "zenoh/config.h"
#include "zenoh/include/zenoh.hxx"
#include "zenoh/link/link.h"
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
  bool on_network_message(Transport& t, const wire::NetworkMessage& msg) override;
  void on_transport_closed(Transport& t) override;

  const wire::ZenohId& zid() const { return self_.zid; }
  // Number of links currently open (for tests and diagnostics).
  size_t link_count() const;

  // Starts a transport on a link whose handshake is taken as done with the
  // given parameters (for replaying recorded or generated traffic in tests).
  bool adopt_established(std::unique_ptr<Link> link, const TransportParams& params) {
    return adopt(std::move(link), params, wire::BatchReader(), nullptr);
  }

 private:
  // Removes a local subscriber or queryable, tells every peer, then waits for
  // a callback of it still in progress (unless this thread is running it).
  template <typename Undeclaration, typename Entry>
  void undeclare_entity(std::map<uint32_t, std::shared_ptr<Entry>>& entries, uint32_t id);

  struct Peer {
    std::shared_ptr<Transport> transport;
    std::map<uint16_t, std::string> remote_ids;  // expression ids the peer declared
    std::map<uint32_t, std::string> remote_subscribers;
    std::map<uint32_t, std::pair<std::string, bool>> remote_queryables;  // key, complete
    bool received_initial_final = false;
    size_t remote_key_bytes = 0;  // total length of the keys in the three maps above
  };
  struct Connector {
    std::vector<Locator> candidates;  // tried in order; fixed after open()
    std::thread thread;
    bool first_attempt_done = false;  // guarded by mu_
    bool connected = false;           // guarded by mu_
    uint64_t transport_id = 0;        // guarded by mu_
    Link* handshaking = nullptr;      // guarded by mu_; shut by close() to end a handshake early
  };
  struct PendingAccept {
    std::thread thread;
    std::atomic<bool> done{false};
    Link* handshaking = nullptr;      // guarded by mu_
  };
  struct ListenerSlot {
    std::unique_ptr<Listener> listener;
    std::thread thread;
  };

  explicit Runtime(const SessionConfig& cfg);
  bool from_wire(const std::string& wire_key, std::string& key) const;
  bool resolve(const Peer& p, const wire::WireExpr& e, std::string& out) const;

  void accept_loop(ListenerSlot* slot);
  void connect_loop(Connector* c);
  bool try_connect(Connector* c, const Locator& where, std::string& why);
  void timer_loop();
  // Registers a transport whose handshake succeeded and starts it.
  bool adopt(std::unique_ptr<Link> link, const TransportParams& params, wire::BatchReader reader,
             Connector* connector);
  void send_declarations_locked(Transport& t, std::optional<uint32_t> interest_id, bool with_final);

  void handle_push(Transport& t, const wire::Push& m);
  bool handle_declare(Transport& t, const wire::Declare& m);  // false: close the link
  void handle_request(Transport& t, const wire::Request& m);
  void handle_response(Transport& t, const wire::Response& m);
  void handle_response_final(Transport& t, const wire::ResponseFinal& m);
  void handle_interest(Transport& t, const wire::Interest& m);
  void deliver_local(const std::string& wire_key, const uint8_t* data, size_t size, const Encoding& enc, uint8_t qos,
                     SampleKind kind);

  const SessionConfig cfg_;            // fixed at construction; read by every thread
  LocalNode self_;                     // fixed at construction; read by every thread
  std::atomic<bool> closed_{false};    // written by close(), read by the API
  std::atomic<bool> stopping_{false};  // written by close(), read by connect_link and TLS accepts

  mutable std::mutex mu_;              // guards everything below
  std::condition_variable state_cv_;   // links came or went, closing
  bool closing_ = false;
  uint32_t next_entity_id_ = 1;
  uint32_t next_rid_ = 1;
  uint64_t next_transport_id_ = 1;
  std::map<uint32_t, std::shared_ptr<SubscriberEntry>> subscribers_;
  std::map<uint32_t, std::shared_ptr<QueryableEntry>> queryables_;
  std::map<uint32_t, std::shared_ptr<PendingGet>> gets_;
  std::map<uint64_t, Peer> peers_;
  std::vector<std::shared_ptr<Transport>> graveyard_;  // closed, threads to join (timer thread)
  std::list<PendingAccept> accepting_;

  std::vector<std::unique_ptr<ListenerSlot>> listeners_;  // filled by open() before any thread starts
  std::vector<std::unique_ptr<Connector>> connectors_;    // filled by open() before any thread starts
  std::thread timer_thread_;           // query time-outs and joining closed links
};

}  // namespace zenoh::detail
