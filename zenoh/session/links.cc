// The runtime's threads: accepting and connecting links, adopting them after
// their handshake, query time-outs and joining closed links.
#include "zenoh/session/runtime.h"

#include <unistd.h>

#include <algorithm>

#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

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
    int fd = slot->listener->accept_fd(200);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_ || accepting_.size() >= kMaxPendingAccepts || peers_.size() >= kMaxLinks) {
      ::close(fd);
      if (!closing_) spdlog::warn("zenoh: too many links or handshakes in progress; connection refused");
      continue;
    }
    PendingAccept& pa = accepting_.emplace_back();
    pa.thread = std::thread([this, slot, fd, &pa] {
      name_this_thread("zenoh-handshake");
      std::string why;
      // A client that stalls its TLS handshake must not hold up close().
      auto link = slot->listener->wrap(fd, static_cast<int>(cfg_.accept_timeout_ms), &why, &stopping_);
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

}  // namespace zenoh::detail
