#include "zenoh/link/quic_endpoint.h"

#include "zenoh/link/socket_util.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace zenoh::detail::quic {

namespace {

// The loop thread of the endpoint running on this thread, if any: a
// connection driven by the loop needs no wake-up, the loop looks again
// before it sleeps.
thread_local const Endpoint* t_loop_of = nullptr;

constexpr size_t kMaxDatagramsPerWake = Endpoint::kBatch;
// An opener's socket carries one connection: smaller batches will do.
constexpr size_t kOpenerBatch = 16;
constexpr Timestamp kMaxSleep = 1 * NGTCP2_SECONDS;
// While a reader waits on the socket the loop does not; it looks this often
// whether one still does, so datagrams never wait long for a thread.
constexpr Timestamp kReaderCheck = 5 * NGTCP2_MILLISECONDS;
constexpr size_t kRefusalLinesPerSecond = 5;
// First byte, version and both connection ID lengths: what a long header
// holds before its connection IDs.
constexpr size_t kMinLongHeader = 1 + 4 + 1 + 1;

// ngtcp2 asserts on some input a peer controls (an empty datagram aborts
// the process), so a datagram too short to hold a header never reaches it.
// A short header carries one of our connection IDs, all kCidLength long.
bool holds_a_header(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  if (data[0] & 0x80) return size >= kMinLongHeader;
  return size >= 1 + kCidLength;
}

}  // namespace

// --- Endpoint -----------------------------------------------------------------

Endpoint::Endpoint(int fd, bool server, bool wildcard, std::shared_ptr<TlsContext> tls, const QuicOptions& opt,
                   std::string locator)
    : fd_(fd), server_(server), wildcard_(wildcard), tls_(std::move(tls)), opt_(opt), locator_(std::move(locator)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  gnutls_rnd(GNUTLS_RND_KEY, token_secret_, sizeof token_secret_);
  if (fd_ >= 0) {
    local_len_ = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
    // Each datagram then tells how many the kernel dropped on this socket
    // so far, for want of room in its receive buffer.
    int one = 1;
    if (server_) setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    // Left uninitialised: only the bytes datagrams fill are ever touched.
    const size_t batch = server_ ? kBatch : kOpenerBatch;
    rx_bytes_.reset(new uint8_t[batch * kReceiveBuffer]);
    rx_.resize(batch);
    rx_msgs_.resize(batch);
    rx_iov_.resize(batch);
    rx_control_.resize(batch);
    for (size_t i = 0; i < batch; ++i) rx_[i].data = rx_bytes_.get() + i * kReceiveBuffer;
    later_.reserve(batch);
    newcomers_.reserve(batch);
  }
}

Endpoint::~Endpoint() {
  stopping_.store(true);
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [raw, e] : conns_) left.push_back(e.conn);
  }
  for (auto& c : left) c->abort("the endpoint closed");
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.clear();
    by_cid_.clear();
    ready_.clear();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Endpoint::start() {
  thread_ = std::thread([this] { loop(); });
}

void Endpoint::adopt(std::shared_ptr<Connection> conn, const std::string& peer) {
  std::lock_guard<std::mutex> lk(mu_);
  Connection* raw = conn.get();
  Entry& e = conns_[raw];
  e.conn = std::move(conn);
  e.peer = peer;
  e.handed_out = true;
  auto early = early_cids_.find(raw);
  if (early != early_cids_.end()) {
    e.cids = std::move(early->second);
    early_cids_.erase(early);
  }
  // Its first flight is out: the loop takes over its timers.
  arm_locked(raw, e, 0);
}

Endpoint::Incoming Endpoint::accept(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  accept_cv_.wait_for(lk, std::chrono::milliseconds(std::max(0, timeout_ms)),
                      [&] { return !ready_.empty() || !accepting_; });
  while (accepting_ && !ready_.empty()) {
    std::shared_ptr<Connection> c = std::move(ready_.front());
    ready_.pop_front();
    auto it = conns_.find(c.get());
    if (it == conns_.end()) continue;  // finished while queued
    return Incoming{std::move(c), it->second.local, it->second.peer, it->second.peer_host};
  }
  return Incoming();
}

void Endpoint::stop_accepting() {
  std::vector<std::shared_ptr<Connection>> unaccepted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!accepting_) return;
    accepting_ = false;
    ready_.clear();
    for (auto& [raw, e] : conns_) {
      if (!e.handed_out) unaccepted.push_back(e.conn);
    }
    accept_cv_.notify_all();
  }
  // Outside mu_: a connection calls back into the endpoint with its own
  // lock held, so the endpoint never waits for a connection's lock.
  for (auto& c : unaccepted) c->abort("the listener closed");
}

size_t Endpoint::connection_count() {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_.size();
}

Endpoint::Counts Endpoint::counts() const {
  Counts c;
  c.made = made_.load();
  c.deferred = deferred_.load();
  c.too_fast = too_fast_.load();
  c.kernel_drops = kernel_drops_.load();
  return c;
}

// --- Carrier ------------------------------------------------------------------

void Endpoint::send_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size) {
  if (fd_ < 0) return;
  if (!server_) {
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;  // a lost datagram is resent by QUIC
    return;
  }
  iovec iov{const_cast<uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_name = path.remote.addr;
  msg.msg_namelen = path.remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (wildcard_ && path.local.addr) {
    // Answer from the address the client wrote to, or it drops the reply.
    msg.msg_control = control;
    if (path.local.addr->sa_family == AF_INET) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(path.local.addr)->sin_addr;
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr;
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
  }
  ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)n;
}

void Endpoint::cid_issued(const ngtcp2_cid& cid, Connection* conn) {
  std::string id(reinterpret_cast<const char*>(cid.data), cid.datalen);
  std::lock_guard<std::mutex> lk(mu_);
  by_cid_[id] = conn;
  auto e = conns_.find(conn);
  (e != conns_.end() ? e->second.cids : early_cids_[conn]).push_back(std::move(id));
}

void Endpoint::cid_retired(const ngtcp2_cid& cid) {
  const std::string id(reinterpret_cast<const char*>(cid.data), cid.datalen);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = by_cid_.find(id);
  if (it == by_cid_.end()) return;
  auto e = conns_.find(it->second);
  if (e != conns_.end()) {
    std::vector<std::string>& ids = e->second.cids;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  by_cid_.erase(it);
}

void Endpoint::schedule(Connection* conn, Timestamp when) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto e = conns_.find(conn);
    // Not made yet (its entry comes once Connection::accept() returned,
    // and is armed then), or dropped.
    if (e == conns_.end()) return;
    arm_locked(conn, e->second, when);
  }
  wake_at(when);
}

void Endpoint::arm_locked(Connection* c, Entry& e, Timestamp when) {
  if (e.timer == when) return;
  if (e.timer != kNever) {
    // The node is reused: rescheduling allocates nothing.
    auto node = timers_.extract({e.timer, c});
    e.timer = kNever;
    if (when != kNever && !node.empty()) {
      node.value().first = when;
      timers_.insert(std::move(node));
      e.timer = when;
      return;
    }
  }
  if (when != kNever) timers_.emplace(when, c);
  e.timer = when;
}

void Endpoint::wake_at(Timestamp when) {
  if (t_loop_of == this || wake_fd_ < 0) return;
  // 0 means the loop is awake and may already have looked at this
  // connection: wake it regardless.
  Timestamp planned = planned_wake_.load();
  if (planned != 0 && when >= planned) return;
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
}

bool Endpoint::receive_until(int wake_fd, Timestamp deadline) {
  if (fd_ < 0) return false;
  const bool owner = !socket_claimed_.exchange(true);
  if (!owner) {
    readers_waiting_.fetch_add(1);
  } else if (loop_on_socket_.load()) {
    // The loop stops waiting on the socket, or both threads would wake for
    // every datagram.
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
  }
  Timestamp now = now_ns();
  Timestamp wait = deadline > now ? std::min(deadline - now, kMaxSleep) : 0;
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
  timespec ts{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
  int rc = ::ppoll(fds, owner ? 2 : 1, &ts, nullptr);
  if (rc > 0 && (fds[0].revents & POLLIN)) {
    uint64_t count;
    ssize_t n = ::read(wake_fd, &count, sizeof count);
    (void)n;
  }
  if (owner && rc > 0 && (fds[1].revents & (POLLIN | POLLERR))) {
    std::lock_guard<std::mutex> step(step_mu_);
    receive_all();
  }
  if (!owner) {
    readers_waiting_.fetch_sub(1);
  } else {
    socket_claimed_.store(false);
    if (readers_waiting_.load() > 0) {
      // Other connections' data must not wait for the loop's next look.
      uint64_t one = 1;
      ssize_t n = ::write(wake_fd_, &one, sizeof one);
      (void)n;
    }
  }
  return true;
}

// --- loop ---------------------------------------------------------------------

Connection* Endpoint::find(const uint8_t* data, size_t size, bool* linked, bool* unknown) {
  *linked = false;
  *unknown = false;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  if (!server_) {
    *linked = !conns_.empty();
    return conns_.empty() ? nullptr : conns_.begin()->first;
  }
  auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid_.end()) {
    auto e = conns_.find(it->second);
    *linked = e != conns_.end() && e->second.handed_out;
    return it->second;
  }
  // A packet for no connection: only a client's first Initial may start
  // one (its version is one ngtcp2 speaks: the decoding above refused any
  // other).
  *unknown = accepting_;
  return nullptr;
}

void Endpoint::deliver(Connection* c, const ngtcp2_path& path, const uint8_t* data, size_t size, Timestamp now) {
  c->on_datagram(path, data, size, now);
  settle(c);
}

bool Endpoint::dispatch(const ngtcp2_path& path, const uint8_t* data, size_t size, const std::string* host,
                        Timestamp now, bool may_create) {
  bool linked, unknown;
  Connection* c = find(data, size, &linked, &unknown);
  if (c) {
    deliver(c, path, data, size, now);
    return false;
  }
  if (!unknown) return false;
  // Of full size, with a header ngtcp2 accepts, before anything is made.
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return false;
  c = admit(hd, path, host ? *host : source_group(address_text(path.remote.addr, false)), now, may_create);
  if (!c) return false;
  deliver(c, path, data, size, now);
  return true;
}

std::shared_ptr<Connection> Endpoint::victim_locked(const std::string* only_host, Timestamp now) {
  // Each connection's progress is read once, by settle() after the
  // datagram that moved it (the only thing that does) under step_mu_, as
  // this choice is: it sees one consistent set.
  WaitingHandshakes::Id id = only_host ? waiting_.give_way_from(*only_host, now) : waiting_.give_way(now);
  if (!id) return nullptr;
  return conns_.at(const_cast<Connection*>(static_cast<const Connection*>(id))).conn;
}

Endpoint::Admission Endpoint::admission_locked(const std::string& host, bool validated, bool may_create,
                                               Timestamp now, std::shared_ptr<Connection>* victim) {
  const size_t unaccepted = waiting_.size(), from_host = waiting_.from(host);
  // Only a client that proved its address counts against its group: one
  // that did not may be anyone writing that address on its packets, and
  // must not spend the tokens or mark the record of the client it claims
  // to be. Its own bucket bounds how often one address is taken at its word.
  if (validated) rate_.asked(host, now);
  if (!validated && (unaccepted >= kRetryAbove || from_host >= kRetryAbovePerAddress || !unproven_.allows(host, now))) {
    return Admission::kRetry;
  }
  if (!may_create) return Admission::kDeferred;
  if (validated && !rate_.allows(host, now)) {
    rate_.gave_up(host, now);  // it proved its address: its own doing
    recorded_locked(host, now);
    return Admission::kTooFast;
  }
  const bool host_full = from_host >= kMaxUnacceptedPerAddress;
  if (host_full || unaccepted >= kMaxUnaccepted || conns_.size() >= kMaxConnections) {
    // A client from a group that stands out takes no slot from another:
    // evicting one of a dense flood's handshakes for its next only churns.
    // Counted as the listener's eviction, as it would have been one, so
    // the group keeps standing out while it keeps coming.
    if (!host_full && validated && rate_.tier(host, now) == HandshakeRate::Tier::kFlooding) {
      rate_.evicted(host, now);
      recorded_locked(host, now);
      return Admission::kRefuse;
    }
    // From this client's own address when that one is full.
    *victim = victim_locked(host_full ? &host : nullptr, now);
    if (!*victim) return Admission::kRefuse;  // every slot holds a link
    conns_.at(victim->get()).evicted = true;
  }
  (validated ? rate_ : unproven_).take(host, now);
  return Admission::kCreate;
}

Connection* Endpoint::admit(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const std::string& host, Timestamp now,
                            bool may_create) {
  std::string peer = address_text(path.remote.addr);
  // A token we made for this address and this connection ID, not too old:
  // the client received our Retry there. Any other token is ignored, as
  // tokens from an earlier server at this address may be.
  ngtcp2_cid odcid;
  bool validated = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (validated &&
      ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_, sizeof token_secret_,
                                       hd.version, path.remote.addr, path.remote.addrlen, &hd.dcid,
                                       kRetryTokenLifetime, now) != 0) {
    // Forged, stale or from elsewhere: a client that follows a Retry
    // returns its token at once, so this is no client of ours.
    return nullptr;
  }
  std::shared_ptr<Connection> victim;
  Admission admission;
  {
    std::lock_guard<std::mutex> lk(mu_);
    admission = admission_locked(host, validated, may_create, now, &victim);
  }
  switch (admission) {
    case Admission::kCreate:
      break;
    case Admission::kRetry:
      send_retry(hd, path, now);
      return nullptr;
    case Admission::kRefuse:
      log_refusal(peer, "too many connections");
      return nullptr;
    case Admission::kTooFast:
      // Counted and logged once a second: a line each would flood the log.
      too_fast_.fetch_add(1);
      too_fast_last_ = host;
      return nullptr;
    case Admission::kDeferred:
      deferred_.fetch_add(1);
      return nullptr;
  }
  if (victim) {
    // Outside mu_: a connection calls into the endpoint with its own lock
    // held. settle() logs why it ended and drops it.
    victim->abort("an unfinished handshake gave its slot to a newer client");
    settle(victim.get());
  }
  std::string why;
  std::shared_ptr<Connection> c = Connection::accept(this, tls_, opt_, hd, path, validated ? &odcid : nullptr, &why);
  if (!c) {
    log_refusal(peer, why);
    return nullptr;
  }
  made_.fetch_add(1);
  Connection* raw = c.get();
  bool closed_meanwhile;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Entry& e = conns_[raw];
    e.local = address_text(path.local.addr);
    e.peer = std::move(peer);
    e.peer_host = host;
    e.proven = validated;
    e.since = now;
    e.moved = now;
    e.conn = std::move(c);
    auto early = early_cids_.find(raw);
    if (early != early_cids_.end()) {
      e.cids = std::move(early->second);
      early_cids_.erase(early);
    }
    waiting_.add(raw, host, now, false, now);
    // Visited once at least, whatever the datagram does to it.
    arm_locked(raw, e, 0);
    closed_meanwhile = !accepting_;
  }
  if (closed_meanwhile) {
    // stop_accepting() ran since the check in find() and missed this one.
    raw->abort("the listener closed");
    settle(raw);
    return nullptr;
  }
  return raw;
}

void Endpoint::send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, Timestamp now) {
  // The client will write to this new ID; the token carries the one it
  // chose first, bound to its address and to the time.
  uint8_t id[kCidLength];
  gnutls_rnd(GNUTLS_RND_NONCE, id, sizeof id);
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, id, sizeof id);
  if (ngtcp2_cid_eq(&retry_scid, &hd.dcid)) return;  // ngtcp2 asserts they differ
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize token_len =
      ngtcp2_crypto_generate_retry_token(token, token_secret_, sizeof token_secret_, hd.version, path.remote.addr,
                                         path.remote.addrlen, &retry_scid, &hd.dcid, now);
  if (token_len <= 0) return;
  uint8_t buf[kMaxDatagram];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                             static_cast<size_t>(token_len));
  if (n > 0) send_datagram(path, buf, static_cast<size_t>(n));
}

void Endpoint::handle_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size, Timestamp now) {
  if (!holds_a_header(data, size)) return;
  dispatch(path, data, size, nullptr, now, true);
}

void Endpoint::handle_batch(size_t n, Timestamp now) {
  // The links' datagrams first: however many new clients came with them,
  // they never wait behind their handshakes.
  later_.clear();
  for (size_t i = 0; i < n; ++i) {
    const Datagram& d = rx_[i];
    if (!holds_a_header(d.data, d.size)) continue;
    bool linked, unknown;
    Connection* c = find(d.data, d.size, &linked, &unknown);
    if (c && linked) {
      deliver(c, d.path, d.data, d.size, now);
    } else if (c || unknown) {
      later_.push_back(i);
    }
  }
  // Then the handshakes under way, and last the new clients, the quietest
  // source groups first: when more come than a turn makes connections for,
  // those from busy sources wait for their next try.
  newcomers_.clear();
  for (size_t i : later_) {
    const Datagram& d = rx_[i];
    bool linked, unknown;
    Connection* c = find(d.data, d.size, &linked, &unknown);
    if (c) {
      deliver(c, d.path, d.data, d.size, now);
      continue;
    }
    if (!unknown) continue;
    std::string host = source_group(address_text(d.path.remote.addr, false));
    HandshakeRate::Tier tier;
    bool busy;
    {
      std::lock_guard<std::mutex> lk(mu_);
      tier = rate_.tier(host, now);
      busy = waiting_.from(host) >= kBusySource;
    }
    newcomers_.push_back({tier, busy, i, std::move(host)});
  }
  // In order of arrival within a tier, busy sources last (kBusySource):
  // ranked by anything finer, a client that merely left a try unfinished
  // would wait behind a flood spread thin.
  std::stable_sort(newcomers_.begin(), newcomers_.end(), [](const Newcomer& a, const Newcomer& b) {
    return a.tier != b.tier ? a.tier < b.tier : a.busy < b.busy;
  });
  size_t made = 0;
  for (const Newcomer& nc : newcomers_) {
    // An earlier one may have been the same client: dispatch() looks again.
    const Datagram& d = rx_[nc.index];
    if (dispatch(d.path, d.data, d.size, &nc.host, now, made < kMaxNewPerTurn)) ++made;
  }
}

bool Endpoint::settle(Connection* c) {
  bool ready = server_ && c->take_ready();
  bool done = c->finished();
  // Read before mu_: a connection calls into the endpoint with its own lock
  // held, so the endpoint never waits for a connection's lock.
  const bool failed_here = done && c->failed_here();
  std::shared_ptr<Connection> dropped;
  std::string refused_peer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(c);
    if (it == conns_.end()) return false;
    Entry& e = it->second;
    if (server_ && !e.handed_out && !done) {
      // Its progress moves only with a datagram, each followed by this.
      const Timestamp moved = std::max(e.since, c->progressed_at());
      const bool vouched = tls_ && tls_->mtls() && c->progress() == Connection::Progress::kHandshakeDone;
      if (moved != e.moved || vouched != e.vouched) {
        e.moved = moved;
        e.vouched = vouched;
        waiting_.update(c, moved, vouched);
      }
    }
    if (ready && !done && accepting_) {
      e.handed_out = true;
      waiting_.remove(c);
      // A link vouches for its address only behind a verified certificate.
      if (tls_ && tls_->mtls()) {
        const Timestamp now = now_ns();
        rate_.linked(e.peer_host, now);
        recorded_locked(e.peer_host, now);
      }
      ready_.push_back(e.conn);
      accept_cv_.notify_one();
    }
    if (done) {
      if (!e.handed_out) waiting_.remove(c);
      // Answering our first flight proves the address, as a token does;
      // what this process lacked is no mark against it.
      if (!e.handed_out && accepting_) {
        refused_peer = e.peer;
        if (!failed_here && (e.proven || c->progress() != Connection::Progress::kInitial)) {
          const Timestamp now = now_ns();
          if (e.evicted) rate_.evicted(e.peer_host, now);
          else rate_.gave_up(e.peer_host, now);
          recorded_locked(e.peer_host, now);
        }
      }
      if (e.timer != kNever) timers_.erase({e.timer, c});
      for (const std::string& id : e.cids) {
        auto cid = by_cid_.find(id);
        if (cid != by_cid_.end() && cid->second == c) by_cid_.erase(cid);
      }
      dropped = std::move(e.conn);
      conns_.erase(it);
    }
  }
  if (!refused_peer.empty()) log_refusal(refused_peer, dropped->error());
  // `dropped` is released here, outside mu_.
  return !done;
}

Timestamp Endpoint::handle_timers(Timestamp now) {
  // Only the connections due: each tells its next time again as it goes
  // (Carrier::schedule), at once when it closed.
  scratch_.clear();
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Connection* c = timers_.begin()->second;
      timers_.erase(timers_.begin());
      conns_.at(c).timer = kNever;
      scratch_.push_back(c);
    }
  }
  // Only this thread removes connections, so a pointer stays valid until
  // settle() dropped it.
  for (Connection* c : scratch_) {
    c->on_timer(now);
    settle(c);
  }
  std::lock_guard<std::mutex> lk(mu_);
  return timers_.empty() ? kNever : timers_.begin()->first;
}

void Endpoint::log_refusal(const std::string& peer, const std::string& why) {
  Timestamp now = now_ns();
  size_t quiet = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (now - refusal_window_ >= NGTCP2_SECONDS) {
      quiet = refusals_quiet_;
      refusal_window_ = now;
      refusals_logged_ = 0;
      refusals_quiet_ = 0;
    }
    if (refusals_logged_ >= kRefusalLinesPerSecond) {
      ++refusals_quiet_;
      return;
    }
    ++refusals_logged_;
  }
  if (quiet > 0) spdlog::warn("zenoh: {} more QUIC connections on {} ended before they became links (not logged)", quiet,
                 locator_);
  spdlog::warn("zenoh: QUIC connection on {} from {} ended before it became a link: {}", locator_, peer,
               why.empty() ? "closed" : why);
}

size_t Endpoint::read_batch() {
  const size_t cap = rx_.size();
  for (size_t i = 0; i < cap; ++i) {
    rx_iov_[i] = iovec{rx_[i].data, kReceiveBuffer};
    msghdr& m = rx_msgs_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &rx_[i].remote;
    m.msg_namelen = sizeof rx_[i].remote;
    m.msg_iov = &rx_iov_[i];
    m.msg_iovlen = 1;
    m.msg_control = rx_control_[i].data();
    m.msg_controllen = rx_control_[i].size();
    rx_msgs_[i].msg_len = 0;
  }
  int n;
  for (;;) {
    n = cap == 0 ? 0 : ::recvmmsg(fd_, rx_msgs_.data(), static_cast<unsigned>(cap), MSG_DONTWAIT, nullptr);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED && !server_) {
      // Nothing listens there (the network said so): fail now instead of
      // waiting for the handshake's time-out.
      std::shared_ptr<Connection> c;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!conns_.empty()) c = conns_.begin()->second.conn;
      }
      if (c) c->abort_if_handshaking("connection refused (nothing listens there)");
      continue;
    }
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    Datagram& d = rx_[i];
    msghdr& m = rx_msgs_[i].msg_hdr;
    d.size = (m.msg_flags & MSG_TRUNC) ? 0 : rx_msgs_[i].msg_len;
    d.local = local_;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL) {
        uint32_t dropped;
        std::memcpy(&dropped, CMSG_DATA(cm), sizeof dropped);
        kernel_drops_.store(std::max<uint64_t>(kernel_drops_.load(), dropped));
      } else if (!wildcard_) {
        continue;
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && d.local.ss_family == AF_INET) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        reinterpret_cast<sockaddr_in*>(&d.local)->sin_addr = info.ipi_addr;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO && d.local.ss_family == AF_INET6) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        reinterpret_cast<sockaddr_in6*>(&d.local)->sin6_addr = info.ipi6_addr;
      }
    }
    d.path = ngtcp2_path{};
    d.path.local.addr = reinterpret_cast<sockaddr*>(&d.local);
    d.path.local.addrlen = addr_len(d.local);
    d.path.remote.addr = reinterpret_cast<sockaddr*>(&d.remote);
    d.path.remote.addrlen = server_ ? m.msg_namelen : addr_len(d.remote);
  }
  return static_cast<size_t>(n);
}

void Endpoint::receive_all() {
  for (size_t handled = 0; handled < kMaxDatagramsPerWake;) {
    const size_t n = read_batch();
    if (n > 0) handle_batch(n, now_ns());
    handled += n;
    if (n < rx_.size()) break;
  }
  if (server_) log_drops(now_ns());
}

void Endpoint::log_drops(Timestamp now) {
  if (drops_logged_at_ != 0 && now - drops_logged_at_ < NGTCP2_SECONDS) return;
  const Counts d = counts();
  const Counts& was = drops_logged_;
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (d.deferred > was.deferred) {
    add(std::to_string(d.deferred - was.deferred) +
        " first packets of new clients left for their next try (more came at once than a turn starts handshakes for)");
  }
  if (d.too_fast > was.too_fast) {
    add(std::to_string(d.too_fast - was.too_fast) + " new clients refused as their source started too many handshakes (" +
        std::to_string(static_cast<int>(HandshakeRate::kBurst)) + " at once, " +
        std::to_string(static_cast<int>(HandshakeRate::kPerSecond)) + " a second; the last from " + too_fast_last_ + ")");
  }
  if (d.kernel_drops > was.kernel_drops) {
    add(std::to_string(d.kernel_drops - was.kernel_drops) +
        " datagrams dropped by the kernel (the socket's receive buffer was full; net.core.rmem_max caps it)");
  }
  if (text.empty()) return;
  drops_logged_ = d;
  drops_logged_at_ = now;
  spdlog::warn("zenoh: QUIC listener {} under load: {}", locator_, text);
}

void Endpoint::loop() {
  pthread_setname_np(pthread_self(), server_ ? "quic-listener" : "quic-opener");
  t_loop_of = this;
  Timestamp linger_until = kNever;
  for (;;) {
    planned_wake_.store(0);
    Timestamp now = now_ns();
    Timestamp next;
    {
      std::lock_guard<std::mutex> step(step_mu_);
      next = handle_timers(now);
    }
    if (stopping_.load()) {
      if (linger_until == kNever) {
        // Connections whose link closed get a moment to deliver their last
        // bytes; any other goes at once.
        linger_until = now + 250 * NGTCP2_MILLISECONDS;
        std::vector<std::shared_ptr<Connection>> others;
        {
          std::lock_guard<std::mutex> lk(mu_);
          for (auto& [raw, e] : conns_) others.push_back(e.conn);
        }
        for (auto& c : others) {
          if (!c->closing()) c->abort("the endpoint closed");
        }
        continue;
      }
      if (connection_count() == 0 || now >= linger_until) break;
      next = std::min(next, linger_until);
    }
    // Set before looking at the readers, as they count themselves before
    // looking at it: one of the two sees the other.
    loop_on_socket_.store(fd_ >= 0);
    const bool on_socket = fd_ >= 0 && !socket_claimed_.load();
    if (!on_socket) {
      loop_on_socket_.store(false);
      next = std::min(next, now + kReaderCheck);
    }
    Timestamp sleep = next <= now ? 0 : std::min(next - now, kMaxSleep);
    planned_wake_.store(next);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    timespec ts{static_cast<time_t>(sleep / NGTCP2_SECONDS), static_cast<long>(sleep % NGTCP2_SECONDS)};
    int rc = ::ppoll(fds, on_socket ? 2 : 1, &ts, nullptr);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t n = ::read(wake_fd_, &count, sizeof count);
      (void)n;
    }
    if (on_socket && (fds[1].revents & (POLLIN | POLLERR))) {
      std::lock_guard<std::mutex> step(step_mu_);
      receive_all();
    }
  }
  t_loop_of = nullptr;
}

}  // namespace zenoh::detail::quic
