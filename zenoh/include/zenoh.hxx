// Public API of the project's zenoh layer. The names and call shapes follow
// the C++ zenoh binding for the subset this system uses, so callers written
// against one compile against the other:
//
//   auto session = zenoh::Session::open(zenoh::Config::from_str(text));
//   auto pub = session.declare_publisher(zenoh::KeyExpr("a/b"), std::move(pub_opts));
//   pub.put(serializer.finish());
//   auto sub = session.declare_subscriber(zenoh::KeyExpr("a/b"), on_sample, zenoh::closures::none);
//   auto q = session.declare_queryable(zenoh::KeyExpr("a/rpc"), on_query, zenoh::closures::none, std::move(q_opts));
//   session.get(zenoh::KeyExpr("a/rpc"), "", on_reply, on_done, std::move(get_opts));
//
// Callbacks run on the session's own threads. Entities are undeclared when
// their handle is destroyed; a drop callback runs exactly once, after the
// last data callback of its entity (or query).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zenoh/bytes.hxx"
#include "zenoh/encoding.hxx"
#include "zenoh/exception.hxx"
#include "zenoh/ext/serializer.hxx"
#include "zenoh/keyexpr.hxx"

namespace zenoh {

class Session;

namespace detail {
struct SessionConfig;
class Runtime;
struct IncomingQuery;
// Number of links the session has open now (diagnostics and tests; not part
// of the binding's API).
size_t session_link_count(const Session& s);
// Lets the library's private diagnostics (zenoh/session/diagnostics.h)
// reach a session's runtime; defined inside the library.
struct SessionInternals;
}  // namespace detail

// Option values, numbered as in the C binding.
enum CongestionControl { Z_CONGESTION_CONTROL_BLOCK = 0, Z_CONGESTION_CONTROL_DROP = 1 };
enum Priority {
  Z_PRIORITY_REAL_TIME = 1,
  Z_PRIORITY_INTERACTIVE_HIGH = 2,
  Z_PRIORITY_INTERACTIVE_LOW = 3,
  Z_PRIORITY_DATA_HIGH = 4,
  Z_PRIORITY_DATA = 5,
  Z_PRIORITY_DATA_LOW = 6,
  Z_PRIORITY_BACKGROUND = 7,
};
enum Reliability { Z_RELIABILITY_BEST_EFFORT = 0, Z_RELIABILITY_RELIABLE = 1 };
enum QueryTarget { Z_QUERY_TARGET_BEST_MATCHING = 0, Z_QUERY_TARGET_ALL = 1, Z_QUERY_TARGET_ALL_COMPLETE = 2 };
enum ConsolidationMode {
  Z_CONSOLIDATION_MODE_AUTO = -1,
  Z_CONSOLIDATION_MODE_NONE = 0,
  Z_CONSOLIDATION_MODE_MONOTONIC = 1,
  Z_CONSOLIDATION_MODE_LATEST = 2,
};
enum SampleKind { Z_SAMPLE_KIND_PUT = 0, Z_SAMPLE_KIND_DELETE = 1 };
enum WhatAmI { Z_WHATAMI_ROUTER = 1, Z_WHATAMI_PEER = 2, Z_WHATAMI_CLIENT = 4 };

struct QueryConsolidation {
  ConsolidationMode mode = Z_CONSOLIDATION_MODE_AUTO;
};

// Session configuration, read from a JSON5 text.
class Config {
 public:
  static Config create_default();
  // Throws ZException "Failed to create config from: <text>" (or sets *err)
  // for malformed text or a known setting of the wrong type.
  static Config from_str(const std::string& s, ZResult* err = nullptr);

  Config(Config&&) noexcept = default;
  Config& operator=(Config&&) noexcept = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  const detail::SessionConfig& settings() const { return *settings_; }

 private:
  Config();
  std::unique_ptr<detail::SessionConfig> settings_;
};

class Sample {
 public:
  Sample(KeyExpr key, Bytes payload, Encoding encoding, SampleKind kind, Priority priority,
         CongestionControl cc, bool express)
      : key_(std::move(key)), payload_(std::move(payload)), encoding_(std::move(encoding)), kind_(kind),
        priority_(priority), cc_(cc), express_(express) {}

  const KeyExpr& get_keyexpr() const { return key_; }
  const Bytes& get_payload() const { return payload_; }
  const Encoding& get_encoding() const { return encoding_; }
  SampleKind get_kind() const { return kind_; }
  Priority get_priority() const { return priority_; }
  CongestionControl get_congestion_control() const { return cc_; }
  bool get_express() const { return express_; }

 private:
  KeyExpr key_;
  Bytes payload_;
  Encoding encoding_;
  SampleKind kind_;
  Priority priority_;
  CongestionControl cc_;
  bool express_;
};

class ReplyError {
 public:
  ReplyError(Bytes payload, Encoding encoding) : payload_(std::move(payload)), encoding_(std::move(encoding)) {}
  const Bytes& get_payload() const { return payload_; }
  const Encoding& get_encoding() const { return encoding_; }

 private:
  Bytes payload_;
  Encoding encoding_;
};

class Reply {
 public:
  explicit Reply(Sample s) : sample_(std::move(s)) {}
  explicit Reply(ReplyError e) : error_(std::move(e)) {}

  bool is_ok() const { return sample_.has_value(); }
  // Throws ZException when the reply is of the other kind.
  const Sample& get_ok() const;
  const ReplyError& get_err() const;

 private:
  std::optional<Sample> sample_;
  std::optional<ReplyError> error_;
};

// A query received by a queryable. A handler may keep a copy (Query is
// copyable) and reply later, from any thread, after its callback returned:
// the querier's final answer is sent when the last copy is destroyed, after
// every reply made through it. A reply once the session is closed fails.
class Query {
 public:
  struct ReplyOptions {
    std::optional<Encoding> encoding = {};
    static ReplyOptions create_default() { return {}; }
  };
  struct ReplyErrOptions {
    std::optional<Encoding> encoding = {};
    static ReplyErrOptions create_default() { return {}; }
  };

  explicit Query(std::shared_ptr<detail::IncomingQuery> q) : q_(std::move(q)) {}

  const KeyExpr& get_keyexpr() const;
  std::string_view get_parameters() const;
  // The query's payload, or nothing when it carried none.
  std::optional<std::reference_wrapper<const Bytes>> get_payload() const;
  std::optional<std::reference_wrapper<const Encoding>> get_encoding() const;

  // Sends one reply. The key must intersect the query's key expression.
  // Throws ZException "Failed to send reply" (or sets *err) when refused.
  void reply(const KeyExpr& key_expr, Bytes&& payload, ReplyOptions&& options = ReplyOptions::create_default(),
             ZResult* err = nullptr) const;
  void reply_err(Bytes&& payload, ReplyErrOptions&& options = ReplyErrOptions::create_default(),
                 ZResult* err = nullptr) const;

 private:
  std::shared_ptr<detail::IncomingQuery> q_;
};

namespace closures {
// Placeholder for "no drop callback".
inline constexpr struct None {
  void operator()() const {}
} none{};
}  // namespace closures

class Publisher {
 public:
  struct PutOptions {
    std::optional<Encoding> encoding = {};
    static PutOptions create_default() { return {}; }
  };

  // Throws ZException "Failed to perform put operation" (or sets *err).
  void put(Bytes&& payload, PutOptions&& options = PutOptions::create_default(), ZResult* err = nullptr) const;
  const KeyExpr& get_keyexpr() const { return key_; }

  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept = default;
  ~Publisher() = default;

 private:
  friend class Session;
  Publisher(std::weak_ptr<detail::Runtime> rt, KeyExpr key, std::string wire_key, uint8_t qos, bool reliable,
            Encoding enc)
      : rt_(std::move(rt)), key_(std::move(key)), wire_key_(std::move(wire_key)), qos_(qos), reliable_(reliable),
        encoding_(std::move(enc)) {}

  std::weak_ptr<detail::Runtime> rt_;
  KeyExpr key_;
  std::string wire_key_;  // the key with the session's namespace, computed once
  uint8_t qos_;
  bool reliable_;
  Encoding encoding_;
};

// Handle of a declared subscriber or queryable: undeclares on destruction.
class EntityHandle {
 public:
  EntityHandle(EntityHandle&& o) noexcept : rt_(std::move(o.rt_)), kind_(o.kind_), id_(std::exchange(o.id_, 0)) {}
  EntityHandle& operator=(EntityHandle&& o) noexcept {
    if (this != &o) {
      undeclare_now();
      rt_ = std::move(o.rt_);
      kind_ = o.kind_;
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  EntityHandle(const EntityHandle&) = delete;
  EntityHandle& operator=(const EntityHandle&) = delete;
  ~EntityHandle() { undeclare_now(); }

 protected:
  enum class Kind { Subscriber, Queryable };
  EntityHandle(std::weak_ptr<detail::Runtime> rt, Kind kind, uint32_t id) : rt_(std::move(rt)), kind_(kind), id_(id) {}
  void undeclare_now() noexcept;

  std::weak_ptr<detail::Runtime> rt_;
  Kind kind_;
  uint32_t id_;  // 0: nothing declared (moved from or undeclared)
};

template <class Handler>
class Subscriber;
template <>
class Subscriber<void> : public EntityHandle {
 public:
  const KeyExpr& get_keyexpr() const { return key_; }

 private:
  friend class Session;
  Subscriber(std::weak_ptr<detail::Runtime> rt, uint32_t id, KeyExpr key)
      : EntityHandle(std::move(rt), Kind::Subscriber, id), key_(std::move(key)) {}
  KeyExpr key_;
};

template <class Handler>
class Queryable;
template <>
class Queryable<void> : public EntityHandle {
 public:
  const KeyExpr& get_keyexpr() const { return key_; }

 private:
  friend class Session;
  Queryable(std::weak_ptr<detail::Runtime> rt, uint32_t id, KeyExpr key)
      : EntityHandle(std::move(rt), Kind::Queryable, id), key_(std::move(key)) {}
  KeyExpr key_;
};

class Session {
 public:
  struct SessionOptions {
    static SessionOptions create_default() { return {}; }
  };
  struct PublisherOptions {
    CongestionControl congestion_control = Z_CONGESTION_CONTROL_DROP;
    Priority priority = Z_PRIORITY_DATA;
    bool is_express = false;
    Reliability reliability = Z_RELIABILITY_RELIABLE;
    std::optional<Encoding> encoding = {};
    static PublisherOptions create_default() { return {}; }
  };
  struct SubscriberOptions {
    static SubscriberOptions create_default() { return {}; }
  };
  struct QueryableOptions {
    bool complete = false;
    static QueryableOptions create_default() { return {}; }
  };
  struct PutOptions {
    CongestionControl congestion_control = Z_CONGESTION_CONTROL_DROP;
    Priority priority = Z_PRIORITY_DATA;
    bool is_express = false;
    Reliability reliability = Z_RELIABILITY_RELIABLE;
    std::optional<Encoding> encoding = {};
    static PutOptions create_default() { return {}; }
  };
  struct GetOptions {
    QueryTarget target = Z_QUERY_TARGET_BEST_MATCHING;
    QueryConsolidation consolidation = {};
    CongestionControl congestion_control = Z_CONGESTION_CONTROL_BLOCK;
    Priority priority = Z_PRIORITY_DATA;
    bool is_express = false;
    std::optional<Bytes> payload = {};
    std::optional<Encoding> encoding = {};
    uint64_t timeout_ms = 0;  // 0: the default of 10 s
    static GetOptions create_default() { return {}; }
  };

  // Opens the session: listens and connects as configured. Throws
  // ZException "Failed to open session" (or sets *err) when a listener
  // cannot be opened, an endpoint is not supported, or a client reaches no
  // router in time.
  static Session open(Config&& config, SessionOptions&& options = SessionOptions::create_default(),
                      ZResult* err = nullptr);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Closes the links and stops the threads; entities still declared are
  // dropped. Also done by the destructor.
  void close(ZResult* err = nullptr);
  bool is_closed() const;

  Publisher declare_publisher(const KeyExpr& key_expr,
                              PublisherOptions&& options = PublisherOptions::create_default(),
                              ZResult* err = nullptr) const;

  void put(const KeyExpr& key_expr, Bytes&& payload, PutOptions&& options = PutOptions::create_default(),
           ZResult* err = nullptr) const;

  template <class C, class D>
  Subscriber<void> declare_subscriber(const KeyExpr& key_expr, C&& on_sample, D&& on_drop,
                                      SubscriberOptions&& options = SubscriberOptions::create_default(),
                                      ZResult* err = nullptr) const {
    (void)options;
    uint32_t id = declare_subscriber_impl(key_expr, wrap<const Sample&>(std::forward<C>(on_sample)),
                                          wrap<>(std::forward<D>(on_drop)), err);
    return Subscriber<void>(rt_, id, key_expr);
  }

  template <class C, class D>
  Queryable<void> declare_queryable(const KeyExpr& key_expr, C&& on_query, D&& on_drop,
                                    QueryableOptions&& options = QueryableOptions::create_default(),
                                    ZResult* err = nullptr) const {
    uint32_t id = declare_queryable_impl(key_expr, wrap<const Query&>(std::forward<C>(on_query)),
                                         wrap<>(std::forward<D>(on_drop)), options.complete, err);
    return Queryable<void>(rt_, id, key_expr);
  }

  // Sends a query. on_reply runs for every reply, on_drop exactly once after
  // the last reply or at the time-out. Throws ZException "Failed to perform
  // get operation" (or sets *err) when the session is closed.
  template <class C, class D>
  void get(const KeyExpr& key_expr, const std::string& parameters, C&& on_reply, D&& on_drop,
           GetOptions&& options = GetOptions::create_default(), ZResult* err = nullptr) const {
    get_impl(key_expr, parameters, wrap<const Reply&>(std::forward<C>(on_reply)), wrap<>(std::forward<D>(on_drop)),
             std::move(options), err);
  }

 private:
  friend size_t detail::session_link_count(const Session& s);
  friend struct detail::SessionInternals;
  Session() = default;

  // Keeps move-only callables: std::function needs a copyable target.
  template <class... Args, class F>
  static std::function<void(Args...)> wrap(F&& f) {
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    return [holder](Args... args) { (*holder)(std::forward<Args>(args)...); };
  }

  uint32_t declare_subscriber_impl(const KeyExpr& key, std::function<void(const Sample&)> cb,
                                   std::function<void()> drop, ZResult* err) const;
  uint32_t declare_queryable_impl(const KeyExpr& key, std::function<void(const Query&)> cb,
                                  std::function<void()> drop, bool complete, ZResult* err) const;
  void get_impl(const KeyExpr& key, const std::string& parameters, std::function<void(const Reply&)> cb,
                std::function<void()> drop, GetOptions&& options, ZResult* err) const;

  std::shared_ptr<detail::Runtime> rt_;
};


}  // namespace zenoh
