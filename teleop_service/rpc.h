// Typed request/reply over zenoh queries: a client that sends one request
// and waits for the first reply that decodes, and a server that answers
// every request with its handler's result.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <zenoh.hxx>

#include "teleop_service/pubsub.h"
#include "teleop_service/record_codec.h"

namespace tavrel::teleop_service {

namespace detail {

// Query time-out for a call time-out in seconds, truncated to whole
// milliseconds and kept within [1 ms, 1 day]: zenoh reads 0 as its 10 s
// default, which would outlast a call that gave up at once.
inline int64_t RpcTimeoutMs(double timeout_s) {
  constexpr double kMaxMs = 24.0 * 3600.0 * 1000.0;
  const double ms = std::trunc(timeout_s * 1000.0);
  if (!(ms >= 1.0)) {  // also NaN
    return 1;
  }
  return static_cast<int64_t>(std::min(ms, kMaxMs));
}

}  // namespace detail

template <class Req, class Rep>
class RpcClient {
 public:
  // Declares nothing; each call issues one query on `key`.
  RpcClient(std::shared_ptr<zenoh::Session> session_in, const std::string& key_in)
      : session(detail::RequireSession(std::move(session_in))), key(key_in) {}
  virtual ~RpcClient() = default;
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends `request` and waits at most about `timeout_s` seconds. True with
  // the first reply that decodes copied into `reply`; false with `reply`
  // untouched when none came (no server, an error reply, a reply that does
  // not decode, a failed handler, a query the session refused). Calls on one
  // client run one at a time. Throws zenoh::ZException when the request
  // cannot be encoded.
  bool Call(const Req& request, Rep& reply, double timeout_s) {
    std::lock_guard<std::mutex> call_lock(mutex);
    struct RequestState {
      std::mutex mutex;
      std::condition_variable cv;
      Rep reply{};
      bool done = false;  // a reply was stored or the query ended
      bool ok = false;    // a reply was stored
    };
    auto state = std::make_shared<RequestState>();
    const int64_t timeout_ms = detail::RpcTimeoutMs(timeout_s);
    zenoh::Bytes payload = EncodeRecord(request);
    try {
      zenoh::Session::GetOptions options;
      options.target = zenoh::Z_QUERY_TARGET_BEST_MATCHING;
      options.priority = zenoh::Z_PRIORITY_DATA;
      options.is_express = false;
      options.payload = std::move(payload);
      options.encoding = RecordEncoding();
      options.timeout_ms = static_cast<uint64_t>(timeout_ms);
      session->get(
          zenoh::KeyExpr(key, true), "",
          [state](const zenoh::Reply& answer) {
            if (!answer.is_ok()) {
              return;
            }
            Rep decoded{};
            if (!DecodeRecord(answer.get_ok().get_payload(), decoded)) {
              return;
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->ok) {
              return;  // the first reply wins
            }
            state->reply = std::move(decoded);
            state->done = true;
            state->ok = true;
            state->cv.notify_all();
          },
          [state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
          },
          std::move(options));
    } catch (const std::exception&) {
      return false;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    state->cv.wait_until(lock, deadline, [&] { return state->done; });
    if (state->ok) {
      reply = state->reply;
    }
    return state->ok;
  }

  std::mutex mutex;  // one Call at a time
  const std::shared_ptr<zenoh::Session> session;
  const std::string key;
};

// The answer to one request, which may be given after the server's handler
// returned and from any thread. Copies share the request: zenoh ends the
// caller's query when the last copy is gone, so a request that is never
// answered ends at once instead of at the caller's time-out.
template <class Rep>
class RpcResponder {
 public:
  RpcResponder(zenoh::Query query, zenoh::KeyExpr key_expr) : query_(std::move(query)), key_expr_(std::move(key_expr)) {}

  // Sends the reply; false when it cannot be encoded or the session refuses
  // it (closed, for one). Meant to be called once: the caller takes the first
  // reply that decodes.
  bool Reply(const Rep& reply) const noexcept {
    try {
      zenoh::Query::ReplyOptions options;
      options.encoding = RecordEncoding();
      query_.reply(key_expr_, EncodeRecord(reply), std::move(options));
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  zenoh::Query query_;
  zenoh::KeyExpr key_expr_;
};

template <class Req, class Rep>
class RpcServer {
 public:
  using Handler = std::function<Rep(const Req&)>;
  // Takes the request and answers it later through the responder, so work
  // that blocks can leave zenoh's thread at once.
  using DeferredHandler = std::function<void(const Req&, RpcResponder<Rep>)>;

  // Declares a complete queryable on `key`; throws zenoh::ZException for a
  // bad key or a refused declaration. The handler runs on a zenoh thread.
  RpcServer(std::shared_ptr<zenoh::Session> session_in, const std::string& key_in, Handler handler)
      : RpcServer(std::move(session_in), key_in, Deferred(std::move(handler))) {}

  // The same with a handler that answers through its responder.
  RpcServer(std::shared_ptr<zenoh::Session> session_in, const std::string& key_in, DeferredHandler handler)
      : session(detail::RequireSession(std::move(session_in))), key(key_in) {
    zenoh::KeyExpr key_expr(key, true);
    zenoh::Session::QueryableOptions options;
    options.complete = true;
    queryable.emplace(session->declare_queryable(
        key_expr,
        [key_expr, handler = std::move(handler)](const zenoh::Query& query) {
          const auto payload = query.get_payload();
          if (!payload) {
            return;
          }
          // A request that does not decode, a handler that throws or a
          // refused reply: no answer, and the caller's query just ends.
          try {
            Req request{};
            if (!DecodeRecord(payload->get(), request)) {
              return;
            }
            handler(request, RpcResponder<Rep>(query, key_expr));
          } catch (...) {
          }
        },
        zenoh::closures::none, std::move(options)));
  }
  virtual ~RpcServer() = default;
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  const std::shared_ptr<zenoh::Session> session;
  const std::string key;
  std::optional<zenoh::Queryable<void>> queryable;  // last: undeclared before anything else goes

 private:
  static DeferredHandler Deferred(Handler handler) {
    return [handler = std::move(handler)](const Req& request, RpcResponder<Rep> responder) {
      responder.Reply(handler(request));
    };
  }
};

}  // namespace tavrel::teleop_service
