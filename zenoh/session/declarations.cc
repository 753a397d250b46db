// What a session tells its links about subscribers and queryables: its own,
// and as a router those its links declared; and the interests links keep.
#include "zenoh/session/runtime.h"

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

void Runtime::declare_to_locked(Peer& p, uint32_t id, const Announced& a, std::optional<uint32_t> interest_id) {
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
  p.declared.insert(id);
  p.transport->send(d, true, Transport::SendMode::Control);
}

void Runtime::link_opened_locked(uint64_t id, Peer& p) {
  if (takes_all_declarations(p)) {
    for (const auto& [eid, a] : announced_) {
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

bool Runtime::interest_wants(const KeptInterest& k, const Announced& a) const {
  if ((k.options & kind_option(a.kind == EntityKind::kSubscriber)) == 0) return false;
  return !k.restricted || keys_meet(a.wire_key, k.key);
}

void Runtime::announce_locked(uint32_t id, Announced a) {
  const Announced& stored = announced_[id] = std::move(a);
  for (auto& [lid, p] : peers_) {
    if (lid == stored.origin) continue;
    bool wanted = takes_all_declarations(p);
    for (auto it = p.interests.begin(); !wanted && it != p.interests.end(); ++it) {
      const KeptInterest& k = it->second;
      wanted = (k.options & wire::interest_option::kAggregate) == 0 && interest_wants(k, stored);
    }
    if (wanted) declare_to_locked(p, id, stored, std::nullopt);
    refresh_aggregates_locked(lid, p, &stored, true);
  }
}

void Runtime::withdraw_locked(uint32_t id) {
  auto it = announced_.find(id);
  if (it == announced_.end()) return;
  const Announced gone = std::move(it->second);
  announced_.erase(it);
  for (auto& [lid, p] : peers_) {
    if (p.declared.erase(id) != 0) {
      wire::Declare d;
      if (gone.kind == EntityKind::kSubscriber) d.body = wire::UndeclareSubscriber{id, std::nullopt};
      else d.body = wire::UndeclareQueryable{id, std::nullopt};
      p.transport->send(d, true, Transport::SendMode::Control);
    }
    refresh_aggregates_locked(lid, p, &gone, false);
  }
}

bool Runtime::aggregate_matches(uint64_t link, const KeptInterest& k, bool subscriber) const {
  for (const auto& [eid, a] : announced_) {
    if (a.origin != link && (a.kind == EntityKind::kSubscriber) == subscriber && interest_wants(k, a)) return true;
  }
  return false;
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

void Runtime::refresh_aggregates_locked(uint64_t link, Peer& p, const Announced* changed, bool added) {
  for (auto& [iid, k] : p.interests) {
    if ((k.options & wire::interest_option::kAggregate) == 0 || !k.restricted) continue;
    if (changed && (changed->origin == link || !interest_wants(k, *changed))) continue;
    for (bool subscriber : {true, false}) {
      if ((k.options & kind_option(subscriber)) == 0) continue;
      uint32_t& declared = subscriber ? k.aggregate_subscriber : k.aggregate_queryable;
      // A new match cannot take a declared aggregate away, nor a match gone
      // bring one: only the other cases need a look at everything.
      if (changed && ((changed->kind == EntityKind::kSubscriber) != subscriber || added == (declared != 0))) continue;
      const bool any = aggregate_matches(link, k, subscriber);
      if (any == (declared != 0)) continue;
      if (any) declared = new_entity_id_locked();
      send_aggregate_locked(p, k, subscriber, declared, any, std::nullopt);
      if (!any) declared = 0;
    }
  }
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
    p.remote_key_bytes -= old->second.key.size() + old->second.reply_suffix.size();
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
    if (p.remote_ids.size() + p.remote_subscribers.size() + p.remote_queryables.size() + p.interests.size() >=
            kMaxRemoteDeclarations ||
        p.interests.size() >= kMaxKeptInterests || p.remote_key_bytes > kMaxRemoteKeyBytes) {
      spdlog::warn("zenoh: {} keeps too many declarations and interests", t.describe());
      return false;
    }
    p.remote_key_bytes += k.key.size() + k.reply_suffix.size();
  }
  KeptInterest& kept = future ? (p.interests[m.id] = std::move(k)) : k;
  if (current && resolvable && aggregate) {
    // One declaration on the interest's own key per kind, and only when
    // something matches; a future interest keeps it up to date afterwards.
    for (bool subscriber : {true, false}) {
      if ((kept.options & kind_option(subscriber)) == 0 || !aggregate_matches(t.id(), kept, subscriber)) continue;
      const uint32_t id = new_entity_id_locked();
      send_aggregate_locked(p, kept, subscriber, id, true, m.id);
      if (future) (subscriber ? kept.aggregate_subscriber : kept.aggregate_queryable) = id;
    }
  } else if (current && resolvable) {
    for (const auto& [eid, a] : announced_) {
      if (a.origin != t.id() && interest_wants(kept, a)) declare_to_locked(p, eid, a, m.id);
    }
  }
  if (future && aggregate) refresh_aggregates_locked(t.id(), p);
  wire::Declare fin;
  fin.interest_id = m.id;
  fin.body = wire::DeclareFinal{};
  p.transport->send(fin, true, Transport::SendMode::Control);
  return true;
}

void Runtime::forget_peer_locked(Peer& p) {
  for (const auto& [rid, aid] : p.forwarded_subscribers) withdraw_locked(aid);
  for (const auto& [rid, aid] : p.forwarded_queryables) withdraw_locked(aid);
  p.forwarded_subscribers.clear();
  p.forwarded_queryables.clear();
}

}  // namespace zenoh::detail
