// Network messages received from links (on their reader threads).
#include "zenoh/session/runtime.h"

#include <variant>

#include "zenoh/encoding.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

namespace {

size_t key_length(const std::string& key) { return key.size(); }
size_t key_length(const std::pair<std::string, bool>& queryable) { return queryable.first.size(); }

}  // namespace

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
  deliver_local(wire_key, put->payload.data, put->payload.size, encoding_from_wire(put->encoding), m.qos,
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
      iq->encoding = encoding_from_wire(m.query.body->encoding);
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
    reply.emplace(Sample(std::move(k), Bytes(put->payload.data, put->payload.size), encoding_from_wire(put->encoding),
                         Z_SAMPLE_KIND_PUT, priority_of(m.qos),
                         (m.qos & wire::qos::kBlock) ? Z_CONGESTION_CONTROL_BLOCK : Z_CONGESTION_CONTROL_DROP,
                         (m.qos & wire::qos::kExpress) != 0));
  } else if (const auto* e = std::get_if<wire::Err>(&m.body)) {
    reply.emplace(ReplyError(Bytes(e->payload.data, e->payload.size), encoding_from_wire(e->encoding)));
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
