// What a session tells its links about subscribers and queryables: its own,
// and as a router those its links declared; and the interests links keep.
#include "zenoh/session/runtime.h"

#include "zenoh/session/log_limit.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

namespace {

uint8_t kind_option(bool subscriber) {
  return subscriber ? wire::interest_option::kSubscribers : wire::interest_option::kQueryables;
}

}  // namespace

uint32_t Runtime::new_entity_id_locked() {
  uint32_t id = next_entity_id_++;
  if (next_entity_id_ == 0) next_entity_id_ = 1;
  return id;
}

uint32_t Runtime::new_rid_locked() {
  uint32_t rid = next_rid_++;
  if (next_rid_ == 0) next_rid_ = 1;
  return rid;
}

bool Runtime::takes_all_declarations(const Peer& p) const {
  return cfg_.mode != Mode::Router || p.transport->params().peer_whatami != wire::WhatAmI::kClient;
}

bool Runtime::forward_blindly(const Peer& p) const {
  if (cfg_.mode == Mode::Client) return true;
  return p.transport->params().peer_whatami != wire::WhatAmI::kClient && !p.received_initial_final;
}

bool Runtime::takes_all_data(const Peer&) const { return cfg_.mode == Mode::Client; }

void Runtime::declare_to_locked(Peer& p, uint32_t id, Announced& a, std::optional<uint32_t> interest_id) {
  wire::Declare d;
  d.interest_id = interest_id;
  if (a.kind == EntityKind::kSubscriber) {
    d.body = wire::DeclareSubscriber{id, wire::WireExpr{0, a.wire_key, false}};
  } else {
    wire::DeclareQueryable dq;
    dq.id = id;
    dq.key = wire::WireExpr{0, a.wire_key, false};
    dq.complete = a.complete;
    d.body = dq;
  }
  a.told.set(p.slot);
  p.transport->send(d, true, Transport::SendMode::Control);
}

void Runtime::link_opened_locked(uint64_t id, Peer& p) {
  if (takes_all_declarations(p)) {
    for (auto& [eid, a] : announced_) {
      if (a.origin != id) declare_to_locked(p, eid, a, std::nullopt);
    }
  }
  // Peers wait for the end of the initial declarations; a router takes a
  // DeclareFinal from a client as an error, and clients get none either.
  if (cfg_.mode != Mode::Client && p.transport->params().peer_whatami != wire::WhatAmI::kClient) {
    wire::Declare d;
    d.interest_id = 0;
    d.body = wire::DeclareFinal{};
    p.transport->send(d, true, Transport::SendMode::Control);
  }
}

bool Runtime::announced_meets_locked(uint64_t link, const std::string& key, bool subscriber) {
  const int kind = subscriber ? 0 : 1;
  return announced_index_.visit(key, walk_, [&](const AnnouncedAt& at) {
    const auto& e = at.entities[kind];
    // Sorted by origin: when the first and the last are the link's own, all are.
    return !e.empty() && (e.begin()->first != link || e.rbegin()->first != link);
  });
}

void Runtime::index_interest_locked(Peer& p, uint32_t id, const KeptInterest& k, bool add) {
  const bool aggregate = (k.options & wire::interest_option::kAggregate) != 0;
  if (!k.restricted) {
    // Unrestricted aggregate interests are answered when made, never after.
    if (aggregate) return;
    for (int kind : {0, 1}) {
      if ((k.options & kind_option(kind == 0)) == 0) continue;
      if (add) ++p.unrestricted_plain[kind];
      else --p.unrestricted_plain[kind];
    }
    return;
  }
  if (k.key.empty()) return;  // a key that could not be resolved meets nothing
  InterestsAt& at = p.interest_index.at(k.key);
  for (int kind : {0, 1}) {
    if ((k.options & kind_option(kind == 0)) == 0) continue;
    if (!aggregate) {
      if (add) ++at.plain[kind];
      else --at.plain[kind];
      continue;
    }
    const bool declared = (kind == 0 ? k.aggregate_subscriber : k.aggregate_queryable) != 0;
    if (add) (declared ? at.active : at.idle)[kind].insert(id);
    else (declared ? at.active : at.idle)[kind].erase(id);
  }
  if (!add) p.interest_index.prune(k.key);
}

void Runtime::announce_locked(uint32_t id, Announced a) {
  Announced& stored = announced_[id] = std::move(a);
  const int kind = kind_slot(stored.kind);
  announced_index_.at(stored.wire_key).entities[kind].emplace(stored.origin, id);
  for (auto& [lid, p] : peers_) {
    if (lid == stored.origin) continue;
    bool wanted = takes_all_declarations(p) || p.unrestricted_plain[kind] > 0;
    // Aggregate interests that had nothing to answer now have this.
    found_interests_.clear();
    if (!p.interests.empty()) p.interest_index.visit(stored.wire_key, walk_, [&](InterestsAt& at) {
      wanted = wanted || at.plain[kind] > 0;
      if (!at.idle[kind].empty()) found_interests_.push_back(&at);
      return false;
    });
    if (wanted) declare_to_locked(p, id, stored, std::nullopt);
    found_ids_.clear();
    for (InterestsAt* at : found_interests_) {
      found_ids_.insert(found_ids_.end(), at->idle[kind].begin(), at->idle[kind].end());
      at->active[kind].insert(at->idle[kind].begin(), at->idle[kind].end());
      at->idle[kind].clear();
    }
    std::sort(found_ids_.begin(), found_ids_.end());
    for (uint32_t iid : found_ids_) {
      KeptInterest& k = p.interests.at(iid);
      uint32_t& declared = kind == 0 ? k.aggregate_subscriber : k.aggregate_queryable;
      declared = new_entity_id_locked();
      send_aggregate_locked(p, k, kind == 0, declared, true, std::nullopt);
    }
  }
}

void Runtime::withdraw_locked(uint32_t id) {
  auto it = announced_.find(id);
  if (it == announced_.end()) return;
  const Announced gone = std::move(it->second);
  announced_.erase(it);
  const int kind = kind_slot(gone.kind);
  if (AnnouncedAt* at = announced_index_.find(gone.wire_key)) {
    at->entities[kind].erase({gone.origin, id});
    announced_index_.prune(gone.wire_key);
  }
  for (auto& [lid, p] : peers_) {
    if (gone.told.test(p.slot)) {
      wire::Declare d;
      if (gone.kind == EntityKind::kSubscriber) d.body = wire::UndeclareSubscriber{id, std::nullopt};
      else d.body = wire::UndeclareQueryable{id, std::nullopt};
      p.transport->send(d, true, Transport::SendMode::Control);
    }
    if (lid == gone.origin || p.interests.empty()) continue;
    // Aggregate interests that answered with something meeting it: those at
    // one key share one answer, as they share what meets them.
    found_interests_.clear();
    p.interest_index.visit(gone.wire_key, walk_, [&](InterestsAt& at) {
      if (!at.active[kind].empty()) found_interests_.push_back(&at);
      return false;
    });
    found_ids_.clear();
    for (InterestsAt* at : found_interests_) {
      const KeptInterest& k = p.interests.at(*at->active[kind].begin());
      if (announced_meets_locked(lid, k.key, kind == 0)) continue;
      found_ids_.insert(found_ids_.end(), at->active[kind].begin(), at->active[kind].end());
      at->idle[kind].insert(at->active[kind].begin(), at->active[kind].end());
      at->active[kind].clear();
    }
    std::sort(found_ids_.begin(), found_ids_.end());
    for (uint32_t iid : found_ids_) {
      KeptInterest& k = p.interests.at(iid);
      uint32_t& declared = kind == 0 ? k.aggregate_subscriber : k.aggregate_queryable;
      send_aggregate_locked(p, k, kind == 0, declared, false, std::nullopt);
      declared = 0;
    }
  }
}

void Runtime::send_aggregate_locked(Peer& p, const KeptInterest& k, bool subscriber, uint32_t id, bool declare,
                                    std::optional<uint32_t> interest_id) {
  wire::Declare d;
  d.interest_id = interest_id;
  const wire::WireExpr key{k.reply_scope, k.reply_suffix, false};
  if (!declare) {
    if (subscriber) d.body = wire::UndeclareSubscriber{id, std::nullopt};
    else d.body = wire::UndeclareQueryable{id, std::nullopt};
  } else if (subscriber) {
    d.body = wire::DeclareSubscriber{id, key};
  } else {
    wire::DeclareQueryable dq;
    dq.id = id;
    dq.key = key;
    d.body = dq;
  }
  p.transport->send(d, true, Transport::SendMode::Control);
}

bool Runtime::handle_interest(Transport& t, const wire::Interest& m) {
  std::lock_guard<std::mutex> lk(mu_);
  auto pit = peers_.find(t.id());
  if (pit == peers_.end()) return true;
  Peer& p = pit->second;
  auto old = p.interests.find(m.id);
  if (old != p.interests.end()) {
    // Replaced or ended: its aggregate answers go with it.
    for (bool subscriber : {true, false}) {
      const uint32_t id = subscriber ? old->second.aggregate_subscriber : old->second.aggregate_queryable;
      if (id != 0) send_aggregate_locked(p, old->second, subscriber, id, false, std::nullopt);
    }
    reindex_locked(p, p.interest_index, [&] { index_interest_locked(p, m.id, old->second, false); });
    charge_locked(p, Usage{1, 1, old->second.key.size() + old->second.reply_suffix.size()}, false);
    p.interests.erase(old);
  }
  if (m.mode == wire::InterestMode::kFinal) return true;
  KeptInterest k;
  k.options = m.options;
  if (m.key) {
    k.restricted = true;
    // A key we cannot resolve matches nothing: the answer is just the final.
    if (!resolve(p, *m.key, k.key)) k.key.clear();
    // An aggregate answer names the key as the interest did, with the
    // mapping turned round: an id the sender declared is one the receiver
    // of the answer declared.
    k.reply_scope = m.key->scope;
    k.reply_suffix.assign(m.key->suffix);
  }
  const bool aggregate = (k.options & wire::interest_option::kAggregate) != 0 && k.restricted;
  const bool future = m.mode == wire::InterestMode::kFuture || m.mode == wire::InterestMode::kCurrentFuture;
  const bool current = m.mode == wire::InterestMode::kCurrent || m.mode == wire::InterestMode::kCurrentFuture;
  const bool resolvable = !k.restricted || !k.key.empty();
  if (future) {
    const Usage cost{1, 1, k.key.size() + k.reply_suffix.size()};
    // Its chunks count once it is indexed, below.
    Usage with_chunks = cost;
    with_chunks.key_chunks = k.restricted && !k.key.empty() ? nodes_to_add(p.interest_index, k.key) : 0;
    if (!admit_locked(t, p, with_chunks, "an interest")) return false;
    charge_locked(p, cost, true);
  }
  KeptInterest& kept = future ? (p.interests[m.id] = std::move(k)) : k;
  if (current && resolvable && aggregate) {
    // One declaration on the interest's own key per kind, and only when
    // something matches; a future interest keeps it up to date afterwards.
    for (bool subscriber : {true, false}) {
      if ((kept.options & kind_option(subscriber)) == 0 || !announced_meets_locked(t.id(), kept.key, subscriber)) {
        continue;
      }
      const uint32_t id = new_entity_id_locked();
      send_aggregate_locked(p, kept, subscriber, id, true, m.id);
      if (future) (subscriber ? kept.aggregate_subscriber : kept.aggregate_queryable) = id;
    }
  } else if (current && resolvable) {
    // Every matching entity, in the order they were announced.
    found_ids_.clear();
    if (!kept.restricted) {
      for (const auto& [eid, a] : announced_) {
        if (a.origin != t.id() && (kept.options & kind_option(a.kind == EntityKind::kSubscriber)) != 0) {
          found_ids_.push_back(eid);
        }
      }
    } else {
      const uint64_t own = t.id();
      announced_index_.visit(kept.key, walk_, [&](const AnnouncedAt& at) {
        for (int kind : {0, 1}) {
          if ((kept.options & kind_option(kind == 0)) == 0) continue;
          const auto& e = at.entities[kind];
          // All but the link's own, which sit together.
          const auto own_begin = e.lower_bound({own, 0});
          const auto own_end = e.upper_bound({own, UINT32_MAX});
          for (auto it = e.begin(); it != own_begin; ++it) found_ids_.push_back(it->second);
          for (auto it = own_end; it != e.end(); ++it) found_ids_.push_back(it->second);
        }
        return false;
      });
      std::sort(found_ids_.begin(), found_ids_.end());
    }
    for (uint32_t eid : found_ids_) declare_to_locked(p, eid, announced_.at(eid), m.id);
  }
  if (future && aggregate && resolvable) {
    // From now on, one declaration while anything matches.
    for (bool subscriber : {true, false}) {
      uint32_t& declared = subscriber ? kept.aggregate_subscriber : kept.aggregate_queryable;
      if ((kept.options & kind_option(subscriber)) == 0 || declared != 0 ||
          !announced_meets_locked(t.id(), kept.key, subscriber)) {
        continue;
      }
      declared = new_entity_id_locked();
      send_aggregate_locked(p, kept, subscriber, declared, true, std::nullopt);
    }
  }
  if (future) reindex_locked(p, p.interest_index, [&] { index_interest_locked(p, m.id, kept, true); });
  wire::Declare fin;
  fin.interest_id = m.id;
  fin.body = wire::DeclareFinal{};
  p.transport->send(fin, true, Transport::SendMode::Control);
  return true;
}

}  // namespace zenoh::detail
