// Queries: sending them, answering them, and their final answers.
#include "zenoh/session/runtime.h"

#include "zenoh/encoding.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

// Always true when forward_blindly(p) holds. Otherwise it is the result of visiting p's remote
// index for wire_key with a test that a queryable count is above zero; a kAllComplete target
// counts only complete queryables.
bool Runtime::wants_query(Peer& p, const std::string& wire_key, wire::QueryTarget target) {
  if (forward_blindly(p)) return true;
  const bool complete = target == wire::QueryTarget::kAllComplete;
  return p.remote_index.visit(wire_key, walk_, [&](const RemoteAt& at) {
    return (complete ? at.complete_queryables : at.queryables) > 0;
  });
}

// The origin peer, if still present, has one fewer forwarded query. The final guard moves into
// done so the caller can release it, and so send the final answer, outside mu_.
void Runtime::end_forwarded_locked(std::map<uint32_t, ForwardedQuery>::iterator it,
                                   std::vector<std::shared_ptr<RemoteFinal>>& done) {
  auto origin = peers_.find(it->second.origin);
  if (origin != peers_.end()) --origin->second.forwarded_queries;
  done.push_back(std::move(it->second.final_guard));
  forwarded_.erase(it);
}

void Runtime::settle_forwarded_locked(std::vector<std::shared_ptr<RemoteFinal>>& done) {
  const auto now = SteadyClock::now();
  for (auto it = forwarded_.begin(); it != forwarded_.end();) {
    const ForwardedQuery& f = it->second;
    // next is taken first because end_forwarded_locked erases it.
    auto next = std::next(it);
    // A forwarded query ends when no link is still awaited, its deadline has passed, or its origin
    // peer has gone.
    if (f.waiting.empty() || now >= f.deadline || peers_.count(f.origin) == 0) end_forwarded_locked(it, done);
    it = next;
  }
}

// Asks the matching local queryables and every peer that wants the query. The PendingGet stays in
// gets_ while any local answer or link is awaited. Returns false only when the session is closing.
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
    g->rid = new_rid_locked();
    for (auto& [id, q] : queryables_) {
      if (target == wire::QueryTarget::kAllComplete && !q->complete) continue;
      if (keys_meet(q->wire_key, g->wire_key)) local.push_back(q);
    }
    // Set before any callback runs, so that finish_incoming counts local answers down from the
    // full number.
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
      body.encoding = encoding_to_wire(enc);
      body.payload = wire::Slice(payload->data(), payload->size());
      req.query.body = body;
    }
    for (auto& [id, p] : peers_) {
      if (!wants_query(p, g->wire_key, target)) continue;
      // A peer whose send fails is not awaited.
      if (p.transport->send(wire::NetworkMessage(req), true, Transport::SendMode::Control)) {
        g->waiting_links.insert(id);
      }
    }
    // With nothing awaited, the get is never registered, and the check after the callbacks
    // finishes it at once.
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
      // After iq is reset, the Query is the only holder, so releasing its last copy runs the
      // IncomingQuery destructor and finish_incoming.
      Query query(iq);
      iq.reset();
      std::lock_guard<std::recursive_mutex> lg(q->call_mutex);
      // A queryable undeclared since it was collected is skipped. Its query is released
      // unanswered, which still counts down local_pending.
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

// A reply whose key does not meet the query's key is refused. A local query hands the reply
// straight to its PendingGet; a remote one is sent back over the link the query came by.
bool Runtime::reply(IncomingQuery& q, const KeyExpr& key, const uint8_t* data, size_t size, const Encoding& enc) {
  if (closed()) return false;  // a query kept past its session: nobody to answer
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
  wire::Put put;
  put.encoding = encoding_to_wire(enc);
  put.payload = wire::Slice(data, size);
  wire::Reply body;
  body.body = put;
  return send_response(q, wire_key, body);
}

bool Runtime::send_response(IncomingQuery& q, const std::string& wire_key, const wire::ResponseBody& body) {
  auto t = q.transport.lock();
  // Fails when the query's link has gone.
  if (!t) return false;
  wire::Response resp;
  resp.request_id = q.rid;
  resp.key = wire::WireExpr{0, wire_key, false};
  resp.qos = q.qos;
  resp.responder = wire::ResponderId{self_.zid, q.queryable_id};
  resp.body = body;
  return t->send(wire::NetworkMessage(resp), true, Transport::SendMode::Control);
}

bool Runtime::reply_err(IncomingQuery& q, const uint8_t* data, size_t size, const Encoding& enc) {
  if (closed()) return false;
  if (q.local) {
    Reply r(ReplyError(Bytes(data, size), enc));
    q.local->deliver(r);
    return true;
  }
  wire::Err err;
  err.encoding = encoding_to_wire(enc);
  err.payload = wire::Slice(data, size);
  return send_response(q, q.wire_key, err);
}

// Counts down one local answer and finishes the get once all local answers are in and no link is
// awaited. Comparing the entry with q.local ignores a get under this rid that is not this query's.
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

}  // namespace zenoh::detail
