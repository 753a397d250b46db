// Network messages received from links (on their reader threads).
#include "zenoh/session/runtime.h"

#include <variant>

#include "zenoh/encoding.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

namespace {

const std::string& key_of(const std::string& key) { return key; }
const std::string& key_of(const std::pair<std::string, bool>& queryable) { return queryable.first; }

// A forwarded query waits at most this long for its targets, whatever time-out
// its querier asked for.
constexpr uint64_t kMaxForwardedTimeoutMs = 5 * 60 * 1000;
// Queries one link may have forwarded at once; more are answered at once.
constexpr size_t kMaxForwardedPerLink = 1024;

}  // namespace

// Hands each message kind to its handler; the result is false only when handle_declare or
// handle_interest refuses the message, and every other kind, including any not listed here, leaves
// it true.
bool Runtime::on_network_message(Transport& t, const wire::NetworkMessage& msg, bool reliable) {
  bool ok = true;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, wire::Push>) handle_push(t, m, reliable);
        else if constexpr (std::is_same_v<M, wire::Declare>) ok = handle_declare(t, m);
        else if constexpr (std::is_same_v<M, wire::Request>) handle_request(t, m);
        else if constexpr (std::is_same_v<M, wire::Response>) handle_response(t, m);
        else if constexpr (std::is_same_v<M, wire::ResponseFinal>) handle_response_final(t, m);
        else if constexpr (std::is_same_v<M, wire::Interest>) ok = handle_interest(t, m);
      },
      msg);
  return ok;
}

// Only Put bodies are used: the key is resolved through the sending link's own expression ids
// under mu_, and the push is dropped when the link is unknown, the id does not resolve, or
// Canonize returns non-null.
void Runtime::handle_push(Transport& t, const wire::Push& m, bool reliable) {
  const auto* put = std::get_if<wire::Put>(&m.body);
  if (!put) return;  // deletions carry nothing our subscribers use
  std::string wire_key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(t.id());
    if (it == peers_.end()) return;
    if (!resolve(it->second, m.key, wire_key) || keyexpr::Canonize(wire_key) != nullptr) {
      spdlog::debug("zenoh: {} sent data for an unknown expression id {}", t.describe(), m.key.scope);
      return;
    }
  }
  // The lock is released by now: route_push takes mu_ itself, and delivering to local subscribers
  // under it would hold up every other link.
  if (cfg_.mode == Mode::Router) {
    // Passed on under the full key: expression ids belong to one link.
    wire::Push out;
    out.key = wire::WireExpr{0, wire_key, false};
    out.qos = m.qos;
    out.body = *put;
    route_push(out, reliable, t.id());
  }
  deliver_local(wire_key, put->payload.data, put->payload.size, encoding_from_wire(put->encoding), m.qos,
                Z_SAMPLE_KIND_PUT);
}

// Picks the target links under mu_ and sends after releasing it. Each link must be wanted, and the
// link the push came from is skipped. A link is wanted when it takes all data, or when its remote
// index holds a key intersecting the push's key with subscribers > 0; visit stops at the first
// such key.
void Runtime::route_push(const wire::Push& push, bool reliable, uint64_t from) {
  // Room for the usual number of links without allocating.
  std::array<std::shared_ptr<Transport>, 8> fixed;
  std::vector<std::shared_ptr<Transport>> more;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Once the session is closing, nothing is passed on.
    if (closing_) return;
    for (auto& [id, p] : peers_) {
      if (id == from) continue;
      const bool wanted = takes_all_data(p) || p.remote_index.visit(push.key.suffix, walk_, [](const RemoteAt& at) {
        return at.subscribers > 0;
      });
      if (!wanted) continue;
      // The first eight targets go into the fixed array and any further ones into `more`, so up to
      // eight links need no heap allocation.
      if (n < fixed.size()) fixed[n++] = p.transport;
      else more.push_back(p.transport);
    }
  }
  // The push's own congestion flag picks the send mode: kBlock waits for room, anything else may
  // drop.
  auto mode = (push.qos & wire::qos::kBlock) ? Transport::SendMode::Block : Transport::SendMode::Drop;
  for (size_t i = 0; i < n; ++i) {
    fixed[i]->send_push(push, reliable, mode);
    // Each reference is released as soon as its send is done, not when the function returns.
    fixed[i].reset();
  }
  for (auto& t : more) t->send_push(push, reliable, mode);
}

// Runs entirely under mu_. A declaration from an unknown link is ignored, not refused, so the
// result is false only when `admit` turns an entry down.
bool Runtime::handle_declare(Transport& t, const wire::Declare& m) {
  std::lock_guard<std::mutex> lk(mu_);
  auto pit = peers_.find(t.id());
  if (pit == peers_.end()) return true;
  Peer& p = pit->second;
  const bool router = cfg_.mode == Mode::Router;
  // Takes an entry out of one of the link's tables (and its key out of the
  // index), giving back what it held.
  auto forget = [&](auto& map, auto id) {
    auto it = map.find(id);
    if (it == map.end()) return;
    // The key_of overloads let one lambda handle maps whose values are keys and maps whose values
    // are key and completeness pairs.
    const std::string& key = key_of(it->second);
    // Returns one entry and the key's bytes to the link's usage (false: given back, not charged).
    charge_locked(p, Usage{1, 0, key.size()}, false);
    // The entry type decides which index counter goes down; the key's node is pruned once its
    // payload is empty.
    if constexpr (std::is_same_v<std::decay_t<decltype(map)>, std::map<uint32_t, std::string>>) {
      reindex_locked(p, p.remote_index, [&] {
        --p.remote_index.at(key).subscribers;
        p.remote_index.prune(key);
      });
    } else if constexpr (std::is_same_v<std::decay_t<decltype(map)>, std::map<uint32_t, std::pair<std::string, bool>>>) {
      reindex_locked(p, p.remote_index, [&] {
        RemoteAt& at = p.remote_index.at(key);
        --at.queryables;
        if (it->second.second) --at.complete_queryables;
        p.remote_index.prune(key);
      });
    }
    map.erase(it);
  };
  // Whether an entry for `key` under `id` may be added to `map` (the entry
  // it replaces, if any, given back), with the key in the link's index when
  // `indexed`.
  auto admit = [&](const auto& map, auto id, const std::string& key, bool indexed, const char* what) {
    auto it = map.find(id);
    const size_t old_bytes = it == map.end() ? 0 : key_of(it->second).size();
    const Usage more{it == map.end() ? 1u : 0u, 0, key.size() > old_bytes ? key.size() - old_bytes : 0,
                     indexed ? nodes_to_add(p.remote_index, key) : 0, indexed ? new_middle_globs(p, key) : 0};
    return admit_locked(t, p, more, what);
  };
  // As a router, what a link declares is announced to the others under an
  // id of ours (and withdrawn with it).
  auto pass_on = [&](std::map<uint32_t, uint32_t>& forwarded, uint32_t remote_id, const Announced* a) {
    auto it = forwarded.find(remote_id);
    if (it != forwarded.end()) {
      withdraw_locked(it->second);
      forwarded.erase(it);
    }
    if (!router || a == nullptr) return;
    const uint32_t id = new_entity_id_locked();
    forwarded[remote_id] = id;
    announce_locked(id, *a);
  };
  bool ok = true;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        std::string key;
        if constexpr (std::is_same_v<D, wire::DeclareKeyExpr>) {
          // Id 0 is not a declarable id, so such a declaration is ignored.
          if (d.id == 0) return;
          wire::WireExpr e = d.key;
          e.sender_mapping = true;  // an id in a key declaration can only be the sender's
          if (resolve(p, e, key) && keyexpr::Validate(key) == nullptr) {
            // Admission comes before `forget`, so a refused redeclaration leaves the old entry and
            // its charge in place. After it, the old entry is given back and the new one charged
            // in full.
            if (!(ok = admit(p.remote_ids, d.id, key, false, "a key expression"))) return;
            forget(p.remote_ids, d.id);
            charge_locked(p, Usage{1, 0, key.size()}, true);
            p.remote_ids[d.id] = std::move(key);
          }
        } else if constexpr (std::is_same_v<D, wire::UndeclareKeyExpr>) {
          forget(p.remote_ids, d.id);
        } else if constexpr (std::is_same_v<D, wire::DeclareSubscriber>) {
          if (resolve(p, d.key, key) && keyexpr::Canonize(key) == nullptr) {
            if (!(ok = admit(p.remote_subscribers, d.id, key, true, "a subscriber"))) return;
            forget(p.remote_subscribers, d.id);
            charge_locked(p, Usage{1, 0, key.size()}, true);
            reindex_locked(p, p.remote_index, [&] { ++p.remote_index.at(key).subscribers; });
            // Built before `key` is moved into the table, since the move leaves `key` empty.
            const Announced a{EntityKind::kSubscriber, key, false, t.id(), {}};
            p.remote_subscribers[d.id] = std::move(key);
            pass_on(p.forwarded_subscribers, d.id, &a);
          }
        } else if constexpr (std::is_same_v<D, wire::UndeclareSubscriber>) {
          forget(p.remote_subscribers, d.id);
          pass_on(p.forwarded_subscribers, d.id, nullptr);
        } else if constexpr (std::is_same_v<D, wire::DeclareQueryable>) {
          if (resolve(p, d.key, key) && keyexpr::Canonize(key) == nullptr) {
            if (!(ok = admit(p.remote_queryables, d.id, key, true, "a queryable"))) return;
            forget(p.remote_queryables, d.id);
            charge_locked(p, Usage{1, 0, key.size()}, true);
            reindex_locked(p, p.remote_index, [&] {
              RemoteAt& at = p.remote_index.at(key);
              ++at.queryables;
              if (d.complete) ++at.complete_queryables;
            });
            const Announced a{EntityKind::kQueryable, key, d.complete, t.id(), {}};
            p.remote_queryables[d.id] = {std::move(key), d.complete};
            pass_on(p.forwarded_queryables, d.id, &a);
          }
        } else if constexpr (std::is_same_v<D, wire::UndeclareQueryable>) {
          forget(p.remote_queryables, d.id);
          pass_on(p.forwarded_queryables, d.id, nullptr);
        } else if constexpr (std::is_same_v<D, wire::DeclareFinal>) {
          // A DeclareFinal with no interest id, or id 0, marks the link's initial declarations as
          // received and wakes whoever waits on state_cv_.
          if (m.interest_id.value_or(0) == 0) {
            p.received_initial_final = true;
            state_cv_.notify_all();
          }
        }
      },
      m.body);
  return ok;
}

void Runtime::handle_request(Transport& t, const wire::Request& m) {
  std::string wire_key;
  std::vector<std::shared_ptr<QueryableEntry>> targets;
  std::shared_ptr<Transport> self_t;
  // This guard sends the ResponseFinal for m.id once its last holder lets go. Holders are each
  // local IncomingQuery and the forwarded entry, if one is kept.
  auto final_guard = std::make_shared<RemoteFinal>();
  final_guard->rid = m.id;
  final_guard->qos = m.qos;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto pit = peers_.find(t.id());
    if (pit == peers_.end()) return;
    self_t = pit->second.transport;
    final_guard->transport = self_t;
    if (resolve(pit->second, m.key, wire_key) && keyexpr::Canonize(wire_key) == nullptr) {
      for (auto& [id, q] : queryables_) {
        // A kAllComplete query reaches only queryables declared complete.
        if (m.target == wire::QueryTarget::kAllComplete && !q->complete) continue;
        if (keys_meet(q->wire_key, wire_key)) targets.push_back(q);
      }
      // Once a link has kMaxForwardedPerLink queries forwarded at once, further queries from it
      // are answered by local queryables alone.
      if (cfg_.mode == Mode::Router && pit->second.forwarded_queries < kMaxForwardedPerLink) {
        // Passed on to every other link with a matching queryable, under a
        // request id of ours; the answers come back here.
        ForwardedQuery fq;
        fq.origin = t.id();
        fq.origin_rid = m.id;
        fq.wire_key = wire_key;
        // The querier's time-out, or the default when none is given, is capped. Example: 600000 ms
        // asked becomes 300000 ms.
        const uint64_t timeout = std::min(m.timeout_ms.value_or(kDefaultQueryTimeoutMs), kMaxForwardedTimeoutMs);
        fq.deadline = SteadyClock::now() + std::chrono::milliseconds(timeout);
        wire::Request req = m;
        // The copy gets a request id of this node, the full key (expression ids belong to one
        // link) and no timestamp.
        req.id = new_rid_locked();
        req.key = wire::WireExpr{0, wire_key, false};
        req.timestamp.reset();
        req.timeout_ms = timeout;
        for (auto& [id, p] : peers_) {
          if (id == t.id() || !wants_query(p, wire_key, m.target)) continue;
          if (p.transport->send(wire::NetworkMessage(req), true, Transport::SendMode::Control)) {
            fq.waiting.insert(id);
          }
        }
        // The forwarded entry is kept only if at least one send succeeded. Otherwise nothing but
        // local handlers holds the guard.
        if (!fq.waiting.empty()) {
          fq.final_guard = final_guard;
          forwarded_[req.id] = std::move(fq);
          ++pit->second.forwarded_queries;
        }
      }
    }
  }
  std::string key;
  ZResult err = Z_OK;
  std::optional<KeyExpr> k;
  // Local queryables are called only if the key converts back from wire form and makes a valid
  // KeyExpr; otherwise targets is cleared.
  if (!targets.empty() && from_wire(wire_key, key)) {
    KeyExpr tmp(key, true, &err);
    if (err == Z_OK) k = std::move(tmp);
  }
  if (!k) targets.clear();
  for (auto& q : targets) {
    auto iq = std::make_shared<IncomingQuery>(*k);
    iq->runtime = weak_from_this();
    iq->wire_key = wire_key;
    iq->parameters.assign(m.query.parameters);
    if (m.query.body) {
      iq->payload = Bytes(m.query.body->payload.data, m.query.body->payload.size);
      iq->encoding = encoding_from_wire(m.query.body->encoding);
    }
    iq->rid = m.id;
    iq->qos = m.qos;
    iq->queryable_id = q->id;
    iq->transport = self_t;
    iq->remote_final = final_guard;
    Query query(iq);
    // Leaves the Query handle as the only holder here, so the query and its final guard go when
    // the callback does not keep it.
    iq.reset();
    // Held across the undeclared check and the call, so an undeclared queryable is never called.
    // Being recursive, it lets the callback take it again on this thread.
    std::lock_guard<std::recursive_mutex> lg(q->call_mutex);
    if (q->undeclared) continue;
    guarded("queryable", [&] { q->callback(query); });
  }
  // The final answer goes out when the last holder lets go: now, when no
  // handler kept the query and nothing was passed on.
}

void Runtime::handle_response(Transport& t, const wire::Response& m) {
  std::shared_ptr<PendingGet> g;
  std::shared_ptr<Transport> origin;
  uint32_t origin_rid = 0;
  std::string wire_key;
  std::string query_key;
  const bool is_error = std::holds_alternative<wire::Err>(m.body);
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto pit = peers_.find(t.id());
    if (pit == peers_.end()) return;
    // A response counts only when the link it came on is one its request still waits on: first
    // this node's own gets, then queries it forwarded. Any other response is dropped.
    if (auto it = gets_.find(m.request_id); it != gets_.end() && it->second->waiting_links.count(t.id())) {
      g = it->second;
      query_key = g->wire_key;
    } else if (auto f = forwarded_.find(m.request_id); f != forwarded_.end() && f->second.waiting.count(t.id())) {
      auto o = peers_.find(f->second.origin);
      if (o == peers_.end()) return;
      origin = o->second.transport;
      origin_rid = f->second.origin_rid;
      query_key = f->second.wire_key;
    } else {
      return;
    }
    // An error reply needs no key: other nodes send it with an empty one.
    if (!is_error && !resolve(pit->second, m.key, wire_key)) return;
  }
  // Error replies skip this check, since they carry no key to check.
  if (!is_error && !keys_meet(wire_key, query_key)) return;  // a reply must match the query
  // A reply to a forwarded query goes back to its origin under the origin's request id and a full
  // key. An error reply takes the query's key, since it has none of its own.
  if (origin) {
    wire::Response out = m;
    out.request_id = origin_rid;
    out.key = wire::WireExpr{0, is_error ? query_key : wire_key, false};
    out.timestamp.reset();
    origin->send(wire::NetworkMessage(out), true, Transport::SendMode::Control);
    return;
  }
  std::optional<Reply> reply;
  // Only Put replies become samples for the get; a reply of any other body is dropped.
  if (const auto* r = std::get_if<wire::Reply>(&m.body)) {
    const auto* put = std::get_if<wire::Put>(&r->body);
    if (!put) return;
    std::string key;
    if (!from_wire(wire_key, key)) return;
    ZResult err = Z_OK;
    KeyExpr k(key, true, &err);
    if (err != Z_OK) return;
    reply.emplace(Sample(std::move(k), Bytes(put->payload.data, put->payload.size), encoding_from_wire(put->encoding),
                         Z_SAMPLE_KIND_PUT, priority_of(m.qos),
                         (m.qos & wire::qos::kBlock) ? Z_CONGESTION_CONTROL_BLOCK : Z_CONGESTION_CONTROL_DROP,
                         (m.qos & wire::qos::kExpress) != 0));
  } else if (const auto* e = std::get_if<wire::Err>(&m.body)) {
    reply.emplace(ReplyError(Bytes(e->payload.data, e->payload.size), encoding_from_wire(e->encoding)));
  }
  if (reply) g->deliver(*reply);
}

// Unlike the other handlers, this does not look the link up in peers_; it only takes the link off
// the request's waiting set.
void Runtime::handle_response_final(Transport& t, const wire::ResponseFinal& m) {
  std::shared_ptr<PendingGet> done;
  std::vector<std::shared_ptr<RemoteFinal>> finals;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = gets_.find(m.request_id); it != gets_.end()) {
      it->second->waiting_links.erase(t.id());
      // A get ends only when no link is still waiting and no local answers remain pending.
      // finish() runs after mu_ is released.
      if (it->second->waiting_links.empty() && it->second->local_pending <= 0) {
        done = std::move(it->second);
        gets_.erase(it);
      }
    } else if (auto f = forwarded_.find(m.request_id); f != forwarded_.end()) {
      f->second.waiting.erase(t.id());
      // When the last link has answered, the forwarded query ends and its final guards go into
      // `finals`. `finals` is declared before the lock, so it is destroyed after mu_ is released.
      if (f->second.waiting.empty()) end_forwarded_locked(f, finals);
    }
  }
  if (done) done->finish();
  // `finals` goes here: a released guard sends its final answer.
}

}  // namespace zenoh::detail
