// The runtime's threads: accepting and connecting links, adopting them after
// their handshake, query time-outs and joining closed links.
#include "zenoh/session/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "zenoh/session/log_limit.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

void Runtime::timer_loop() {
  const std::weak_ptr<Runtime> weak = weak_from_this();
  for (;;) {
    std::vector<std::shared_ptr<PendingGet>> expired;
    std::vector<std::shared_ptr<Transport>> dead;
    std::vector<std::shared_ptr<RemoteFinal>> finals;  // released (answered) after the lock
    std::list<PendingAccept> handshakes_done;          // their threads joined after the lock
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
      settle_forwarded_locked(finals);
      handshakes_done.splice(handshakes_done.end(), finished_accepts_);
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
    for (auto& pa : handshakes_done) pa.thread.join();
    handshakes_done.clear();
    for (auto& g : expired) g->finish();
    expired.clear();
    finals.clear();
    bool stop;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop = closing_;
    }
    keep.reset();  // may destroy the runtime: nothing below may touch it then
    if (stop || weak.expired()) return;
  }
}

void Runtime::reap_accepts_locked() {
  // Joined by the timer thread: a thread that has said it is done may not
  // have run to its end yet, and on a busy machine waiting for it here would
  // hold up every new connection (and everyone waiting for mu_).
  for (auto it = accepting_.begin(); it != accepting_.end();) {
    auto next = std::next(it);
    if (it->done.load(std::memory_order_acquire)) finished_accepts_.splice(finished_accepts_.end(), accepting_, it);
    it = next;
  }
}

void Runtime::interrupt_locked(PendingAccept& pa) {
  pa.cancel.store(true, std::memory_order_release);
  if (pa.handshaking) pa.handshaking->shutdown();
}

void Runtime::evict_locked(PendingAccept& pa, HandshakeRate::Nanoseconds now) {
  pa.evicted = true;
  pa.evicted_at = SteadyClock::now();
  ++handshake_stats_.evicted;
  record_locked(pa.address, Became::kEvicted, now);
  interrupt_locked(pa);
  std::string note;
  if (log_allowed(LogCause::kHandshakeEvicted, note)) {
    spdlog::warn("zenoh: dropped an unfinished handshake from {} to make room for a new connection{}", pa.address,
                 note);
  }
}

void Runtime::handshake_ended(PendingAccept& pa, bool linked) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!pa.evicted) {
    // Counted when it was evicted; a closing session counts nothing; a
    // link vouches for its address only behind a verified certificate.
    if (linked) {
      if (pa.vouched.load(std::memory_order_acquire)) record_locked(pa.address, Became::kLinked, monotonic_ns());
    } else if (!closing_) {
      record_locked(pa.address, Became::kGaveUp, monotonic_ns());
    }
    return;
  }
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - pa.evicted_at).count();
  ++handshake_stats_.evicted_ended;
  handshake_stats_.longest_end_ms = std::max(handshake_stats_.longest_end_ms, ms);
  handshake_end_ms_total_ += ms;
}

size_t Runtime::links_from_locked(const std::string& address) const {
  size_t n = 0;
  for (const auto& [id, p] : peers_) n += p.address == address;
  return n;
}

Runtime::PendingAccept* Runtime::victim_locked(const std::string* only_address, HandshakeRate::Nanoseconds now) {
  // Each handshake's state read once: its thread may end it or move it on
  // meanwhile, and the choice must see one consistent set.
  std::vector<PendingAccept*> live;
  std::vector<HandshakeRate::Contender> contenders;
  for (PendingAccept& pa : accepting_) {
    if (pa.evicted || pa.done.load(std::memory_order_acquire)) continue;
    if (only_address && pa.address != *only_address) continue;
    const uint64_t moved = pa.progress.at();
    live.push_back(&pa);
    contenders.push_back({&pa.address, now > moved ? now - moved : 0, pa.vouched.load(std::memory_order_acquire)});
  }
  const size_t chosen = accept_rate_.give_way(contenders, now);
  return chosen == HandshakeRate::kNone ? nullptr : live[chosen];
}

bool Runtime::make_room_locked(const std::string& address, size_t links_held, HandshakeRate::Nanoseconds now) {
  // Handshakes in progress count toward the 32; those given up and still
  // ending toward their own bound (limits.h). The address's tcp/ and tls/
  // ones count toward its own bound too.
  size_t live = 0, from_address = 0, ending = 0;
  const auto streams = stream_from_.find(address);
  if (streams != stream_from_.end()) from_address = streams->second.size();
  std::vector<const std::string*> live_groups;
  for (const PendingAccept& pa : accepting_) {
    if (pa.done.load(std::memory_order_acquire)) continue;
    if (pa.evicted) {
      ++ending;
      continue;
    }
    ++live;
    from_address += pa.address == address;
    live_groups.push_back(&pa.address);
  }
  // Its handshakes count toward its links: each may become one.
  const size_t address_room = std::min(kMaxPendingPerAddress, kMaxLinksPerAddress - links_held);
  const bool address_full = from_address >= address_room;
  if (!address_full && live < kMaxThreadedHandshakes) return true;
  // A newcomer from a group that stands out takes no slot from another:
  // evicting one of a dense flood's handshakes for its next only churns
  // threads, and on a busy machine leaves too many still ending for a
  // client to be let in. Its handshakes give way to anyone else's. It is
  // counted as the listener's eviction, as it would have been one: so the
  // group keeps standing out while it keeps coming, and a client's few
  // tries still count for nothing there (HandshakeRate::kClientAttempts).
  if (!address_full && accept_rate_.tier(address, now) == HandshakeRate::Tier::kFlooding) {
    record_locked(address, Became::kEvicted, now);
    return false;
  }
  // Making room leaves one more ending. A quiet client may go past their
  // bound into the reserve: a flood must not refuse it for the threads the
  // flood's own handshakes still hold.
  const bool quiet = from_address == 0 && accept_rate_.quiet(address, live_groups, now);
  if (ending >= kMaxEndingAccepts + (quiet ? kQuietEndingReserve : 0)) {
    // Refused for want of room, as if evicted at once: a dense flood kept
    // out this way must still come to stand out.
    record_locked(address, Became::kEvicted, now);
    return false;
  }
  // From this connection's own address when that one is full.
  PendingAccept* victim = victim_locked(address_full ? &address : nullptr, now);
  if (!victim) return !address_full;
  evict_locked(*victim, now);
  return true;
}

void Runtime::accept_loop(ListenerSlot* slot) {
  // quic/ listeners only (tcp/ and tls/ go to stream_loop()); they rate
  // their handshakes themselves, before any is made.
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return;
      reap_accepts_locked();
    }
    std::string address;
    Listener::Accepted conn = slot->listener->accept(200, &address);
    if (!conn) continue;
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;  // `conn` closes
    reap_accepts_locked();
    std::string note;
    const auto now = monotonic_ns();
    const size_t held = links_from_locked(address);
    if (held >= kMaxLinksPerAddress) {
      conn = Listener::Accepted();
      if (log_allowed(LogCause::kAddressFull, note)) {
        spdlog::warn("zenoh: {} already has {} links, the most one address may have; connection refused{}", address,
                     held, note);
      }
      continue;
    }
    if (peers_.size() >= kMaxLinks || !make_room_locked(address, held, now)) {
      conn = Listener::Accepted();
      ++handshake_stats_.refused_no_room;
      if (log_allowed(LogCause::kLinkRefused, note)) {
        spdlog::warn("zenoh: too many links or handshakes in progress; connection from {} refused{}", address, note);
      }
      continue;
    }
    PendingAccept& pa = accepting_.emplace_back();
    pa.address = address;
    try {
      // A thread that cannot start destroys the lambda, which closes `conn`.
      pa.thread = std::thread([this, slot, conn = std::move(conn), &pa]() mutable {
        name_this_thread("zenoh-handshake");
        handshake_ended(pa, serve_accepted(*slot->listener, std::move(conn), pa));
        pa.done.store(true, std::memory_order_release);
      });
      size_t threads = 0;
      for (const PendingAccept& other : accepting_) threads += !other.done.load(std::memory_order_acquire);
      handshake_stats_.most_threads = std::max(handshake_stats_.most_threads, threads);
    } catch (const std::system_error& e) {
      accepting_.pop_back();
      if (log_allowed(LogCause::kThreadRefused, note)) {
        spdlog::warn("zenoh: cannot start a thread for a connection from {} ({}); refused{}", address, e.what(),
                     note);
      }
    }
  }
}

bool Runtime::serve_accepted(Listener& listener, Listener::Accepted conn, PendingAccept& pa) {
  // A quic/ link, its QUIC handshake done: one deadline for the rest.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(cfg_.accept_timeout_ms);
  std::string why;
  std::string note;
  auto link = listener.wrap(std::move(conn), static_cast<int>(cfg_.accept_timeout_ms), &why, &pa.cancel,
                            &pa.progress);
  if (!link) {
    if (log_allowed(LogCause::kHandshakeFailed, note)) {
      spdlog::warn("zenoh: refused a connection on {}: {}{}", listener.locator().to_string(), why, note);
    }
    return false;
  }
  pa.progress.moved();
  if (listener.verifies_clients()) pa.vouched.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lk(mu_);
    pa.handshaking = link.get();
    if (closing_ || pa.evicted) link->shutdown();
  }
  wire::BatchReader reader;
  TransportParams params;
  bool ok = Transport::handshake_as_acceptor(*link, self_, deadline, reader, params, &why, &pa.progress);
  {
    std::lock_guard<std::mutex> lk(mu_);
    pa.handshaking = nullptr;
    ok = ok && !pa.evicted;
  }
  if (!ok) {
    if (log_allowed(LogCause::kHandshakeFailed, note)) {
      spdlog::warn("zenoh: handshake with {} failed: {}{}", link->describe(), why, note);
    }
    return false;
  }
  return adopt(std::move(link), params, std::move(reader), nullptr, pa.address);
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
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(cfg_.open_timeout_ms);
  bool hs = Transport::handshake_as_opener(*link, self_, deadline, reader, params, &why);
  {
    std::lock_guard<std::mutex> lk(mu_);
    c->handshaking = nullptr;
  }
  if (!hs) {
    why = "handshake failed: " + why;
    return false;
  }
  std::string desc = link->describe();
  if (!adopt(std::move(link), params, std::move(reader), c, where.host)) return false;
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
      std::lock_guard<std::mutex> lk(mu_);
      c->last_failure = where.to_string() + ": " + why;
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
                    Connector* connector, const std::string& address) {
  std::string note;
  if (cfg_.mode == Mode::Router && params.peer_whatami == wire::WhatAmI::kRouter) {
    // Routes between routers could loop: this router serves clients and peers only.
    if (log_allowed(LogCause::kLinkRefused, note)) {
      spdlog::warn("zenoh: refused a link from another router ({}){}", link->describe(), note);
    }
    return false;
  }
  std::shared_ptr<Transport> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return false;
    auto same = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) {
      return e.second.transport->params().peer_zid == params.peer_zid;
    });
    if (same == peers_.end() && slots_.all()) {
      if (log_allowed(LogCause::kLinkRefused, note)) {
        spdlog::warn("zenoh: too many links; link {} refused{}", link->describe(), note);
      }
      return false;
    }
    // An accepted link whose handshake outlasted its eviction may find its
    // address's links all taken.
    if (same == peers_.end() && !connector && !address.empty() && links_from_locked(address) >= kMaxLinksPerAddress) {
      if (log_allowed(LogCause::kAddressFull, note)) {
        spdlog::warn("zenoh: {} already has {} links, the most one address may have; link {} refused{}", address,
                     kMaxLinksPerAddress, link->describe(), note);
      }
      return false;
    }
    const uint64_t id = next_transport_id_++;
    const std::string desc = link->describe();
    auto t = std::make_shared<Transport>(id, std::move(link), params, std::move(reader),
                                         std::weak_ptr<TransportOwner>(weak_from_this()), kQueueCapacity);
    std::string why;
    // Its reader waits on mu_ before it can look the link up.
    if (!t->start(&why)) {
      if (log_allowed(LogCause::kThreadRefused, note)) spdlog::warn("zenoh: link {} refused: {}{}", desc, why, note);
      return false;
    }
    if (same != peers_.end()) {
      // The peer came back before its old link expired: keep the new one.
      old = same->second.transport;
      drop_peer_locked(same);
    }
    size_t slot = 0;
    while (slots_.test(slot)) ++slot;
    slots_.set(slot);
    Peer& p = peers_[id];
    p.transport = t;
    p.slot = slot;
    p.address = address;
    if (connector) {
      connector->connected = true;
      connector->transport_id = id;
    }
    link_opened_locked(id, p);
  }
  if (old) old->close(wire::close_reason::kMaxLinks);
  return true;
}

void Runtime::drop_peer_locked(std::map<uint64_t, Peer>::iterator it) {
  Peer& p = it->second;
  graveyard_.push_back(p.transport);
  for (const auto& [rid, aid] : p.forwarded_subscribers) withdraw_locked(aid);
  for (const auto& [rid, aid] : p.forwarded_queryables) withdraw_locked(aid);
  // Its slot may go to a later link, which has been told nothing yet.
  for (auto& [eid, a] : announced_) a.told.reset(p.slot);
  slots_.reset(p.slot);
  const Usage held = p.usage;
  charge_locked(p, held, false);
  peers_.erase(it);
}

namespace {

// The limits declarations are held to, by what they hold.
struct Resource {
  size_t DeclarationLimits::*limit;
  const char* name;
};

}  // namespace

bool Runtime::admit_locked(const Transport& t, const Peer& p, const Usage& more, const char* what) {
  enum Scope { kLink, kAddress, kNode };
  static constexpr std::pair<size_t Usage::*, Resource> kResources[] = {
      {&Usage::declarations, {&DeclarationLimits::declarations, "declarations"}},
      {&Usage::interests, {&DeclarationLimits::interests, "interests"}},
      {&Usage::key_bytes, {&DeclarationLimits::key_bytes, "bytes of keys"}},
      {&Usage::key_chunks, {&DeclarationLimits::key_chunks, "chunks of keys"}},
      {&Usage::middle_globs, {&DeclarationLimits::middle_globs, "chunks with text between two '$*'"}},
  };
  const Usage none;
  const DeclarationLimits* limits[] = {&kLinkLimits, &kAddressLimits, &kNodeLimits};
  for (Scope scope : {kLink, kAddress, kNode}) {
    for (const auto& [used, resource] : kResources) {
      const size_t limit = limits[scope]->*resource.limit;
      // The node's usage changes as holders are closed to make room.
      auto over = [&, used = used] {
        const auto from = by_address_.find(p.address);
        const Usage& u = scope == kLink      ? p.usage
                         : scope == kAddress ? (from == by_address_.end() ? none : from->second)
                                             : total_;
        return u.*used + more.*used > limit;
      };
      if (!over()) continue;
      if (scope == kNode) {
        while (over() && evict_largest_locked(t, p, more, used, limit, resource.name)) {
        }
        if (!over()) continue;
      }
      std::string note;
      if (log_allowed(LogCause::kDeclarationRefused, note)) {
        const std::string who = scope == kLink      ? "the link"
                                : scope == kAddress ? "links from " + (p.address.empty() ? "an unknown address" : p.address)
                                                    : "all links together";
        spdlog::warn("zenoh: refused {} from {}: {} would keep more than {} {}; closing the link{}", what,
                     t.describe(), who, limit, resource.name, note);
      }
      return false;
    }
  }
  return true;
}

bool Runtime::evict_largest_locked(const Transport& t, const Peer& p, const Usage& more, size_t Usage::*used,
                                   size_t limit, const char* resource) {
  // A holder is a source address, or a link whose source is unknown.
  auto holds = [&](const Peer& q) {
    if (q.address.empty()) return q.usage.*used;
    const auto at = by_address_.find(q.address);
    return at == by_address_.end() ? size_t{0} : at->second.*used;
  };
  const size_t mine = holds(p) + more.*used;
  const Peer* largest = nullptr;
  for (const auto& [id, q] : peers_) {
    const bool own = &q == &p || (!p.address.empty() && q.address == p.address);
    if (!own && (!largest || holds(q) > holds(*largest))) largest = &q;
  }
  // The one asking holds as much as any other: it is the one to go.
  if (!largest || holds(*largest) <= mine) return false;
  const size_t held = holds(*largest);
  const std::string address = largest->address;
  const Peer* only = address.empty() ? largest : nullptr;
  std::vector<std::string> closed;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto next = std::next(it);
    if (only ? &it->second == only : it->second.address == address) {
      closed.push_back(it->second.transport->describe());
      it->second.transport->close(wire::close_reason::kMaxSessions);
      drop_peer_locked(it);
    }
    it = next;
  }
  std::string note;
  if (log_allowed(LogCause::kHolderEvicted, note)) {
    const std::string who = only ? "link " + closed.front()
                                 : std::to_string(closed.size()) + (closed.size() == 1 ? " link" : " links") +
                                       " from " + address;
    spdlog::warn("zenoh: all links together would keep more than {} {}; closing {}, which kept the most ({}), to make "
                 "room for {}{}",
                 limit, resource, who, held, t.describe(), note);
  }
  return true;
}

void Runtime::charge_locked(Peer& p, const Usage& u, bool add) {
  static constexpr size_t Usage::*kFields[] = {&Usage::declarations, &Usage::interests, &Usage::key_bytes,
                                               &Usage::key_chunks, &Usage::middle_globs};
  bool any = false;
  for (auto field : kFields) any = any || u.*field != 0;
  if (!any) return;
  Usage& at = by_address_[p.address];
  bool empty = true;
  for (auto field : kFields) {
    for (Usage* to : {&p.usage, &total_, &at}) to->*field = add ? to->*field + u.*field : to->*field - u.*field;
    empty = empty && at.*field == 0;
  }
  if (empty) by_address_.erase(p.address);
}

void Runtime::on_transport_closed(Transport& t) {
  std::vector<std::shared_ptr<PendingGet>> finished;
  std::vector<std::shared_ptr<RemoteFinal>> finals;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(t.id());
    if (it != peers_.end()) drop_peer_locked(it);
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
    for (auto& [rid, f] : forwarded_) f.waiting.erase(t.id());
    settle_forwarded_locked(finals);
    for (auto& c : connectors_) {
      if (c->connected && c->transport_id == t.id()) c->connected = false;  // its connector reconnects
    }
    state_cv_.notify_all();
  }
  for (auto& g : finished) g->finish();
}

bool Runtime::handshake_link(std::unique_ptr<Link> link, bool as_opener, std::string* why) {
  wire::BatchReader reader;
  TransportParams params;
  const auto deadline = SteadyClock::now() +
                        std::chrono::milliseconds(as_opener ? cfg_.open_timeout_ms : cfg_.accept_timeout_ms);
  const bool ok = as_opener ? Transport::handshake_as_opener(*link, self_, deadline, reader, params, why)
                            : Transport::handshake_as_acceptor(*link, self_, deadline, reader, params, why);
  return ok && adopt(std::move(link), params, std::move(reader), nullptr, std::string());
}

}  // namespace zenoh::detail
