#include "zenoh/session/runtime.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <variant>

namespace zenoh::detail {

namespace {

constexpr size_t kQueueCapacity = 256;     // batches waiting per link
constexpr size_t kMaxPendingAccepts = 32;  // handshakes in progress at once
constexpr size_t kMaxLinks = 128;          // open links; each costs two threads
constexpr size_t kMaxRemoteDeclarations = 65536;  // per link; a peer past it is dropped
constexpr size_t kMaxKeyBytes = 0xffff;             // a key from a peer, as long as one suffix may be
constexpr size_t kMaxRemoteKeyBytes = 16u << 20;    // keys a link's declarations keep; a peer past it is dropped
constexpr uint64_t kDefaultQueryTimeoutMs = 10000;
constexpr auto kInitialFinalWait = std::chrono::milliseconds(500);

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

wire::ZenohId random_zid() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    uint64_t t = static_cast<uint64_t>(SteadyClock::now().time_since_epoch().count());
    std::memcpy(b.data(), &t, sizeof t);
  }
  b[0] |= 1;  // never all zero
  return wire::ZenohId::FromBytes(b);
}

Priority priority_of(uint8_t qos) {
  int p = qos & wire::qos::kPriorityMask;
  return p == 0 ? Z_PRIORITY_REAL_TIME : static_cast<Priority>(p);
}

template <class Entry>
void run_drop(Entry& e) {
  if (!e.on_drop) return;
  try {
    e.on_drop();
  } catch (const std::exception& ex) {
    spdlog::warn("zenoh: a drop callback threw: {}", ex.what());
  } catch (...) {
    spdlog::warn("zenoh: a drop callback threw");
  }
}

// Runs a user callback; an exception it lets out costs only that message.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& ex) {
    spdlog::debug("zenoh: {} callback threw: {}", what, ex.what());
  } catch (...) {
    spdlog::debug("zenoh: {} callback threw", what);
  }
}

size_t key_length(const std::string& key) { return key.size(); }
size_t key_length(const std::pair<std::string, bool>& queryable) { return queryable.first.size(); }

// Key intersection without allocating in the common case of two literal
// keys (no wildcard can hide in a key without a '*').
bool keys_meet(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.find('*') == std::string_view::npos && b.find('*') == std::string_view::npos) return false;
  return keyexpr::Intersects(a, b);
}

}  // namespace

SubscriberEntry::~SubscriberEntry() { run_drop(*this); }
QueryableEntry::~QueryableEntry() { run_drop(*this); }
void PendingGet::finish() {
  {
    std::lock_guard<std::recursive_mutex> lk(call_mutex);
    if (finished) return;
    finished = true;
    // Ended from inside a reply callback (it closed the session): the drop
    // callback runs when that reply callback has returned.
    if (delivering == std::this_thread::get_id()) {
      drop_deferred = true;
      return;
    }
  }
  run_drop(*this);
}

void PendingGet::deliver(const Reply& r) {
  bool drop_now = false;
  {
    std::lock_guard<std::recursive_mutex> lk(call_mutex);
    if (finished) return;
    delivering = std::this_thread::get_id();
    guarded("reply", [&] { callback(r); });
    delivering = std::thread::id();
    drop_now = drop_deferred;
    drop_deferred = false;
  }
  if (drop_now) run_drop(*this);
}

IncomingQuery::~IncomingQuery() {
  if (auto rt = runtime.lock()) rt->finish_incoming(*this);
}

RemoteFinal::~RemoteFinal() {
  if (auto t = transport.lock()) {
    wire::ResponseFinal f;
    f.request_id = rid;
    f.qos = qos;
    t->send(wire::NetworkMessage(f), true, Transport::SendMode::Control);
  }
}

Runtime::Runtime(const SessionConfig& cfg) : cfg_(cfg) {
  self_.zid = random_zid();
  self_.whatami = cfg.mode == Mode::Client ? wire::WhatAmI::kClient : wire::WhatAmI::kPeer;
  self_.lease_ms = static_cast<uint64_t>(cfg.lease_ms);
  self_.keep_alive = cfg.keep_alive;
}

Runtime::~Runtime() { close(); }

std::string Runtime::to_wire(const std::string& key) const {
  return cfg_.name_space.empty() ? key : cfg_.name_space + "/" + key;
}

bool Runtime::from_wire(const std::string& wire_key, std::string& key) const {
  if (cfg_.name_space.empty()) {
    key = wire_key;
    return true;
  }
  const std::string& ns = cfg_.name_space;
  if (wire_key.size() <= ns.size() + 1 || wire_key.compare(0, ns.size(), ns) != 0 || wire_key[ns.size()] != '/') {
    return false;
  }
  key = wire_key.substr(ns.size() + 1);
  return true;
}

bool Runtime::resolve(const Peer& p, const wire::WireExpr& e, std::string& out) const {
  if (e.scope == 0) {
    out.assign(e.suffix);
  } else if (e.sender_mapping) {
    auto it = p.remote_ids.find(e.scope);
    if (it == p.remote_ids.end()) return false;
    out = it->second;
    out.append(e.suffix);
  } else {
    return false;  // we never declare expression ids, so none can be ours
  }
  // Declared ids chain (each may extend an earlier one): without a bound a
  // peer could make every key longer than the last.
  return !out.empty() && out.size() <= kMaxKeyBytes;
}

std::shared_ptr<Runtime> Runtime::open(const SessionConfig& cfg, std::string* why) {
  if (cfg.mode == Mode::Router) {
    if (why) *why = "router mode is not supported";
    return nullptr;
  }
  if (!cfg.name_space.empty()) {
    std::string ns = cfg.name_space;
    if (keyexpr::Canonize(ns) != nullptr || ns != cfg.name_space || ns.find('*') != std::string::npos) {
      if (why) *why = "invalid namespace '" + cfg.name_space + "'";
      return nullptr;
    }
  }
  std::vector<Locator> listen, connect;
  for (const auto& list : {std::make_pair(&cfg.listen_endpoints, &listen), std::make_pair(&cfg.connect_endpoints, &connect)}) {
    for (const std::string& text : *list.first) {
      Locator loc;
      std::string err;
      if (!Locator::parse(text, &loc, &err)) {
        if (why) *why = err;
        return nullptr;
      }
      if (loc.protocol != "tcp" && loc.protocol != "tls" && loc.protocol != "quic") {
        if (why) *why = loc.protocol + "/ links are not supported by this build (endpoint " + text + ")";
        return nullptr;
      }
      if (!cfg.protocols.empty() &&
          std::find(cfg.protocols.begin(), cfg.protocols.end(), loc.protocol) == cfg.protocols.end()) {
        if (why) *why = "endpoint " + text + " uses a protocol outside transport.link.protocols";
        return nullptr;
      }
      list.second->push_back(loc);
    }
  }
  if (cfg.mode == Mode::Client && connect.empty()) {
    if (why) *why = "a client needs at least one connect endpoint (scouting is not supported)";
    return nullptr;
  }
  std::shared_ptr<Runtime> rt(new Runtime(cfg));
  for (const Locator& loc : listen) {
    auto slot = std::make_unique<ListenerSlot>();
    std::string err;
    slot->listener = Listener::open(loc, cfg.tls, &err);
    if (!slot->listener) {
      rt->close();
      if (why) *why = err;
      return nullptr;
    }
    rt->listeners_.push_back(std::move(slot));
  }
  rt->timer_thread_ = std::thread([raw = rt.get()] {
    name_this_thread("zenoh-timer");
    raw->timer_loop();
  });
  for (auto& slot : rt->listeners_) {
    ListenerSlot* s = slot.get();
    s->thread = std::thread([raw = rt.get(), s] {
      name_this_thread("zenoh-accept");
      raw->accept_loop(s);
    });
  }
  // A peer keeps a link to every endpoint; a client keeps one link, to the
  // first endpoint of the list that answers.
  if (cfg.mode == Mode::Client && !connect.empty()) {
    auto c = std::make_unique<Connector>();
    c->candidates = connect;
    rt->connectors_.push_back(std::move(c));
  } else {
    for (const Locator& loc : connect) {
      auto c = std::make_unique<Connector>();
      c->candidates.push_back(loc);
      rt->connectors_.push_back(std::move(c));
    }
  }
  for (auto& c : rt->connectors_) {
    Connector* cp = c.get();
    cp->thread = std::thread([raw = rt.get(), cp] {
      name_this_thread("zenoh-connect");
      raw->connect_loop(cp);
    });
  }
  if (!rt->connectors_.empty()) {
    // A client must reach a router within connect.timeout_ms; a peer makes one
    // attempt per endpoint and goes on trying in the background.
    bool exit_on_failure = cfg.connect_exit_on_failure_set ? cfg.connect_exit_on_failure : cfg.mode == Mode::Client;
    int64_t timeout = cfg.connect_timeout_ms;
    std::unique_lock<std::mutex> lk(rt->mu_);
    auto any_connected = [&] {
      for (auto& c : rt->connectors_)
        if (c->connected) return true;
      return false;
    };
    auto all_tried = [&] {
      for (auto& c : rt->connectors_)
        if (!c->first_attempt_done) return false;
      return true;
    };
    if (exit_on_failure) {
      auto pred = [&] { return any_connected(); };
      if (timeout < 0) {
        rt->state_cv_.wait(lk, pred);
      } else if (!rt->state_cv_.wait_for(lk, std::chrono::milliseconds(timeout), pred)) {
        lk.unlock();
        rt->close();
        if (why) *why = "no endpoint could be reached within " + std::to_string(timeout) + " ms";
        return nullptr;
      }
    } else {
      int64_t bound = timeout < 0 ? cfg.open_timeout_ms + 1000 : timeout;
      rt->state_cv_.wait_for(lk, std::chrono::milliseconds(bound), all_tried);
    }
    if (cfg.mode == Mode::Peer) {
      // Like other peers, give the connected nodes a moment to announce their
      // subscribers and queryables so the first publications are routed.
      rt->state_cv_.wait_for(lk, kInitialFinalWait, [&] {
        for (auto& [id, p] : rt->peers_)
          if (p.transport->params().opener && !p.received_initial_final) return false;
        return true;
      });
    }
  }
  return rt;
}

void Runtime::close() {
  std::map<uint32_t, std::shared_ptr<SubscriberEntry>> subs;
  std::map<uint32_t, std::shared_ptr<QueryableEntry>> qbls;
  std::map<uint32_t, std::shared_ptr<PendingGet>> gets;
  std::vector<std::shared_ptr<Transport>> transports;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    closing_ = true;
    stopping_.store(true, std::memory_order_release);
    subs.swap(subscribers_);
    qbls.swap(queryables_);
    gets.swap(gets_);
    for (auto& c : connectors_)
      if (c->handshaking) c->handshaking->shutdown();
    for (auto& pa : accepting_)
      if (pa.handshaking) pa.handshaking->shutdown();
    state_cv_.notify_all();
  }
  for (auto& slot : listeners_) {
    slot->listener->shutdown();
    if (slot->thread.joinable()) slot->thread.join();
  }
  for (auto& c : connectors_)
    if (c->thread.joinable()) c->thread.join();
  for (auto& pa : accepting_)
    if (pa.thread.joinable()) pa.thread.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, p] : peers_) transports.push_back(p.transport);
    for (auto& t : graveyard_) transports.push_back(t);
    graveyard_.clear();
  }
  for (auto& t : transports) t->close(wire::close_reason::kGeneric);
  // One grace period for all: peers that stopped reading cannot make
  // closing last a second each.
  const auto flush_deadline = SteadyClock::now() + std::chrono::seconds(1);
  for (auto& t : transports) t->join(flush_deadline);
  {
    std::lock_guard<std::mutex> lk(mu_);
    peers_.clear();
    graveyard_.clear();
  }
  if (timer_thread_.joinable()) {
    // Closed by a callback on the timer thread itself: it cannot wait for
    // itself, and timer_loop leaves without touching the runtime again.
    if (timer_thread_.get_id() == std::this_thread::get_id()) timer_thread_.detach();
    else timer_thread_.join();
  }
  closed_.store(true, std::memory_order_release);
  for (auto& [id, s] : subs) {
    std::lock_guard<std::recursive_mutex> g(s->call_mutex);
    s->undeclared = true;
  }
  for (auto& [id, q] : qbls) {
    std::lock_guard<std::recursive_mutex> g(q->call_mutex);
    q->undeclared = true;
  }
  for (auto& [rid, g] : gets) g->finish();
  // Entries are released here: their drop callbacks run now.
}

size_t Runtime::link_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return peers_.size();
}

// ---------------------------------------------------------------------------
// Threads.

void Runtime::timer_loop() {
  const std::weak_ptr<Runtime> weak = weak_from_this();
  for (;;) {
    std::vector<std::shared_ptr<PendingGet>> expired;
    std::vector<std::shared_ptr<Transport>> dead;
    {
      std::unique_lock<std::mutex> lk(mu_);
      state_cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return closing_; });
      if (closing_) return;
      auto now = SteadyClock::now();
      for (auto it = gets_.begin(); it != gets_.end();) {
        if (now >= it->second->deadline) {
          expired.push_back(std::move(it->second));
          it = gets_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = graveyard_.begin(); it != graveyard_.end();) {
        if ((*it)->finished()) {
          dead.push_back(std::move(*it));
          it = graveyard_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A drop callback may close the session or release its last holder.
    // Holding the runtime here keeps it alive until the callbacks are done;
    // without a holder it is being destroyed elsewhere, and that close()
    // joins this thread, so the runtime outlives this loop anyway.
    std::shared_ptr<Runtime> keep = weak.lock();
    for (auto& t : dead) t->join();
    dead.clear();
    for (auto& g : expired) g->finish();
    expired.clear();
    bool stop;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop = closing_;
    }
    keep.reset();  // may destroy the runtime: nothing below may touch it then
    if (stop || weak.expired()) return;
  }
}

void Runtime::accept_loop(ListenerSlot* slot) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return;
      for (auto it = accepting_.begin(); it != accepting_.end();) {
        if (it->done.load(std::memory_order_acquire)) {
          it->thread.join();
          it = accepting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    Listener::Accepted conn = slot->listener->accept(200);
    if (!conn) continue;
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_ || accepting_.size() >= kMaxPendingAccepts || peers_.size() >= kMaxLinks) {
      if (!closing_) spdlog::warn("zenoh: too many links or handshakes in progress; connection refused");
      continue;  // `conn` closes
    }
    PendingAccept& pa = accepting_.emplace_back();
    pa.thread = std::thread([this, slot, conn = std::move(conn), &pa]() mutable {
      name_this_thread("zenoh-handshake");
      std::string why;
      // A client that stalls its TLS handshake must not hold up close().
      auto link = slot->listener->wrap(std::move(conn), static_cast<int>(cfg_.accept_timeout_ms), &why, &stopping_);
      if (!link) {
        spdlog::warn("zenoh: refused a connection on {}: {}", slot->listener->locator().to_string(), why);
      } else {
        wire::BatchReader reader;
        TransportParams params;
        {
          std::lock_guard<std::mutex> lk(mu_);
          pa.handshaking = link.get();
          if (closing_) link->shutdown();
        }
        bool ok = Transport::handshake_as_acceptor(*link, self_, static_cast<int>(cfg_.accept_timeout_ms), reader,
                                                   params, &why);
        {
          std::lock_guard<std::mutex> lk(mu_);
          pa.handshaking = nullptr;
        }
        if (!ok) {
          spdlog::warn("zenoh: handshake with {} failed: {}", link->describe(), why);
        } else {
          adopt(std::move(link), params, std::move(reader), nullptr);
        }
      }
      pa.done.store(true, std::memory_order_release);
    });
  }
}

bool Runtime::try_connect(Connector* c, const Locator& where, std::string& why) {
  auto link = connect_link(where, cfg_.tls, static_cast<int>(cfg_.open_timeout_ms), &why, &stopping_);
  if (!link) return false;
  wire::BatchReader reader;
  TransportParams params;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c->handshaking = link.get();
    if (closing_) link->shutdown();
  }
  bool hs = Transport::handshake_as_opener(*link, self_, static_cast<int>(cfg_.open_timeout_ms), reader, params, &why);
  {
    std::lock_guard<std::mutex> lk(mu_);
    c->handshaking = nullptr;
  }
  if (!hs) {
    why = "handshake failed: " + why;
    return false;
  }
  std::string desc = link->describe();
  if (!adopt(std::move(link), params, std::move(reader), c)) return false;
  spdlog::info("zenoh: connected to {}", desc);
  return true;
}

void Runtime::connect_loop(Connector* c) {
  int64_t backoff = cfg_.connect_retry_init_ms;
  bool warned = false;
  for (;;) {
    bool ok = false;
    const Locator* reached = nullptr;
    for (const Locator& where : c->candidates) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (closing_) return;
      }
      std::string why;
      if (try_connect(c, where, why)) {
        ok = true;
        reached = &where;
        break;
      }
      if (!warned) spdlog::warn("zenoh: cannot connect to {}: {}", where.to_string(), why);
      else spdlog::debug("zenoh: cannot connect to {}: {}", where.to_string(), why);
    }
    std::unique_lock<std::mutex> lk(mu_);
    c->first_attempt_done = true;
    warned = !ok;
    state_cv_.notify_all();
    if (ok) {
      backoff = cfg_.connect_retry_init_ms;
      // Wait until this link goes away, then reconnect.
      state_cv_.wait(lk, [&] { return closing_ || !c->connected; });
      if (closing_) return;
      spdlog::info("zenoh: link to {} lost; reconnecting", reached->to_string());
    }
    state_cv_.wait_for(lk, std::chrono::milliseconds(backoff), [&] { return closing_; });
    if (closing_) return;
    if (!ok) backoff = std::min(backoff * 2, cfg_.connect_retry_max_ms);
  }
}

bool Runtime::adopt(std::unique_ptr<Link> link, const TransportParams& params, wire::BatchReader reader,
                    Connector* connector) {
  std::shared_ptr<Transport> old;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return false;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.transport->params().peer_zid == params.peer_zid) {
        // The peer came back before its old link expired: keep the new one.
        old = it->second.transport;
        graveyard_.push_back(old);
        peers_.erase(it);
        break;
      }
    }
    uint64_t id = next_transport_id_++;
    t = std::make_shared<Transport>(id, std::move(link), params, std::move(reader),
                                    std::weak_ptr<TransportOwner>(weak_from_this()), kQueueCapacity);
    Peer& p = peers_[id];
    p.transport = t;
    if (connector) {
      connector->connected = true;
      connector->transport_id = id;
    }
    send_declarations_locked(*t, std::nullopt, cfg_.mode == Mode::Peer);
    t->start();
  }
  if (old) old->close(wire::close_reason::kMaxLinks);
  return true;
}

void Runtime::send_declarations_locked(Transport& t, std::optional<uint32_t> interest_id, bool with_final) {
  for (auto& [id, s] : subscribers_) {
    wire::Declare d;
    d.interest_id = interest_id;
    d.body = wire::DeclareSubscriber{id, wire::WireExpr{0, s->wire_key, false}};
    t.send(d, true, Transport::SendMode::Control);
  }
  for (auto& [id, q] : queryables_) {
    wire::Declare d;
    d.interest_id = interest_id;
    wire::DeclareQueryable dq;
    dq.id = id;
    dq.key = wire::WireExpr{0, q->wire_key, false};
    dq.complete = q->complete;
    d.body = dq;
    t.send(d, true, Transport::SendMode::Control);
  }
  if (with_final) {
    wire::Declare d;
    d.interest_id = interest_id.value_or(0);
    d.body = wire::DeclareFinal{};
    t.send(d, true, Transport::SendMode::Control);
  }
}

void Runtime::on_transport_closed(Transport& t) {
  std::vector<std::shared_ptr<PendingGet>> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(t.id());
    if (it != peers_.end()) {
      graveyard_.push_back(it->second.transport);
      peers_.erase(it);
    }
    // A lost link counts as having given its final answer.
    for (auto g = gets_.begin(); g != gets_.end();) {
      g->second->waiting_links.erase(t.id());
      if (g->second->waiting_links.empty() && g->second->local_pending == 0) {
        finished.push_back(std::move(g->second));
        g = gets_.erase(g);
      } else {
        ++g;
      }
    }
    for (auto& c : connectors_) {
      if (c->connected && c->transport_id == t.id()) c->connected = false;  // its connector reconnects
    }
    state_cv_.notify_all();
  }
  for (auto& g : finished) g->finish();
}

// ---------------------------------------------------------------------------
// Publishing and subscribing.

void Runtime::deliver_local(const std::string& wire_key, const uint8_t* data, size_t size, const Encoding& enc,
                            uint8_t qos, SampleKind kind) {
  std::string key;
  if (!from_wire(wire_key, key)) return;
  std::vector<std::shared_ptr<SubscriberEntry>> targets;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, s] : subscribers_)
      if (keys_meet(s->wire_key, wire_key)) targets.push_back(s);
  }
  if (targets.empty()) return;
  ZResult err = Z_OK;
  KeyExpr k(key, true, &err);
  if (err != Z_OK) return;
  Sample sample(k, Bytes(data, size), enc, kind, priority_of(qos),
                (qos & wire::qos::kBlock) ? Z_CONGESTION_CONTROL_BLOCK : Z_CONGESTION_CONTROL_DROP,
                (qos & wire::qos::kExpress) != 0);
  for (auto& s : targets) {
    std::lock_guard<std::recursive_mutex> g(s->call_mutex);
    if (s->undeclared) continue;
    guarded("subscriber", [&] { s->callback(sample); });
  }
}

bool Runtime::put(std::string_view wire_key, const uint8_t* data, size_t size, const Encoding& enc, uint8_t qos,
                  bool reliable) {
  // Room for the usual number of links without allocating.
  std::array<std::shared_ptr<Transport>, 8> fixed;
  std::vector<std::shared_ptr<Transport>> more;
  size_t n = 0;
  bool local = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return false;
    for (auto& [id, s] : subscribers_) {
      if (keys_meet(s->wire_key, wire_key)) {
        local = true;
        break;
      }
    }
    for (auto& [id, p] : peers_) {
      bool wanted = cfg_.mode == Mode::Client || !p.received_initial_final;
      for (auto it = p.remote_subscribers.begin(); !wanted && it != p.remote_subscribers.end(); ++it) {
        wanted = keys_meet(it->second, wire_key);
      }
      if (!wanted) continue;
      if (n < fixed.size()) fixed[n++] = p.transport;
      else more.push_back(p.transport);
    }
  }
  if (local) deliver_local(std::string(wire_key), data, size, enc, qos, Z_SAMPLE_KIND_PUT);
  if (n == 0 && more.empty()) return true;
  wire::Push push;
  push.key = wire::WireExpr{0, wire_key, false};
  push.qos = qos;
  wire::Put body;
  body.encoding = enc.ToWire();
  body.payload = wire::Slice(data, size);
  push.body = body;
  auto mode = (qos & wire::qos::kBlock) ? Transport::SendMode::Block : Transport::SendMode::Drop;
  for (size_t i = 0; i < n; ++i) {
    fixed[i]->send_push(push, reliable, mode);
    fixed[i].reset();
  }
  for (auto& t : more) t->send_push(push, reliable, mode);
  return true;
}

uint32_t Runtime::declare_subscriber(const std::string& key, std::function<void(const Sample&)> cb,
                                     std::function<void()> drop) {
  auto e = std::make_shared<SubscriberEntry>();
  e->wire_key = to_wire(key);
  e->callback = std::move(cb);
  e->on_drop = std::move(drop);
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_) return 0;
  e->id = next_entity_id_++;
  subscribers_[e->id] = e;
  for (auto& [id, p] : peers_) {
    wire::Declare d;
    d.body = wire::DeclareSubscriber{e->id, wire::WireExpr{0, e->wire_key, false}};
    p.transport->send(d, true, Transport::SendMode::Control);
  }
  return e->id;
}

uint32_t Runtime::declare_queryable(const std::string& key, bool complete, std::function<void(const Query&)> cb,
                                    std::function<void()> drop) {
  auto e = std::make_shared<QueryableEntry>();
  e->wire_key = to_wire(key);
  e->complete = complete;
  e->callback = std::move(cb);
  e->on_drop = std::move(drop);
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_) return 0;
  e->id = next_entity_id_++;
  queryables_[e->id] = e;
  for (auto& [id, p] : peers_) {
    wire::Declare d;
    wire::DeclareQueryable dq;
    dq.id = e->id;
    dq.key = wire::WireExpr{0, e->wire_key, false};
    dq.complete = complete;
    d.body = dq;
    p.transport->send(d, true, Transport::SendMode::Control);
  }
  return e->id;
}

template <typename Undeclaration, typename Entry>
void Runtime::undeclare_entity(std::map<uint32_t, std::shared_ptr<Entry>>& entries, uint32_t id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    e = std::move(it->second);
    entries.erase(it);
    for (auto& [pid, p] : peers_) {
      wire::Declare d;
      d.body = Undeclaration{id, std::nullopt};
      p.transport->send(d, true, Transport::SendMode::Control);
    }
  }
  std::lock_guard<std::recursive_mutex> g(e->call_mutex);
  e->undeclared = true;
}

void Runtime::undeclare_subscriber(uint32_t id) { undeclare_entity<wire::UndeclareSubscriber>(subscribers_, id); }

void Runtime::undeclare_queryable(uint32_t id) { undeclare_entity<wire::UndeclareQueryable>(queryables_, id); }

// ---------------------------------------------------------------------------
// Queries.

bool Runtime::get(const std::string& key, const std::string& parameters, const std::optional<Bytes>& payload,
                  const std::optional<Encoding>& encoding, wire::QueryTarget target, uint64_t timeout_ms, uint8_t qos,
                  std::function<void(const Reply&)> cb, std::function<void()> drop) {
  if (timeout_ms == 0) timeout_ms = kDefaultQueryTimeoutMs;
  auto g = std::make_shared<PendingGet>();
  g->wire_key = to_wire(key);
  g->name_space = cfg_.name_space;
  g->callback = std::move(cb);
  g->on_drop = std::move(drop);
  g->deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::shared_ptr<QueryableEntry>> local;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return false;
    g->rid = next_rid_++;
    if (next_rid_ == 0) next_rid_ = 1;
    for (auto& [id, q] : queryables_) {
      if (target == wire::QueryTarget::kAllComplete && !q->complete) continue;
      if (keys_meet(q->wire_key, g->wire_key)) local.push_back(q);
    }
    g->local_pending = static_cast<int>(local.size());
    wire::Request req;
    req.id = g->rid;
    req.key = wire::WireExpr{0, g->wire_key, false};
    req.qos = qos;
    req.target = target;
    req.timeout_ms = timeout_ms;
    req.query.consolidation = static_cast<uint8_t>(wire::Consolidation::kLatest);
    req.query.parameters = parameters;
    Encoding enc = encoding.value_or(Encoding());
    if (payload) {
      wire::QueryBody body;
      body.encoding = enc.ToWire();
      body.payload = wire::Slice(payload->data(), payload->size());
      req.query.body = body;
    }
    for (auto& [id, p] : peers_) {
      bool wanted = cfg_.mode == Mode::Client || !p.received_initial_final;
      for (auto it = p.remote_queryables.begin(); !wanted && it != p.remote_queryables.end(); ++it) {
        if (target == wire::QueryTarget::kAllComplete && !it->second.second) continue;
        wanted = keys_meet(it->second.first, g->wire_key);
      }
      if (!wanted) continue;
      if (p.transport->send(wire::NetworkMessage(req), true, Transport::SendMode::Control)) {
        g->waiting_links.insert(id);
      }
    }
    if (!g->waiting_links.empty() || g->local_pending > 0) gets_[g->rid] = g;
  }
  if (!local.empty()) {
    ZResult err = Z_OK;
    KeyExpr k(key, true, &err);
    for (auto& q : local) {
      auto iq = std::make_shared<IncomingQuery>(k);
      iq->runtime = weak_from_this();
      iq->wire_key = g->wire_key;
      iq->parameters = parameters;
      if (payload) {
        iq->payload = *payload;
        iq->encoding = encoding.value_or(Encoding());
      }
      iq->rid = g->rid;
      iq->qos = qos;
      iq->queryable_id = q->id;
      iq->local = g;
      Query query(iq);
      iq.reset();
      std::lock_guard<std::recursive_mutex> lg(q->call_mutex);
      if (q->undeclared) continue;
      guarded("queryable", [&] { q->callback(query); });
    }
  }
  bool pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending = gets_.count(g->rid) != 0;
  }
  if (!pending) g->finish();  // nobody to ask, or every local answer is in
  return true;
}

bool Runtime::reply(IncomingQuery& q, const KeyExpr& key, const uint8_t* data, size_t size, const Encoding& enc) {
  std::string wire_key = to_wire(std::string(key.as_string_view()));
  if (!keys_meet(wire_key, q.wire_key)) return false;
  if (q.local) {
    std::string k;
    if (!from_wire(wire_key, k)) return false;
    Reply r(Sample(KeyExpr(k), Bytes(data, size), enc, Z_SAMPLE_KIND_PUT, priority_of(q.qos),
                   (q.qos & wire::qos::kBlock) ? Z_CONGESTION_CONTROL_BLOCK : Z_CONGESTION_CONTROL_DROP, false));
    q.local->deliver(r);
    return true;
  }
  auto t = q.transport.lock();
  if (!t) return false;
  wire::Response resp;
  resp.request_id = q.rid;
  resp.key = wire::WireExpr{0, wire_key, false};
  resp.qos = q.qos;
  resp.responder = wire::ResponderId{self_.zid, q.queryable_id};
  wire::Put put;
  put.encoding = enc.ToWire();
  put.payload = wire::Slice(data, size);
  wire::Reply body;
  body.body = put;
  resp.body = body;
  return t->send(wire::NetworkMessage(resp), true, Transport::SendMode::Control);
}

bool Runtime::reply_err(IncomingQuery& q, const uint8_t* data, size_t size, const Encoding& enc) {
  if (q.local) {
    Reply r(ReplyError(Bytes(data, size), enc));
    q.local->deliver(r);
    return true;
  }
  auto t = q.transport.lock();
  if (!t) return false;
  wire::Response resp;
  resp.request_id = q.rid;
  resp.key = wire::WireExpr{0, q.wire_key, false};
  resp.qos = q.qos;
  resp.responder = wire::ResponderId{self_.zid, q.queryable_id};
  wire::Err err;
  err.encoding = enc.ToWire();
  err.payload = wire::Slice(data, size);
  resp.body = err;
  return t->send(wire::NetworkMessage(resp), true, Transport::SendMode::Control);
}

void Runtime::finish_incoming(IncomingQuery& q) {
  if (q.local) {
    std::shared_ptr<PendingGet> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = gets_.find(q.rid);
      if (it != gets_.end() && it->second == q.local) {
        if (--it->second->local_pending <= 0 && it->second->waiting_links.empty()) {
          done = std::move(it->second);
          gets_.erase(it);
        }
      }
    }
    if (done) done->finish();
  }
  // Remote queries: RemoteFinal sends the final answer.
}

// ---------------------------------------------------------------------------
// Received network messages (reader threads).

bool Runtime::on_network_message(Transport& t, const wire::NetworkMessage& msg) {
  bool ok = true;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, wire::Push>) handle_push(t, m);
        else if constexpr (std::is_same_v<M, wire::Declare>) ok = handle_declare(t, m);
        else if constexpr (std::is_same_v<M, wire::Request>) handle_request(t, m);
        else if constexpr (std::is_same_v<M, wire::Response>) handle_response(t, m);
        else if constexpr (std::is_same_v<M, wire::ResponseFinal>) handle_response_final(t, m);
        else if constexpr (std::is_same_v<M, wire::Interest>) handle_interest(t, m);
      },
      msg);
  return ok;
}

void Runtime::handle_push(Transport& t, const wire::Push& m) {
  const auto* put = std::get_if<wire::Put>(&m.body);
  if (!put) return;  // deletions carry nothing our subscribers use
  std::string wire_key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(t.id());
    if (it == peers_.end()) return;
    if (!resolve(it->second, m.key, wire_key)) {
      spdlog::debug("zenoh: {} sent data for an unknown expression id {}", t.describe(), m.key.scope);
      return;
    }
  }
  deliver_local(wire_key, put->payload.data, put->payload.size, Encoding::FromWire(put->encoding), m.qos,
                Z_SAMPLE_KIND_PUT);
}

bool Runtime::handle_declare(Transport& t, const wire::Declare& m) {
  std::lock_guard<std::mutex> lk(mu_);
  auto pit = peers_.find(t.id());
  if (pit == peers_.end()) return true;
  Peer& p = pit->second;
  auto forget = [&](auto& map, auto id) {
    auto it = map.find(id);
    if (it == map.end()) return;
    p.remote_key_bytes -= key_length(it->second);
    map.erase(it);
  };
  if (p.remote_ids.size() + p.remote_subscribers.size() + p.remote_queryables.size() >= kMaxRemoteDeclarations) {
    spdlog::warn("zenoh: {} declared more than {} entities", t.describe(), kMaxRemoteDeclarations);
    return false;
  }
  if (p.remote_key_bytes > kMaxRemoteKeyBytes) {
    spdlog::warn("zenoh: {} declared keys of more than {} bytes in all", t.describe(), kMaxRemoteKeyBytes);
    return false;
  }
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        std::string key;
        if constexpr (std::is_same_v<D, wire::DeclareKeyExpr>) {
          if (d.id == 0) return;
          wire::WireExpr e = d.key;
          e.sender_mapping = true;  // an id in a key declaration can only be the sender's
          if (resolve(p, e, key) && keyexpr::Validate(key) == nullptr) {
            forget(p.remote_ids, d.id);
            p.remote_key_bytes += key.size();
            p.remote_ids[d.id] = std::move(key);
          }
        } else if constexpr (std::is_same_v<D, wire::UndeclareKeyExpr>) {
          forget(p.remote_ids, d.id);
        } else if constexpr (std::is_same_v<D, wire::DeclareSubscriber>) {
          if (resolve(p, d.key, key) && keyexpr::Canonize(key) == nullptr) {
            forget(p.remote_subscribers, d.id);
            p.remote_key_bytes += key.size();
            p.remote_subscribers[d.id] = std::move(key);
          }
        } else if constexpr (std::is_same_v<D, wire::UndeclareSubscriber>) {
          forget(p.remote_subscribers, d.id);
        } else if constexpr (std::is_same_v<D, wire::DeclareQueryable>) {
          if (resolve(p, d.key, key) && keyexpr::Canonize(key) == nullptr) {
            forget(p.remote_queryables, d.id);
            p.remote_key_bytes += key.size();
            p.remote_queryables[d.id] = {std::move(key), d.complete};
          }
        } else if constexpr (std::is_same_v<D, wire::UndeclareQueryable>) {
          forget(p.remote_queryables, d.id);
        } else if constexpr (std::is_same_v<D, wire::DeclareFinal>) {
          if (m.interest_id.value_or(0) == 0) {
            p.received_initial_final = true;
            state_cv_.notify_all();
          }
        }
      },
      m.body);
  return true;
}

void Runtime::handle_interest(Transport& t, const wire::Interest& m) {
  if (m.mode != wire::InterestMode::kCurrent && m.mode != wire::InterestMode::kCurrentFuture) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto pit = peers_.find(t.id());
  if (pit == peers_.end()) return;
  // Answer with the current subscribers and queryables the interest asks
  // for (restricted to its key when it names one), then the final marker.
  // Later declarations go to every link anyway, which serves "future".
  std::string restrict_to;
  if (m.key && !resolve(pit->second, *m.key, restrict_to)) restrict_to.clear();
  const bool restricted = m.key.has_value() && !restrict_to.empty();
  auto wanted = [&](const std::string& key) { return !restricted || keys_meet(key, restrict_to); };
  if (m.options & wire::interest_option::kSubscribers) {
    for (auto& [id, e] : subscribers_) {
      if (!wanted(e->wire_key)) continue;
      wire::Declare d;
      d.interest_id = m.id;
      d.body = wire::DeclareSubscriber{id, wire::WireExpr{0, e->wire_key, false}};
      t.send(d, true, Transport::SendMode::Control);
    }
  }
  if (m.options & wire::interest_option::kQueryables) {
    for (auto& [id, e] : queryables_) {
      if (!wanted(e->wire_key)) continue;
      wire::Declare d;
      d.interest_id = m.id;
      wire::DeclareQueryable dq;
      dq.id = id;
      dq.key = wire::WireExpr{0, e->wire_key, false};
      dq.complete = e->complete;
      d.body = dq;
      t.send(d, true, Transport::SendMode::Control);
    }
  }
  wire::Declare fin;
  fin.interest_id = m.id;
  fin.body = wire::DeclareFinal{};
  t.send(fin, true, Transport::SendMode::Control);
}

void Runtime::handle_request(Transport& t, const wire::Request& m) {
  std::string wire_key;
  std::vector<std::shared_ptr<QueryableEntry>> targets;
  std::shared_ptr<Transport> self_t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto pit = peers_.find(t.id());
    if (pit == peers_.end()) return;
    self_t = pit->second.transport;
    if (resolve(pit->second, m.key, wire_key)) {
      for (auto& [id, q] : queryables_) {
        if (m.target == wire::QueryTarget::kAllComplete && !q->complete) continue;
        if (keys_meet(q->wire_key, wire_key)) targets.push_back(q);
      }
    }
  }
  std::string key;
  ZResult err = Z_OK;
  std::optional<KeyExpr> k;
  if (!targets.empty() && from_wire(wire_key, key)) {
    KeyExpr tmp(key, true, &err);
    if (err == Z_OK) k = std::move(tmp);
  }
  if (!k) targets.clear();
  if (targets.empty()) {
    wire::ResponseFinal f;
    f.request_id = m.id;
    f.qos = m.qos;
    t.send(wire::NetworkMessage(f), true, Transport::SendMode::Control);
    return;
  }
  auto final_guard = std::make_shared<RemoteFinal>();
  final_guard->transport = self_t;
  final_guard->rid = m.id;
  final_guard->qos = m.qos;
  for (auto& q : targets) {
    auto iq = std::make_shared<IncomingQuery>(*k);
    iq->runtime = weak_from_this();
    iq->wire_key = wire_key;
    iq->parameters.assign(m.query.parameters);
    if (m.query.body) {
      iq->payload = Bytes(m.query.body->payload.data, m.query.body->payload.size);
      iq->encoding = Encoding::FromWire(m.query.body->encoding);
    }
    iq->rid = m.id;
    iq->qos = m.qos;
    iq->queryable_id = q->id;
    iq->transport = self_t;
    iq->remote_final = final_guard;
    Query query(iq);
    iq.reset();
    std::lock_guard<std::recursive_mutex> lg(q->call_mutex);
    if (q->undeclared) continue;
    guarded("queryable", [&] { q->callback(query); });
  }
}

void Runtime::handle_response(Transport& t, const wire::Response& m) {
  std::shared_ptr<PendingGet> g;
  std::string wire_key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = gets_.find(m.request_id);
    if (it == gets_.end() || !it->second->waiting_links.count(t.id())) return;
    auto pit = peers_.find(t.id());
    if (pit == peers_.end() || !resolve(pit->second, m.key, wire_key)) return;
    g = it->second;
  }
  if (!keys_meet(wire_key, g->wire_key)) return;  // a reply must match the query
  std::optional<Reply> reply;
  if (const auto* r = std::get_if<wire::Reply>(&m.body)) {
    const auto* put = std::get_if<wire::Put>(&r->body);
    if (!put) return;
    std::string key;
    if (!from_wire(wire_key, key)) return;
    ZResult err = Z_OK;
    KeyExpr k(key, true, &err);
    if (err != Z_OK) return;
    reply.emplace(Sample(std::move(k), Bytes(put->payload.data, put->payload.size), Encoding::FromWire(put->encoding),
                         Z_SAMPLE_KIND_PUT, priority_of(m.qos),
                         (m.qos & wire::qos::kBlock) ? Z_CONGESTION_CONTROL_BLOCK : Z_CONGESTION_CONTROL_DROP,
                         (m.qos & wire::qos::kExpress) != 0));
  } else if (const auto* e = std::get_if<wire::Err>(&m.body)) {
    reply.emplace(ReplyError(Bytes(e->payload.data, e->payload.size), Encoding::FromWire(e->encoding)));
  }
  if (!reply) return;
  g->deliver(*reply);
}

void Runtime::handle_response_final(Transport& t, const wire::ResponseFinal& m) {
  std::shared_ptr<PendingGet> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = gets_.find(m.request_id);
    if (it == gets_.end()) return;
    it->second->waiting_links.erase(t.id());
    if (it->second->waiting_links.empty() && it->second->local_pending <= 0) {
      done = std::move(it->second);
      gets_.erase(it);
    }
  }
  if (done) done->finish();
}

}  // namespace zenoh::detail
