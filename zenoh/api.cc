// The public API over the session runtime.
#include <spdlog/spdlog.h>

#include "zenoh/config.h"
#include "zenoh/include/zenoh.hxx"
#include "zenoh/session/diagnostics.h"
#include "zenoh/session/runtime.h"

namespace zenoh {

namespace {

// Reports a failure one of two ways. With an error slot, only the code is stored and the call
// returns normally. With a null slot, ZException is thrown carrying both the message and the code.
void report(ZResult* err, const std::string& message, ZResult code) {
  if (err != nullptr) {
    *err = code;
    return;
  }
  throw ZException(message, code);
}

// Marks success in the caller's error slot. A null slot is left alone, so callers without an error
// slot pay nothing on success.
void ok(ZResult* err) {
  if (err != nullptr) *err = Z_OK;
}

uint8_t qos_byte(Priority p, CongestionControl cc, bool express) {
  // Priorities outside 1..7 are replaced by Z_PRIORITY_DATA before packing; for example, 0 or 8
  // both become Z_PRIORITY_DATA. Any congestion-control value other than
  // Z_CONGESTION_CONTROL_BLOCK is packed as non-blocking.
  int prio = static_cast<int>(p);
  if (prio < 1 || prio > 7) prio = Z_PRIORITY_DATA;
  return wire::qos::Make(static_cast<uint8_t>(prio), cc == Z_CONGESTION_CONTROL_BLOCK, express);
}

}  // namespace

// --- Config -----------------------------------------------------------------

Config::Config() : settings_(std::make_unique<detail::SessionConfig>()) {}
Config::~Config() = default;

Config Config::create_default() { return Config(); }

Config Config::from_str(const std::string& s, ZResult* err) {
  // On a ConfigError the returned Config keeps the default settings, because settings_ is assigned
  // only after config_from_json5 succeeds. Exceptions of any other type are not caught here and
  // propagate to the caller.
  Config c;
  try {
    *c.settings_ = detail::config_from_json5(s);
    ok(err);
  } catch (const detail::ConfigError& e) {
    spdlog::error("zenoh: configuration refused: {}", e.what());
    report(err, "Failed to create config from: " + s, Z_EPARSE);
  }
  return c;
}

// --- Reply / Query ------------------------------------------------------------

const Sample& Reply::get_ok() const {
  // Has no error slot, so asking for the wrong alternative of a reply always throws.
  if (!sample_) throw ZException("Reply data is not a sample", Z_EINVAL);
  return *sample_;
}

const ReplyError& Reply::get_err() const {
  if (!error_) throw ZException("Reply data is not an error", Z_EINVAL);
  return *error_;
}

const KeyExpr& Query::get_keyexpr() const { return q_->key; }
std::string_view Query::get_parameters() const { return q_->parameters; }

std::optional<std::reference_wrapper<const Bytes>> Query::get_payload() const {
  if (!q_->payload) return std::nullopt;
  return std::cref(*q_->payload);
}

std::optional<std::reference_wrapper<const Encoding>> Query::get_encoding() const {
  if (!q_->encoding) return std::nullopt;
  return std::cref(*q_->encoding);
}

void Query::reply(const KeyExpr& key_expr, Bytes&& payload, ReplyOptions&& options, ZResult* err) const {
  // The runtime is held weakly, so a reply sent after the session's runtime is gone fails with
  // Z_EGENERIC. A missing encoding option falls back to a default-constructed Encoding.
  auto rt = q_->runtime.lock();
  Encoding enc = options.encoding.value_or(Encoding());
  if (!rt || !rt->reply(*q_, key_expr, payload.data(), payload.size(), enc)) {
    report(err, "Failed to send reply", Z_EGENERIC);
    return;
  }
  ok(err);
}

void Query::reply_err(Bytes&& payload, ReplyErrOptions&& options, ZResult* err) const {
  auto rt = q_->runtime.lock();
  Encoding enc = options.encoding.value_or(Encoding());
  if (!rt || !rt->reply_err(*q_, payload.data(), payload.size(), enc)) {
    report(err, "Failed to send reply error", Z_EGENERIC);
    return;
  }
  ok(err);
}

// --- Publisher / entities -------------------------------------------------------

void Publisher::put(Bytes&& payload, PutOptions&& options, ZResult* err) const {
  auto rt = rt_.lock();
  // An encoding given with this put overrides the one fixed when the publisher was declared.
  const Encoding& enc = options.encoding ? *options.encoding : encoding_;
  if (!rt || !rt->put(wire_key_, payload.data(), payload.size(), enc, qos_, reliable_)) {
    report(err, "Failed to perform put operation", Z_EGENERIC);
    return;
  }
  ok(err);
}

void EntityHandle::undeclare_now() noexcept {
  // An id of 0 marks an entity already undeclared, so repeated calls do nothing. The id is cleared
  // even when the runtime is gone, so later calls cannot undeclare it again.
  if (id_ == 0) return;
  if (auto rt = rt_.lock()) {
    if (kind_ == Kind::Subscriber) rt->undeclare_subscriber(id_);
    else rt->undeclare_queryable(id_);
  }
  id_ = 0;
}

// --- Session --------------------------------------------------------------------

Session Session::open(Config&& config, SessionOptions&& options, ZResult* err) {
  (void)options;
  Session s;
  std::string why;
  s.rt_ = detail::Runtime::open(config.settings(), &why);
  // On failure the Session is returned with no runtime. is_closed then reports it as closed, and
  // its puts and declarations report failure.
  if (!s.rt_) {
    spdlog::error("zenoh: cannot open the session: {}", why);
    report(err, "Failed to open session: " + why, Z_ENETWORK);
    return s;
  }
  ok(err);
  return s;
}

Session& Session::operator=(Session&& o) noexcept {
  // Closes the runtime this session held before taking the other's. Self-assignment is skipped so
  // the runtime being kept is not closed. The moved-from shared_ptr is left empty, so the other
  // session's destructor closes nothing.
  if (this != &o) {
    if (rt_) rt_->close();
    rt_ = std::move(o.rt_);
  }
  return *this;
}

Session::~Session() {
  if (rt_) rt_->close();
}

void Session::close(ZResult* err) {
  if (rt_) rt_->close();
  // Reports Z_OK even when there was no runtime to close.
  ok(err);
}

bool Session::is_closed() const { return !rt_ || rt_->closed(); }

Publisher Session::declare_publisher(const KeyExpr& key_expr, PublisherOptions&& options, ZResult* err) const {
  if (!rt_ || rt_->closed()) {
    report(err, "Failed to declare Publisher", Z_EGENERIC);
    // The returned publisher has an empty runtime pointer, so each of its puts fails through
    // report.
    return Publisher({}, key_expr, std::string(), 0, false, Encoding());
  }
  ok(err);
  // The key is converted to its wire form and the QoS byte packed once here. Session::put, by
  // contrast, converts the key on every call.
  return Publisher(rt_, key_expr, rt_->to_wire(std::string(key_expr.as_string_view())),
                   qos_byte(options.priority, options.congestion_control, options.is_express),
                   options.reliability == Z_RELIABILITY_RELIABLE, options.encoding.value_or(Encoding()));
}

void Session::put(const KeyExpr& key_expr, Bytes&& payload, PutOptions&& options, ZResult* err) const {
  uint8_t qos = qos_byte(options.priority, options.congestion_control, options.is_express);
  Encoding enc = options.encoding.value_or(Encoding());
  if (!rt_ || !rt_->put(rt_->to_wire(std::string(key_expr.as_string_view())), payload.data(), payload.size(), enc,
                        qos, options.reliability == Z_RELIABILITY_RELIABLE)) {
    report(err, "Failed to perform put operation", Z_EGENERIC);
    return;
  }
  ok(err);
}

uint32_t Session::declare_subscriber_impl(const KeyExpr& key, std::function<void(const Sample&)> cb,
                                          std::function<void()> drop, ZResult* err) const {
  uint32_t id = rt_ ? rt_->declare_subscriber(std::string(key.as_string_view()), std::move(cb), std::move(drop)) : 0;
  // An id of 0 means failure, whether the runtime refused the declaration or there was no runtime
  // at all.
  if (id == 0) report(err, "Failed to declare Subscriber", Z_EGENERIC);
  else ok(err);
  return id;
}

uint32_t Session::declare_queryable_impl(const KeyExpr& key, std::function<void(const Query&)> cb,
                                         std::function<void()> drop, bool complete, ZResult* err) const {
  uint32_t id =
      rt_ ? rt_->declare_queryable(std::string(key.as_string_view()), complete, std::move(cb), std::move(drop)) : 0;
  if (id == 0) report(err, "Failed to declare Queryable", Z_EGENERIC);
  else ok(err);
  return id;
}

void Session::get_impl(const KeyExpr& key, const std::string& parameters, std::function<void(const Reply&)> cb,
                       std::function<void()> drop, GetOptions&& options, ZResult* err) const {
  // Any target other than ALL or ALL_COMPLETE, including unknown values, maps to best matching.
  wire::QueryTarget target = wire::QueryTarget::kBestMatching;
  if (options.target == Z_QUERY_TARGET_ALL) target = wire::QueryTarget::kAll;
  if (options.target == Z_QUERY_TARGET_ALL_COMPLETE) target = wire::QueryTarget::kAllComplete;
  uint8_t qos = qos_byte(options.priority, options.congestion_control, options.is_express);
  if (!rt_ || !rt_->get(std::string(key.as_string_view()), parameters, options.payload, options.encoding, target,
                        options.timeout_ms, qos, std::move(cb), std::move(drop))) {
    report(err, "Failed to perform get operation", Z_EGENERIC);
    return;
  }
  ok(err);
}

namespace detail {
// A session without a runtime counts zero links.
size_t session_link_count(const Session& s) { return s.rt_ ? s.rt_->link_count() : 0; }

struct SessionInternals {
  static const Runtime* runtime(const Session& s) { return s.rt_.get(); }
};

HandshakeStats session_handshake_stats(const Session& s) {
  const Runtime* rt = SessionInternals::runtime(s);
  // A session without a runtime yields default-constructed statistics.
  return rt ? rt->handshake_stats() : HandshakeStats();
}
}  // namespace detail

}  // namespace zenoh
