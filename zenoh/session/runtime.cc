// The session runtime: its entities' lifetimes, opening and closing.
#include "zenoh/session/runtime.h"

#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "zenoh/link/socket_util.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

namespace {

wire::ZenohId random_zid() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    uint64_t t = static_cast<uint64_t>(SteadyClock::now().time_since_epoch().count());
    std::memcpy(b.data(), &t, sizeof t);
  }
  b[0] |= 1;  // never all zero
  return wire::ZenohId::FromBytes(b);
}

// A listening runtime may hold thousands of connections waiting for their
// first message: the soft limit on open files goes up to kWantedOpenFiles
// where the hard one allows (said once). Returns the limit in force.
size_t raise_open_files() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  const rlim_t was = r.rlim_cur;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < kWantedOpenFiles) {
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? kWantedOpenFiles : std::min<rlim_t>(r.rlim_max, kWantedOpenFiles);
    if (r.rlim_cur > was && ::setrlimit(RLIMIT_NOFILE, &r) == 0) {
      spdlog::info("zenoh: raised the soft limit on open files from {} to {} (hard limit {})", was, r.rlim_cur,
                   r.rlim_max == RLIM_INFINITY ? std::string("none") : std::to_string(r.rlim_max));
    }
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(r.rlim_cur);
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
  switch (cfg.mode) {
    case Mode::Client: self_.whatami = wire::WhatAmI::kClient; break;
    case Mode::Router: self_.whatami = wire::WhatAmI::kRouter; break;
    case Mode::Peer: self_.whatami = wire::WhatAmI::kPeer; break;
  }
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
      if (!link_protocol_supported(loc.protocol)) {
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
  if (!rt->listeners_.empty()) {
    const size_t open_files = raise_open_files();
    rt->handshake_stats_.open_files = open_files;
    std::string err;
    if (!rt->open_streams(open_files, &err)) {
      rt->close();
      if (why) *why = err;
      return nullptr;
    }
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
  try {
    rt->timer_thread_ = std::thread([raw = rt.get()] {
      name_this_thread("zenoh-timer");
      raw->timer_loop();
    });
    if (rt->streams_) {
      rt->stream_thread_ = std::thread([raw = rt.get()] {
        name_this_thread("zenoh-accept");
        raw->stream_loop();
      });
    }
    for (auto& slot : rt->listeners_) {
      ListenerSlot* s = slot.get();
      if (s->listener->socket() >= 0) continue;  // tcp/, tls/: the stream thread's
      s->thread = std::thread([raw = rt.get(), s] {
        name_this_thread("zenoh-accept");
        raw->accept_loop(s);
      });
    }
    for (auto& c : rt->connectors_) {
      Connector* cp = c.get();
      cp->thread = std::thread([raw = rt.get(), cp] {
        name_this_thread("zenoh-connect");
        raw->connect_loop(cp);
      });
    }
  } catch (const std::system_error& e) {
    rt->close();
    if (why) *why = std::string("cannot start a thread: ") + e.what();
    return nullptr;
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
        // What each connector last met, so that a refused certificate is
        // told to whoever opens the session, not only to the log.
        std::string met;
        for (auto& c : rt->connectors_) {
          if (c->last_failure.empty()) continue;
          met += (met.empty() ? " (" : "; ") + c->last_failure;
        }
        if (!met.empty()) met += ")";
        lk.unlock();
        rt->close();
        if (why) *why = "no endpoint could be reached within " + std::to_string(timeout) + " ms" + met;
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
  std::map<uint32_t, ForwardedQuery> forwarded;  // released last: their final answers go nowhere now
  std::vector<std::shared_ptr<Transport>> transports;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    closing_ = true;
    stopping_.store(true, std::memory_order_release);
    subs.swap(subscribers_);
    qbls.swap(queryables_);
    gets.swap(gets_);
    forwarded.swap(forwarded_);
    announced_.clear();
    announced_index_.clear();
    for (auto& c : connectors_)
      if (c->handshaking) c->handshaking->shutdown();
    for (auto& pa : accepting_) interrupt_locked(pa);
    state_cv_.notify_all();
  }
  if (streams_ && streams_->wake_fd >= 0) {
    const uint64_t one = 1;
    ssize_t n = ::write(streams_->wake_fd, &one, sizeof one);
    (void)n;
  }
  if (stream_thread_.joinable()) stream_thread_.join();
  for (auto& slot : listeners_) {
    slot->listener->shutdown();
    if (slot->thread.joinable()) slot->thread.join();
  }
  for (auto& c : connectors_)
    if (c->thread.joinable()) c->thread.join();
  std::list<PendingAccept> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    finished.splice(finished.end(), finished_accepts_);
  }
  for (auto& pa : accepting_)
    if (pa.thread.joinable()) pa.thread.join();
  for (auto& pa : finished)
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

bool Runtime::open_streams(size_t open_files, std::string* why) {
  std::vector<Listener*> streams;
  for (auto& slot : listeners_) {
    if (slot->listener->socket() >= 0) streams.push_back(slot->listener.get());
  }
  if (streams.empty()) return true;
  auto s = std::make_unique<StreamAccept>();
  s->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->epoll_fd < 0 || s->wake_fd < 0) {
    if (why) *why = "cannot wait for connections: " + errno_text(errno);
    return false;
  }
  // Each a descriptor: together at most half of them, the rest left to
  // links, quic/ connections and whatever else the process opens.
  s->waiting_room = std::clamp<size_t>(open_files / 4, kMinWaiting, kMaxWaiting);
  s->handshake_room = std::clamp<size_t>(open_files / 4, kMinWaiting, kMaxHandshakes);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &s->wake;
  if (::epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev) != 0) {
    if (why) *why = "cannot wait for connections: " + errno_text(errno);
    return false;
  }
  for (Listener* l : streams) {
    StreamListener& sl = s->listeners.emplace_back(l);
    ev.data.ptr = static_cast<LoopItem*>(&sl);
    if (::epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, l->socket(), &ev) != 0) {
      if (why) *why = "cannot wait for connections on " + l->locator().to_string() + ": " + errno_text(errno);
      return false;
    }
  }
  handshake_stats_.waiting_room = s->waiting_room;
  handshake_stats_.handshake_room = s->handshake_room;
  if (s->waiting_room < kMaxWaiting || s->handshake_room < kMaxHandshakes) {
    spdlog::warn("zenoh: with {} open files allowed, at most {} connections may wait for their first message and {} "
                 "be in their handshake (else {} and {})",
                 open_files, s->waiting_room, s->handshake_room, kMaxWaiting, kMaxHandshakes);
  }
  streams_ = std::move(s);
  return true;
}

HandshakeStats Runtime::handshake_stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  HandshakeStats s = handshake_stats_;
  if (s.evicted_ended > 0) s.mean_end_ms = handshake_end_ms_total_ / static_cast<double>(s.evicted_ended);
  s.accept_wakeups = stream_wakeups_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace zenoh::detail
