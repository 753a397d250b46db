#include "zenoh/session/transport.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <variant>

#include "zenoh/session/limits.h"
#include "zenoh/session/log_limit.h"

namespace zenoh::detail {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr auto kBlockWait = std::chrono::seconds(5);
// A Block message held back by the node's bound looks again this often: the
// room it waits for is freed by other links.
constexpr auto kNodeRoomPoll = std::chrono::milliseconds(10);
// What a queued batch holds besides its bytes: its vector, its slot in the
// queue and the allocator's own.
constexpr size_t kBatchOverhead = 64;
// Spare buffers kept for reuse, in all: enough for a stream of small
// messages to allocate nothing, and little for a link that went quiet.
constexpr size_t kPoolBytes = 128 * 1024;
// A message larger than this leaves no buffer behind.
constexpr size_t kScratchKeep = 64 * 1024;
// Queue slots kept once a backlog has drained.
constexpr size_t kQueueSlotsKept = 1024;

int64_t ticks(SteadyClock::time_point t) { return t.time_since_epoch().count(); }

uint32_t random_u32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    v = static_cast<uint32_t>(SteadyClock::now().time_since_epoch().count());
  }
  return v;
}

int ms_until(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads until one complete batch is available (or the deadline passes) and
// copies it to `out`, so decoded views stay valid while the caller uses them.
// A batch announced longer than max_len fails it at once, with *too_long.
bool recv_batch(Link& link, wire::BatchReader& reader, SteadyClock::time_point deadline, std::vector<uint8_t>& out,
                std::string* why, size_t max_len = SIZE_MAX, bool* too_long = nullptr) {
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    size_t announced = 0;
    if (reader.NextLength(announced) && announced > max_len) {
      if (why) *why = "a handshake batch of " + std::to_string(announced) + " bytes (at most " + std::to_string(max_len) + ")";
      if (too_long) *too_long = true;
      return false;
    }
    wire::Slice batch;
    if (reader.Next(batch)) {
      out.assign(batch.begin(), batch.end());
      return true;
    }
    int wait = ms_until(deadline);
    if (wait == 0) {
      if (why) *why = "handshake timed out";
      return false;
    }
    ssize_t got = link.read_some(chunk.data(), chunk.size(), wait);
    if (got == Link::kTimeout) continue;
    if (got <= 0) {
      if (why) *why = got == 0 ? "the peer closed the link during the handshake" : "link failed during the handshake";
      return false;
    }
    reader.Append(chunk.data(), static_cast<size_t>(got));
  }
}

// Decodes the first transport message of a handshake batch.
bool decode_first(const std::vector<uint8_t>& batch, wire::TransportMessage& msg, std::string* why) {
  wire::Reader r(batch.data(), batch.size());
  if (!wire::Decode(r, msg)) {
    if (why) *why = std::string("malformed handshake message: ") + (r.error() ? r.error() : "?");
    return false;
  }
  return true;
}

// A handshake batch: the handshake comes before any batch size is agreed,
// so it uses the largest one.
bool send_one(Link& link, const wire::TransportMessage& msg) {
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::Encode(w, msg);
  if (!wire::EndBatch(w, mark)) return false;
  return link.write_all(buf.data(), buf.size());
}

void send_close(Link& link, uint8_t reason) { send_one(link, wire::Close{false, reason}); }

// Why a handshake step failed on the link: a TLS alert from the other side
// (in TLS 1.3 a refused client certificate is told only after the client's
// handshake is over) is named in plain words over the step's own reason.
void link_let_down(const Link& link, const LocalNode& self, std::string* why) {
  if (!why) return;
  const LinkFailure f = link.failure();
  if (f.alert >= 0) *why = f.caused_by(self.whatami == wire::WhatAmI::kClient ? "the router" : "the peer");
}

std::string close_text(const wire::Close& c) {
  return "the peer closed the link (reason " + std::to_string(c.reason) + ")";
}

// Resolution bytes hold two 2-bit fields; negotiation takes the smaller of each.
uint8_t min_resolution(uint8_t a, uint8_t b) {
  uint8_t fsn = std::min<uint8_t>(a & 0x03, b & 0x03);
  uint8_t rid = std::min<uint8_t>((a >> 2) & 0x03, (b >> 2) & 0x03);
  return static_cast<uint8_t>(fsn | (rid << 2));
}

bool resolution_within(uint8_t theirs, uint8_t ours) {
  return (theirs & 0x03) <= (ours & 0x03) && ((theirs >> 2) & 0x03) <= ((ours >> 2) & 0x03);
}

}  // namespace

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void SendBudget::join(Transport* t) {
  std::lock_guard<std::mutex> lk(mu_);
  members_.push_back(t);
}

void SendBudget::leave(Transport* t) {
  std::lock_guard<std::mutex> lk(mu_);
  members_.erase(std::remove(members_.begin(), members_.end(), t), members_.end());
}

bool SendBudget::make_room(const Transport& asking, size_t need) {
  if (total_.load(std::memory_order_relaxed) + need <= limits_.node_bytes) return true;
  std::lock_guard<std::mutex> lk(mu_);
  // Links already closed to make room are on their way out: what they hold
  // goes as soon as their writers notice.
  size_t staying = 0;
  for (const Transport* t : members_) {
    if (!t->evicted_.load(std::memory_order_acquire)) staying += t->queued_bytes_.load(std::memory_order_relaxed);
  }
  const int64_t now = ticks(SteadyClock::now());
  const int64_t stall = std::chrono::duration_cast<SteadyClock::duration>(limits_.stall).count();
  while (staying + need > limits_.node_bytes) {
    // The victim lags (a link that reads keeps its queue short): one that
    // has lagged for the stall time before one that has just begun to (a
    // newcomer taking in what it was told), the one holding most first.
    Transport* victim = nullptr;
    std::pair<bool, size_t> worst{false, 0};
    for (Transport* t : members_) {
      if (t == &asking || t->evicted_.load(std::memory_order_acquire)) continue;
      const int64_t since = t->backlog_since_.load(std::memory_order_relaxed);
      if (since == 0) continue;
      const std::pair<bool, size_t> rank{now - since >= stall, t->queued_bytes_.load(std::memory_order_relaxed)};
      if (victim == nullptr || rank > worst) {
        victim = t;
        worst = rank;
      }
    }
    if (victim == nullptr) return false;
    victim->evict("it does not keep up (" + std::to_string(worst.second) +
                  " bytes wait for it while the links together reach the node's bound of " +
                  std::to_string(limits_.node_bytes) + ")");
    staying = worst.second > staying ? 0 : staying - worst.second;
  }
  return true;
}

void ReassemblyBudget::join(Transport* t) {
  std::lock_guard<std::mutex> lk(mu_);
  members_.push_back(t);
}

void ReassemblyBudget::leave(Transport* t) {
  std::lock_guard<std::mutex> lk(mu_);
  members_.erase(std::remove(members_.begin(), members_.end(), t), members_.end());
}

bool ReassemblyBudget::take(Transport& asking, size_t need) {
  size_t total = total_.load(std::memory_order_relaxed);
  while (total + need <= node_bytes_) {
    if (total_.compare_exchange_weak(total, total + need, std::memory_order_relaxed)) return true;
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Links already closed to make room give back what they hold as their
  // readers end, within a moment.
  size_t staying = 0;
  for (const Transport* t : members_) {
    if (!t->evicted_.load(std::memory_order_acquire)) staying += t->reassembly_bytes_.load(std::memory_order_relaxed);
  }
  const size_t would_hold = asking.reassembly_bytes_.load(std::memory_order_relaxed) + need;
  while (staying + need > node_bytes_) {
    Transport* victim = nullptr;
    size_t most = would_hold;
    for (Transport* t : members_) {
      if (t == &asking || t->evicted_.load(std::memory_order_acquire)) continue;
      const size_t held = t->reassembly_bytes_.load(std::memory_order_relaxed);
      if (held > most) {
        victim = t;
        most = held;
      }
    }
    if (victim == nullptr) return false;
    victim->evict("it holds the most of unfinished fragmented messages (" + std::to_string(most) +
                  " bytes) while the links together reach the node's bound of " + std::to_string(node_bytes_) +
                  " bytes for them");
    staying -= most;
  }
  total_.fetch_add(need, std::memory_order_relaxed);
  return true;
}

bool Transport::handshake_as_opener(Link& link, const LocalNode& self, SteadyClock::time_point deadline,
                                    wire::BatchReader& reader, TransportParams& out, std::string* why) {
  wire::InitSyn syn;
  syn.whatami = self.whatami;
  syn.zid = self.zid;
  syn.patch = 1;
  if (!send_one(link, syn)) {
    if (why) *why = "cannot send InitSyn";
    link_let_down(link, self, why);
    return false;
  }
  std::vector<uint8_t> batch;
  wire::TransportMessage msg;
  if (!recv_batch(link, reader, deadline, batch, why)) {
    link_let_down(link, self, why);
    return false;
  }
  if (!decode_first(batch, msg, why)) return false;
  if (auto* c = std::get_if<wire::Close>(&msg)) {
    if (why) *why = close_text(*c);
    return false;
  }
  auto* ack = std::get_if<wire::InitAck>(&msg);
  if (!ack) {
    if (why) *why = "InitAck expected";
    send_close(link, wire::close_reason::kInvalid);
    return false;
  }
  if (ack->version != wire::kProtocolVersion || !resolution_within(ack->resolution, syn.resolution) ||
      (ack->patch && *ack->patch > 1) || !ack->zid.valid()) {
    if (why) *why = "unacceptable InitAck (version, resolution, patch or id)";
    send_close(link, wire::close_reason::kInvalid);
    return false;
  }
  if (ack->zid == self.zid) {
    if (why) *why = "connected to itself";
    send_close(link, wire::close_reason::kConnectionToSelf);
    return false;
  }
  if (ack->batch_size < kMinBatchSize) {
    if (why) {
      *why = "InitAck announces batch size " + std::to_string(ack->batch_size) + ", below " +
             std::to_string(kMinBatchSize);
    }
    send_close(link, wire::close_reason::kInvalid);
    return false;
  }
  out.opener = true;
  out.peer_zid = ack->zid;
  out.peer_whatami = ack->whatami;
  out.resolution = ack->resolution;
  out.sn_mask = wire::SnMask(ack->resolution);
  out.batch_size = std::min<uint16_t>(syn.batch_size, ack->batch_size);
  out.patch = ack->patch.value_or(0);
  out.my_lease_ms = self.lease_ms;
  out.keep_alive = self.keep_alive;
  out.tx_initial_sn = static_cast<uint32_t>(random_u32() & out.sn_mask);
  std::vector<uint8_t> cookie(ack->cookie.begin(), ack->cookie.end());
  wire::OpenSyn open;
  open.lease_ms = self.lease_ms;
  open.initial_sn = out.tx_initial_sn;
  open.cookie = wire::Slice(cookie);
  if (!send_one(link, open)) {
    if (why) *why = "cannot send OpenSyn";
    link_let_down(link, self, why);
    return false;
  }
  if (!recv_batch(link, reader, deadline, batch, why)) {
    link_let_down(link, self, why);
    return false;
  }
  if (!decode_first(batch, msg, why)) return false;
  if (auto* c = std::get_if<wire::Close>(&msg)) {
    if (why) *why = close_text(*c);
    return false;
  }
  auto* oack = std::get_if<wire::OpenAck>(&msg);
  if (!oack || oack->initial_sn > out.sn_mask || oack->lease_ms == 0) {
    if (why) *why = "OpenAck expected";
    send_close(link, wire::close_reason::kInvalid);
    return false;
  }
  out.peer_lease_ms = std::min(oack->lease_ms, self.lease_ms);
  out.rx_initial_sn = oack->initial_sn;
  return true;
}

namespace {

// The CLOSE to send with a failed handshake, length prefix included; empty
// for none.
std::vector<uint8_t> close_batch(uint8_t reason) {
  std::vector<uint8_t> buf;
  if (reason == 0) return buf;
  wire::Writer w(buf);
  const size_t mark = wire::BeginBatch(w);
  wire::Encode(w, wire::TransportMessage(wire::Close{false, reason}));
  if (!wire::EndBatch(w, mark)) buf.clear();
  return buf;
}

std::vector<uint8_t> one_batch(const wire::TransportMessage& msg) {
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  const size_t mark = wire::BeginBatch(w);
  wire::Encode(w, msg);
  if (!wire::EndBatch(w, mark)) buf.clear();
  return buf;
}

bool decode_one(const uint8_t* batch, size_t size, wire::TransportMessage& msg, std::string* why) {
  wire::Reader r(batch, size);
  if (!wire::Decode(r, msg)) {
    if (why) *why = std::string("malformed handshake message: ") + (r.error() ? r.error() : "?");
    return false;
  }
  return true;
}

}  // namespace

bool AcceptorHandshake::valid_init_syn(const uint8_t* batch, size_t size, const LocalNode& self,
                                       uint8_t* close_reason, std::string* why) {
  *close_reason = 0;
  wire::TransportMessage msg;
  if (!decode_one(batch, size, msg, why)) return false;
  const auto* syn = std::get_if<wire::InitSyn>(&msg);
  *close_reason = wire::close_reason::kInvalid;
  if (!syn) {
    if (why) *why = "InitSyn expected";
    return false;
  }
  if (syn->version != wire::kProtocolVersion || !syn->zid.valid()) {
    if (why) *why = "unsupported protocol version " + std::to_string(syn->version) + " or invalid id";
    return false;
  }
  if (syn->zid == self.zid) {
    if (why) *why = "connection to itself";
    *close_reason = wire::close_reason::kConnectionToSelf;
    return false;
  }
  if (syn->batch_size < kMinBatchSize) {
    if (why) {
      *why = "InitSyn announces batch size " + std::to_string(syn->batch_size) + ", below " +
             std::to_string(kMinBatchSize);
    }
    return false;
  }
  *close_reason = 0;
  return true;
}

AcceptorHandshake::Result AcceptorHandshake::on_batch(const uint8_t* batch, size_t size, std::vector<uint8_t>& reply,
                                                      std::string* why) {
  reply.clear();
  if (stage_ == Stage::kDone) {
    if (why) *why = "the handshake is over";
    return Result::kFailed;
  }
  if (stage_ == Stage::kInit) {
    uint8_t close_reason = 0;
    if (!valid_init_syn(batch, size, self_, &close_reason, why)) {
      reply = close_batch(close_reason);
      return Result::kFailed;
    }
    wire::TransportMessage msg;
    decode_one(batch, size, msg, nullptr);
    const auto& syn = std::get<wire::InitSyn>(msg);
    params_.opener = false;
    params_.peer_zid = syn.zid;
    params_.peer_whatami = syn.whatami;
    params_.resolution = min_resolution(syn.resolution, wire::kDefaultResolution);
    params_.sn_mask = wire::SnMask(params_.resolution);
    params_.batch_size = std::min<uint16_t>(syn.batch_size, wire::kDefaultBatchSize);
    params_.patch = std::min<uint64_t>(syn.patch.value_or(0), 1);
    params_.my_lease_ms = self_.lease_ms;
    params_.keep_alive = self_.keep_alive;
    if (RAND_bytes(cookie_.data(), static_cast<int>(cookie_.size())) != 1) {
      uint64_t a = random_u32(), b = SteadyClock::now().time_since_epoch().count();
      std::memcpy(cookie_.data(), &a, 8);
      std::memcpy(cookie_.data() + 8, &b, 8);
    }
    wire::InitAck ack;
    ack.whatami = self_.whatami;
    ack.zid = self_.zid;
    ack.resolution = params_.resolution;
    ack.batch_size = params_.batch_size;
    ack.cookie = wire::Slice(cookie_);
    if (params_.patch != 0) ack.patch = params_.patch;
    reply = one_batch(ack);
    if (reply.empty()) {
      if (why) *why = "cannot encode InitAck";
      return Result::kFailed;
    }
    stage_ = Stage::kOpen;
    return Result::kReply;
  }
  wire::TransportMessage msg;
  if (!decode_one(batch, size, msg, why)) return Result::kFailed;
  const auto* open = std::get_if<wire::OpenSyn>(&msg);
  std::string problem;
  if (!open) {
    problem = "OpenSyn expected";
  } else if (open->cookie != wire::Slice(cookie_)) {
    problem = "OpenSyn carries a wrong cookie";
  } else if (open->initial_sn > params_.sn_mask || open->lease_ms == 0) {
    problem = "OpenSyn carries an invalid initial sequence number or lease";
  }
  if (!problem.empty()) {
    if (why) *why = problem;
    reply = close_batch(wire::close_reason::kInvalid);
    return Result::kFailed;
  }
  params_.peer_lease_ms = std::min(open->lease_ms, self_.lease_ms);
  params_.rx_initial_sn = open->initial_sn;
  params_.tx_initial_sn = static_cast<uint32_t>(random_u32() & params_.sn_mask);
  wire::OpenAck oack;
  oack.lease_ms = self_.lease_ms;
  oack.initial_sn = params_.tx_initial_sn;
  reply = one_batch(oack);
  if (reply.empty()) {
    if (why) *why = "cannot encode OpenAck";
    return Result::kFailed;
  }
  stage_ = Stage::kDone;
  return Result::kDone;
}

bool Transport::handshake_as_acceptor(Link& link, const LocalNode& self, SteadyClock::time_point deadline,
                                      wire::BatchReader& reader, TransportParams& out, std::string* why,
                                      HandshakeProgress* progress) {
  AcceptorHandshake hs(self);
  std::vector<uint8_t> batch, reply;
  for (;;) {
    bool too_long = false;
    if (!recv_batch(link, reader, deadline, batch, why, kMaxHandshakeBatch, &too_long)) {
      if (too_long) send_close(link, wire::close_reason::kInvalid);
      return false;
    }
    const bool init = !hs.answered_init();
    const AcceptorHandshake::Result r = hs.on_batch(batch.data(), batch.size(), reply, why);
    if (r == AcceptorHandshake::Result::kFailed) {
      if (!reply.empty()) link.write_all(reply.data(), reply.size());
      return false;
    }
    if (init && progress) progress->moved();
    if (!link.write_all(reply.data(), reply.size())) {
      if (why) *why = init ? "cannot send InitAck" : "cannot send OpenAck";
      return false;
    }
    if (r == AcceptorHandshake::Result::kDone) {
      out = hs.params();
      return true;
    }
  }
}

Transport::Transport(uint64_t id, std::unique_ptr<Link> link, TransportParams params, wire::BatchReader reader,
                     std::weak_ptr<TransportOwner> owner, size_t queue_capacity)
    : id_(id),
      link_(std::move(link)),
      params_(params),
      reader_(std::move(reader)),
      owner_(std::move(owner)),
      queue_capacity_(queue_capacity) {
  uint32_t last = static_cast<uint32_t>((params_.rx_initial_sn + params_.sn_mask) & params_.sn_mask);
  rx_last_sn_[0] = rx_last_sn_[1] = last;
  tx_sn_[0] = tx_sn_[1] = params_.tx_initial_sn;
  for (size_t i = 0; i < 8; ++i) {
    pool_.emplace_back().reserve(256);
    pool_bytes_ += pool_.back().capacity();
  }
  if (auto o = owner_.lock()) {
    budget_ = o->send_budget();
    rx_budget_ = o->reassembly_budget();
  }
  if (!budget_) budget_ = std::make_shared<SendBudget>(SendLimits{kLinkQueueBytes, kNodeQueueBytes, kQueueStall});
  if (!rx_budget_) rx_budget_ = std::make_shared<ReassemblyBudget>(kNodeReassemblyBytes);
  budget_->join(this);
  rx_budget_->join(this);
}

Transport::~Transport() {
  budget_->leave(this);
  budget_->release(queued_bytes_.load(std::memory_order_relaxed));
  link_->shutdown();
  if (reader_thread_.joinable() && reader_thread_.get_id() != std::this_thread::get_id()) reader_thread_.join();
  rx_budget_->leave(this);
  rx_budget_->give_back(reassembly_bytes_.exchange(0, std::memory_order_relaxed));
  if (writer_thread_.joinable() && writer_thread_.get_id() != std::this_thread::get_id()) writer_thread_.join();
  if (reader_thread_.joinable()) reader_thread_.detach();
  if (writer_thread_.joinable()) writer_thread_.detach();
}

bool Transport::start(std::string* why) {
  {
    std::lock_guard<std::mutex> lk(tx_mutex_);
    last_write_ = SteadyClock::now();
  }
  try {
    writer_thread_ = std::thread([this] {
      name_this_thread("zenoh-tx");
      writer_loop();
    });
    // The reader runs user callbacks, which may close or release the session
    // and with it the last other holder of this transport: it keeps the
    // transport alive until it has left reader_loop.
    reader_thread_ = std::thread([self = shared_from_this()] {
      name_this_thread("zenoh-rx");
      self->reader_loop();
    });
  } catch (const std::system_error& e) {
    if (why) *why = std::string("cannot start a thread: ") + e.what();
    // Without its reader the link never reports itself closed: stop the
    // writer (if it started) here, and mark the transport done.
    finished_.store(true, std::memory_order_release);
    close(wire::close_reason::kGeneric);
    join(SteadyClock::now());
    return false;
  }
  return true;
}

void Transport::close(uint8_t reason) {
  std::lock_guard<std::mutex> lk(tx_mutex_);
  if (!closing_) {
    closing_ = true;
    close_reason_ = reason;
  }
  tx_cv_.notify_all();
  room_cv_.notify_all();
}

void Transport::join(SteadyClock::time_point flush_deadline) {
  {
    // Give the writer a moment to flush and send CLOSE, then force the link.
    std::unique_lock<std::mutex> lk(tx_mutex_);
    room_cv_.wait_until(lk, flush_deadline, [this] { return writer_done_; });
  }
  link_->shutdown();
  // Called from one of this link's own threads (a callback closing the
  // session), that thread cannot wait for itself: it ends on its own.
  for (std::thread* t : {&writer_thread_, &reader_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

std::vector<uint8_t> Transport::take_buffer() {
  if (pool_.empty()) {
    std::vector<uint8_t> v;
    v.reserve(256);
    return v;
  }
  std::vector<uint8_t> v = std::move(pool_.back());
  pool_.pop_back();
  pool_bytes_ -= v.capacity();
  v.clear();
  return v;
}

void Transport::recycle_locked(std::vector<uint8_t> buf) {
  if (pool_.size() >= 64 || pool_bytes_ + buf.capacity() > kPoolBytes) return;  // freed here
  pool_bytes_ += buf.capacity();
  pool_.push_back(std::move(buf));
}

void Transport::charge_locked(const std::vector<uint8_t>& batch) {
  const size_t n = batch.capacity() + kBatchOverhead;
  const size_t now_queued = queued_bytes_.fetch_add(n, std::memory_order_relaxed) + n;
  budget_->charge(n);
  if (now_queued > budget_->limits().link_bytes / 16 && backlog_since_.load(std::memory_order_relaxed) == 0) {
    backlog_since_.store(ticks(SteadyClock::now()), std::memory_order_relaxed);
  }
}

void Transport::release_locked(const std::vector<uint8_t>& batch) {
  const size_t n = batch.capacity() + kBatchOverhead;
  const size_t now_queued = queued_bytes_.fetch_sub(n, std::memory_order_relaxed) - n;
  budget_->release(n);
  if (now_queued <= budget_->limits().link_bytes / 16) backlog_since_.store(0, std::memory_order_relaxed);
}

template <class Msg>
bool Transport::encode_locked(const Msg& msg) {
  scratch_.clear();
  wire::Writer w(scratch_);
  wire::Encode(w, msg);
  if (!w.ok()) {
    spdlog::warn("zenoh: cannot encode a message for {}: {}", link_->describe(), w.error());
    return false;
  }
  return true;
}

size_t Transport::cost_of_scratch() const {
  // Each batch adds its length, a header (a frame's or a fragment's, at most
  // a dozen bytes) and its overhead.
  const size_t per_batch = params_.batch_size > 64 ? params_.batch_size - 32u : 32u;
  const size_t batches = scratch_.size() / per_batch + 1;
  return scratch_.size() + batches * (wire::kBatchPrefixSize + 16 + kBatchOverhead);
}

bool Transport::enqueue_locked(bool reliable) {
  const int ch = reliable ? 1 : 0;
  std::vector<uint8_t> buf = take_buffer();
  {
    buf.reserve(std::min<size_t>(scratch_.size() + 16, params_.batch_size));
    wire::Writer w(buf);
    size_t mark = wire::BeginBatch(w);
    wire::EncodeFrameHeader(w, reliable, tx_sn_[ch]);
    w.WriteRaw(scratch_.data(), scratch_.size());
    if (w.ok() && wire::EndBatch(w, mark, params_.batch_size)) {
      tx_sn_[ch] = static_cast<uint32_t>((tx_sn_[ch] + 1) & params_.sn_mask);
      charge_locked(buf);
      queue_.push_back(std::move(buf));
      return true;
    }
  }
  buf.clear();
  recycle_locked(std::move(buf));
  // Too large for one batch: send it as consecutive fragments.
  // Every fragment must carry part of the message, whatever the batch size,
  // so the loop below always advances. The largest sequence number gives
  // the longest header.
  wire::Fragment widest;
  widest.sn = static_cast<uint32_t>(params_.sn_mask);
  widest.first = params_.patch >= 1;
  const size_t header = wire::FragmentHeaderSize(widest);
  const size_t limit = params_.batch_size > wire::kBatchPrefixSize ? params_.batch_size - wire::kBatchPrefixSize : 0;
  if (limit <= header) {
    spdlog::warn("zenoh: batches of {} bytes to {} cannot carry fragments", params_.batch_size, link_->describe());
    return false;
  }
  const size_t room = limit - header;
  size_t offset = 0;
  bool first = true;
  while (offset < scratch_.size()) {
    wire::Fragment f;
    f.reliable = reliable;
    f.sn = tx_sn_[ch];
    f.first = first && params_.patch >= 1;
    const size_t n = std::min(room, scratch_.size() - offset);
    f.more = offset + n < scratch_.size();
    f.payload = wire::Slice(scratch_.data() + offset, n);
    std::vector<uint8_t> part = take_buffer();
    part.reserve(wire::kBatchPrefixSize + header + n);
    wire::Writer w(part);
    size_t mark = wire::BeginBatch(w);
    wire::Encode(w, f);
    wire::EndBatch(w, mark, params_.batch_size);  // fits: the room was measured above
    tx_sn_[ch] = static_cast<uint32_t>((tx_sn_[ch] + 1) & params_.sn_mask);
    charge_locked(part);
    queue_.push_back(std::move(part));
    offset += n;
    first = false;
  }
  return true;
}

void Transport::write_direct_locked() {
  std::vector<uint8_t>& buf = queue_.front();
  ssize_t put = link_->try_write(buf.data(), buf.size());
  if (put < 0 && put != Link::kWantRead) {
    link_->shutdown();
    return;
  }
  if (put <= 0) return;  // the writer thread takes it
  last_write_ = SteadyClock::now();
  full_ = false;
  if (static_cast<size_t>(put) == buf.size()) {
    release_locked(buf);
    std::vector<uint8_t> done = std::move(buf);
    queue_.pop_front();
    recycle_locked(std::move(done));
  } else {
    buf.erase(buf.begin(), buf.begin() + put);  // the rest of the stream goes first
  }
}

void Transport::abandon_locked() {
  closing_ = true;
  close_reason_ = wire::close_reason::kUnresponsive;
  tx_cv_.notify_all();
  room_cv_.notify_all();
  // The writer is stuck in a write the peer does not take: only shutting
  // the link frees it, and the reader then reports the link closed.
  link_->shutdown();
}

void Transport::give_up_locked(const std::string& why) {
  std::string note;
  if (log_allowed(LogCause::kLinkStalled, note)) {
    spdlog::warn("zenoh: closing link {}: {}{}", link_->describe(), why, note);
  }
  abandon_locked();
}

void Transport::evict(const std::string& why) {
  evicted_.store(true, std::memory_order_release);
  std::string note;
  if (log_allowed(LogCause::kLinkStalled, note)) {
    spdlog::warn("zenoh: closing link {}: {}{}", link_->describe(), why, note);
  }
  // Its writer, freed from the write the peer does not take, drops what
  // waits; its reader then reports the link closed; senders waiting for
  // room see it is gone.
  link_->shutdown();
  room_cv_.notify_all();
}

Transport::Room Transport::room_locked(size_t need, SendMode mode) {
  const size_t queued = queued_bytes_.load(std::memory_order_relaxed);
  // Whatever its size, a message goes when nothing waits before it.
  const bool link_full = queued != 0 && (queued + need > budget_->limits().link_bytes ||
                                         (mode != SendMode::Control && queue_.size() >= queue_capacity_));
  if (link_full) {
    if (!full_) {
      full_ = true;
      full_since_ = SteadyClock::now();
    }
    return Room::kLinkFull;
  }
  return budget_->make_room(*this, need) ? Room::kYes : Room::kNodeFull;
}

template <class Msg>
bool Transport::send_impl(const Msg& msg, bool reliable, SendMode mode) {
  std::unique_lock<std::mutex> lk(tx_mutex_);
  const auto give_up_at = SteadyClock::now() + kBlockWait;
  for (;;) {
    if (closing_ || evicted_.load(std::memory_order_acquire)) return false;
    // Again after each wait: another sender used scratch_ meanwhile.
    if (!encode_locked(msg)) return false;
    const Room room = room_locked(cost_of_scratch(), mode);
    if (room == Room::kYes) break;
    if (mode == SendMode::Drop) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const size_t queued = queued_bytes_.load(std::memory_order_relaxed);
    if (mode == SendMode::Control) {
      // Never refused: held back by the node's bound when no other link
      // lags, it goes all the same (each of them holds little).
      if (room == Room::kNodeFull) break;
      // Answers and declarations are never dropped, and cannot wait (they go
      // out under the runtime's lock): a link that let its bound fill up
      // does not read.
      give_up_locked("it does not read (" + std::to_string(queued) + " bytes wait for it, at most " +
                     std::to_string(budget_->limits().link_bytes) + ")");
      return false;
    }
    // Block: waits while the link writes, but not behind a link that does
    // not read, which would stall every message of this thread.
    const auto now = SteadyClock::now();
    const auto stall = budget_->limits().stall;
    if (room == Room::kLinkFull && now - full_since_ >= stall) {
      give_up_locked("it does not read (" + std::to_string(queued) + " bytes wait for it, none written for " +
                     std::to_string(stall.count()) + " ms)");
      return false;
    }
    if (now >= give_up_at) {
      give_up_locked("could not send to it for " + std::to_string(kBlockWait.count()) + " s");
      return false;
    }
    const auto wake = room == Room::kLinkFull ? full_since_ + stall : now + kNodeRoomPoll;
    room_cv_.wait_until(lk, std::min(wake, give_up_at));
  }
  const bool idle = queue_.empty() && !writer_busy_;
  const bool queued = enqueue_locked(reliable);
  if (scratch_.capacity() > kScratchKeep) std::vector<uint8_t>().swap(scratch_);
  if (!queued) return false;
  // Sent at once from this thread when nothing is ahead of it (one batch
  // only: a fragmented message goes through the writer).
  if (idle && queue_.size() == 1) write_direct_locked();
  if (!queue_.empty()) tx_cv_.notify_one();
  return true;
}

bool Transport::send(const wire::NetworkMessage& msg, bool reliable, SendMode mode) {
  return send_impl(msg, reliable, mode);
}

bool Transport::send_push(const wire::Push& msg, bool reliable, SendMode mode) {
  return send_impl(msg, reliable, mode);
}

void Transport::write_batch(const uint8_t* bytes, size_t size) {
  if (!link_->write_all(bytes, size)) {
    link_->shutdown();
  }
}

void Transport::writer_loop() {
  const uint64_t lease = std::min(params_.my_lease_ms, params_.peer_lease_ms);
  // Keep-alives follow the shorter of the two leases, so a peer that asked
  // for a short lease hears from us often enough; but no more than one per
  // 10 ms, whatever tiny lease a peer announces.
  const uint64_t per_lease = static_cast<uint64_t>(std::max<int64_t>(params_.keep_alive, 1));
  const auto keep_alive_every = std::chrono::milliseconds(std::max<uint64_t>(lease / per_lease, 10));
  // Constant data, not a static object: a session still open while the
  // process exits keeps writing after static objects are destroyed.
  static constexpr uint8_t kKeepAlive[] = {0x01, 0x00, 0x04};
  std::unique_lock<std::mutex> lk(tx_mutex_);
  for (;;) {
    tx_cv_.wait_until(lk, last_write_ + keep_alive_every, [this] { return closing_ || !queue_.empty(); });
    if (!queue_.empty()) {
      // Counted as waiting until it is written: the peer has not taken it.
      std::vector<uint8_t> buf = std::move(queue_.front());
      queue_.pop_front();
      writer_busy_ = true;
      lk.unlock();
      write_batch(buf.data(), buf.size());
      lk.lock();
      writer_busy_ = false;
      last_write_ = SteadyClock::now();
      full_ = false;
      release_locked(buf);
      recycle_locked(std::move(buf));
      if (queue_.empty()) queue_.shrink_when_empty(kQueueSlotsKept);
      room_cv_.notify_all();
      continue;
    }
    if (closing_) break;
    if (SteadyClock::now() >= last_write_ + keep_alive_every) {
      writer_busy_ = true;
      lk.unlock();
      write_batch(kKeepAlive, sizeof kKeepAlive);
      lk.lock();
      writer_busy_ = false;
      last_write_ = SteadyClock::now();
    }
  }
  uint8_t reason = close_reason_;
  lk.unlock();
  // Tell the peer why the link goes away, unless it ended the link itself
  // (the reader then ends first, with the generic reason): a link the
  // reader gave up on (bad input, expiry) is owed its CLOSE even when the
  // reader has finished before this thread got here.
  if (reason != wire::close_reason::kGeneric || !finished_.load(std::memory_order_acquire)) {
    send_one(*link_, wire::Close{reason == wire::close_reason::kExpired, reason});
  }
  link_->shutdown();
  lk.lock();
  writer_done_ = true;
  room_cv_.notify_all();
}

bool Transport::accept_sn(bool reliable, uint32_t sn) {
  uint32_t& last = rx_last_sn_[reliable ? 1 : 0];
  uint64_t gap = (static_cast<uint64_t>(sn) - last) & params_.sn_mask;
  if (gap >= 1 && gap <= (params_.sn_mask >> 1)) {
    last = sn;
    return true;
  }
  return false;
}

bool Transport::grow_reassembly(Reassembly& ra, size_t more) {
  const size_t want = ra.buf.size() + more;
  if (want <= ra.buf.capacity()) return true;
  // Doubling, as a vector would, but never past the largest message.
  const size_t cap = std::min(kMaxReassembly, std::max(want, 2 * ra.counted));
  if (!rx_budget_->take(*this, cap - ra.counted)) return false;
  reassembly_bytes_.fetch_add(cap - ra.counted, std::memory_order_relaxed);
  ra.counted = cap;
  ra.buf.reserve(cap);
  return true;
}

void Transport::reset_reassembly(Reassembly& ra) {
  ra.active = false;
  ra.buf.clear();
  if (ra.counted <= kReassemblyKept) return;
  decltype(ra.buf)().swap(ra.buf);
  reassembly_bytes_.fetch_sub(ra.counted, std::memory_order_relaxed);
  rx_budget_->give_back(ra.counted);
  ra.counted = 0;
}

bool Transport::handle_fragment(const wire::Fragment& f, std::string& why) {
  // Fragments are accepted on either channel (some peers mark reliable
  // fragments best-effort); they only have to follow each other.
  Reassembly& ra = reassembly_[f.reliable ? 1 : 0];
  if (f.drop) {
    reset_reassembly(ra);
    return true;
  }
  if (params_.patch >= 1) {
    if (f.first) {
      reset_reassembly(ra);
      ra.active = true;
    } else if (!ra.active) {
      return true;  // middle of a message whose start we never saw
    } else if (f.sn != ra.next_sn) {
      reset_reassembly(ra);
      return true;
    }
  } else {
    if (ra.active && f.sn != ra.next_sn) {
      reset_reassembly(ra);
    }
    ra.active = true;
  }
  ra.next_sn = static_cast<uint32_t>((f.sn + 1) & params_.sn_mask);
  std::string note;
  if (ra.buf.size() + f.payload.size > kMaxReassembly) {
    if (log_allowed(LogCause::kMessageDiscarded, note)) {
      spdlog::warn("zenoh: {} sent a fragmented message over {} bytes; discarded{}", link_->describe(), kMaxReassembly,
                   note);
    }
    reset_reassembly(ra);
    return true;
  }
  if (!grow_reassembly(ra, f.payload.size)) {
    if (log_allowed(LogCause::kMessageDiscarded, note)) {
      spdlog::warn("zenoh: discarded a fragmented message from {} at {} bytes: the links together hold the node's "
                   "bound of {} bytes of such messages, and this link the most{}",
                   link_->describe(), ra.buf.size(), rx_budget_->node_bytes(), note);
    }
    reset_reassembly(ra);
    return true;
  }
  ra.buf.insert(ra.buf.end(), f.payload.begin(), f.payload.end());
  if (f.more) return true;
  // Decoded in place: the message's views point into the buffer, which
  // stays as it is until the message has been handled.
  wire::Reader r(ra.buf.data(), ra.buf.size());
  wire::NetworkMessage msg;
  bool ok = wire::Decode(r, msg) && r.empty();
  if (!ok) {
    why = std::string("malformed fragmented message: ") + (r.error() ? r.error() : "trailing bytes");
  } else {
    ok = dispatch(msg, f.reliable, why);
  }
  reset_reassembly(ra);
  return ok;
}

bool Transport::dispatch(const wire::NetworkMessage& msg, bool reliable, std::string& why) {
  // Held for the call, so a callback that releases the session cannot free
  // the runtime under it; once it is gone the rest of the input is dropped.
  std::shared_ptr<TransportOwner> owner = owner_.lock();
  if (!owner) {
    why = "the session is closed";
    return false;
  }
  if (!owner->on_network_message(*this, msg, reliable)) {
    why = "unacceptable network message";
    return false;
  }
  return true;
}

bool Transport::handle_batch(wire::Slice batch, std::string& why) {
  wire::Reader r(batch);
  while (!r.empty()) {
    wire::TransportMessage msg;
    if (!wire::Decode(r, msg)) {
      why = std::string("malformed batch: ") + (r.error() ? r.error() : "?");
      return false;
    }
    if (auto* frame = std::get_if<wire::Frame>(&msg)) {
      if (frame->sn > params_.sn_mask) {
        why = "frame sequence number out of range";
        return false;
      }
      if (!accept_sn(frame->reliable, frame->sn)) continue;  // duplicate or stale
      for (const wire::NetworkMessage& nm : frame->messages) {
        if (!dispatch(nm, frame->reliable, why)) return false;
      }
    } else if (auto* frag = std::get_if<wire::Fragment>(&msg)) {
      if (frag->sn > params_.sn_mask) {
        why = "fragment sequence number out of range";
        return false;
      }
      if (!handle_fragment(*frag, why)) return false;
    } else if (auto* c = std::get_if<wire::Close>(&msg)) {
      why = close_text(*c);
      peer_closed_ = true;
      return false;
    } else if (std::holds_alternative<wire::KeepAlive>(msg) || std::holds_alternative<wire::TransportOam>(msg)) {
      // nothing to do: receiving it already refreshed the lease
    } else {
      why = "handshake message on an open link";
      return false;
    }
  }
  return true;
}

void Transport::reader_loop() {
  std::vector<uint8_t> chunk(kReadChunk);
  auto last_rx = SteadyClock::now();
  const auto lease = std::chrono::milliseconds(params_.peer_lease_ms);
  std::string why;
  uint8_t reason = wire::close_reason::kGeneric;
  bool ok = true;
  // Bytes that arrived together with the handshake's last message.
  wire::Slice batch;
  while (ok && reader_.Next(batch)) ok = handle_batch(batch, why);
  if (!ok && !peer_closed_) reason = wire::close_reason::kInvalid;
  while (ok) {
    int wait = ms_until(last_rx + lease);
    if (wait == 0) {
      why = "lease expired (nothing received for " + std::to_string(params_.peer_lease_ms) + " ms)";
      reason = wire::close_reason::kExpired;
      break;
    }
    ssize_t got = link_->read_some(chunk.data(), chunk.size(), wait);
    if (got == Link::kTimeout) continue;
    if (got <= 0) {
      why = got == 0 ? "the peer closed the connection" : "link closed";
      break;
    }
    reader_.Append(chunk.data(), static_cast<size_t>(got));
    // Only whole batches show the peer alive: a byte now and then must not
    // hold a link open.
    bool whole = false;
    while (ok && reader_.Next(batch)) {
      whole = true;
      ok = handle_batch(batch, why);
    }
    if (whole) last_rx = SteadyClock::now();
    if (!ok && !peer_closed_) reason = wire::close_reason::kInvalid;
  }
  bool user_close;
  {
    std::lock_guard<std::mutex> lk(tx_mutex_);
    // Given up for not reading: that was logged when it happened.
    user_close = closing_ || evicted_.load(std::memory_order_acquire);
    if (evicted_.load(std::memory_order_acquire)) reason = wire::close_reason::kUnresponsive;
  }
  std::string note;
  if (user_close) {
    spdlog::debug("zenoh: link {} closed", link_->describe());
  } else if (reason == wire::close_reason::kGeneric) {
    if (log_allowed(LogCause::kLinkEnded, note)) {
      spdlog::info("zenoh: link {} closed: {}{}", link_->describe(), why, note);
    }
  } else if (log_allowed(LogCause::kLinkClosed, note)) {
    spdlog::warn("zenoh: closing link {}: {}{}", link_->describe(), why, note);
  }
  if (reason != wire::close_reason::kGeneric) {
    close(reason);  // the writer sends CLOSE, then shuts the link
  } else {
    finished_.store(true, std::memory_order_release);
    close(reason);
    link_->shutdown();
  }
  // What it held of unfinished messages goes now, not when the transport
  // is destroyed: a link closed to make room gives it back at once.
  for (Reassembly& ra : reassembly_) {
    ra.active = false;
    ra.counted = 0;
    decltype(ra.buf)().swap(ra.buf);
  }
  rx_budget_->give_back(reassembly_bytes_.exchange(0, std::memory_order_relaxed));
  if (auto owner = owner_.lock()) owner->on_transport_closed(*this);
  finished_.store(true, std::memory_order_release);
}

}  // namespace zenoh::detail
