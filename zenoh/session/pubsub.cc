// Publishing, and declaring and undeclaring subscribers and queryables.
#include "zenoh/session/runtime.h"

#include "zenoh/encoding.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

// Collects the matching subscribers under mu_ and calls them after releasing it, so a callback
// that takes mu_ again, for instance through put, does not block on it. Every subscriber gets the
// same Sample.
void Runtime::deliver_local(const std::string& wire_key, const uint8_t* data, size_t size, const Encoding& enc,
                            uint8_t qos, SampleKind kind) {
  std::string key;
  // A key outside the session's namespace reaches no local subscriber, and neither does an invalid
  // key expression below.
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
    // Testing undeclared while holding call_mutex means an undeclare from another thread waits for
    // a running callback and stops any later one.
    std::lock_guard<std::recursive_mutex> g(s->call_mutex);
    if (s->undeclared) continue;
    guarded("subscriber", [&] { s->callback(sample); });
  }
}

// Delivers to matching local subscribers first, then routes the push to peers whatever the local
// result. Returns false only when the session is closing.
bool Runtime::put(std::string_view wire_key, const uint8_t* data, size_t size, const Encoding& enc, uint8_t qos,
                  bool reliable) {
  bool local = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return false;
    // Only a yes or no is needed here. deliver_local scans again under its own lock, so the
    // subscribers may change between the two scans.
    for (auto& [id, s] : subscribers_) {
      if (keys_meet(s->wire_key, wire_key)) {
        local = true;
        break;
      }
    }
  }
  if (local) deliver_local(std::string(wire_key), data, size, enc, qos, Z_SAMPLE_KIND_PUT);
  wire::Push push;
  push.key = wire::WireExpr{0, wire_key, false};
  push.qos = qos;
  wire::Put body;
  body.encoding = encoding_to_wire(enc);
  body.payload = wire::Slice(data, size);
  push.body = body;
  route_push(push, reliable, 0);
  return true;
}

// Returns 0 when the session is closing. The unregistered entry is then released, which runs its
// drop callback. Otherwise it returns the new id after announcing the subscriber.
uint32_t Runtime::declare_subscriber(const std::string& key, std::function<void(const Sample&)> cb,
                                     std::function<void()> drop) {
  auto e = std::make_shared<SubscriberEntry>();
  e->wire_key = to_wire(key);
  e->callback = std::move(cb);
  e->on_drop = std::move(drop);
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_) return 0;
  e->id = new_entity_id_locked();
  subscribers_[e->id] = e;
  announce_locked(e->id, Announced{EntityKind::kSubscriber, e->wire_key, false, 0, {}});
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
  e->id = new_entity_id_locked();
  queryables_[e->id] = e;
  announce_locked(e->id, Announced{EntityKind::kQueryable, e->wire_key, complete, 0, {}});
  return e->id;
}

// Removes the entry and withdraws its announcement under mu_, then marks it undeclared under its
// call_mutex, waiting for a callback running on another thread. An unknown or already removed id
// does nothing.
template <typename Entry>
void Runtime::undeclare_entity(std::map<uint32_t, std::shared_ptr<Entry>>& entries, uint32_t id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    e = std::move(it->second);
    entries.erase(it);
    withdraw_locked(id);
  }
  std::lock_guard<std::recursive_mutex> g(e->call_mutex);
  e->undeclared = true;
}

void Runtime::undeclare_subscriber(uint32_t id) { undeclare_entity(subscribers_, id); }

void Runtime::undeclare_queryable(uint32_t id) { undeclare_entity(queryables_, id); }

}  // namespace zenoh::detail
