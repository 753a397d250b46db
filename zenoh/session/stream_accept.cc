// A session's accept loop for its tcp/ and tls/ listeners: one thread
// takes connections in, waits for each one's first whole message with
// nothing but its socket, then drives its TLS and INIT/OPEN handshake by
// events until it becomes a link, handing TLS's costly steps to the
// session's handshake threads (StreamWork). What a connection may make it
// read before its link is bounded (ReadBudget, link.h).
#include "zenoh/session/runtime.h"

#include <errno.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zenoh/link/socket_util.h"
#include "zenoh/session/first_message.h"
#include "zenoh/session/log_limit.h"
#include "zenoh/session/runtime_internal.h"

namespace zenoh::detail {

namespace {

// Connections taken from a listener's queue in one go before the loop looks
// at the others' events.
constexpr int kAcceptsPerTurn = 64;
// Deadlines are looked at when the earliest is due, at most this often: no
// wake-up while nothing is due, and few under a flood whose deadlines come
// one after the other.
constexpr auto kSweepEvery = std::chrono::milliseconds(20);
// A listener out of descriptors with none waiting to give way takes no
// connection for this long.
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);
// Rounded up: a wait of less than a millisecond rounded down to none would
// spin the loop until the deadline passed.
int64_t ms_left(SteadyClock::time_point deadline, SteadyClock::time_point now) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
}

// The processors this process may run on.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

size_t StreamWork::start(size_t threads, int wake_fd, Step step) {
  wake_fd_ = wake_fd;
  step_ = std::move(step);
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] {
        name_this_thread("zenoh-handshake");
        run();
      });
    } catch (const std::system_error& e) {
      spdlog::warn("zenoh: cannot start a handshake thread ({}); {} of {} run", e.what(), threads_.size(), threads);
      break;
    }
  }
  return threads_.size();
}

void StreamWork::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void StreamWork::post(StreamConnection* c, Lane lane) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::list<StreamConnection*>& q = lanes_[lane];
    c->queued = lane;
    c->queued_at = lane == kUnderWay ? q.insert(q.end(), c) : q.insert(q.begin(), c);
  }
  cv_.notify_one();
}

bool StreamWork::cancel(StreamConnection* c) {
  std::lock_guard<std::mutex> lk(mu_);
  if (c->queued < 0) return false;
  lanes_[c->queued].erase(c->queued_at);
  c->queued = -1;
  return true;
}

void StreamWork::collect(std::vector<StreamConnection*>& out) {
  out.clear();
  std::lock_guard<std::mutex> lk(mu_);
  out.swap(done_);
  if (stopping_ && threads_.empty()) {
    for (auto& q : lanes_) {
      for (StreamConnection* c : q) c->queued = -1;
      out.insert(out.end(), q.begin(), q.end());
      q.clear();
    }
  }
}

size_t StreamWork::most_at_once() const {
  std::lock_guard<std::mutex> lk(mu_);
  return most_;
}

void StreamWork::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    std::list<StreamConnection*>* from = nullptr;
    cv_.wait(lk, [&] {
      for (auto& q : lanes_) {
        if (!q.empty()) {
          from = &q;
          break;
        }
      }
      return stopping_ || from;
    });
    if (stopping_) return;
    StreamConnection* c = from->front();
    from->pop_front();
    c->queued = -1;
    most_ = std::max(most_, ++stepping_);
    lk.unlock();
    step_(*c);
    lk.lock();
    --stepping_;
    done_.push_back(c);
    // One wake-up for all that came back before the loop took them.
    if (done_.size() == 1) {
      const uint64_t one = 1;
      ssize_t n = ::write(wake_fd_, &one, sizeof one);
      (void)n;
    }
  }
}

StreamAccept::~StreamAccept() {
  work.stop();
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

size_t Runtime::pending_from_locked(const std::string& address) const {
  size_t n = 0;
  const auto it = stream_from_.find(address);
  if (it != stream_from_.end()) n = it->second.size();
  for (const PendingAccept& pa : accepting_) {
    n += !pa.evicted && !pa.done.load(std::memory_order_acquire) && pa.address == address;
  }
  return n;
}

// Urgent data wakes a socket's waiter whatever its low water, and without
// EPOLLPRI asked for, epoll would take each such wake-up in the kernel and
// say nothing: no zenoh peer sends any, so it ends the connection instead.
constexpr uint32_t kUrgent = EPOLLPRI;

void Runtime::stream_watch(StreamConnection& c, uint32_t events) {
  if (events != 0) events |= kUrgent;
  if (c.events == events || c.socket < 0) return;
  if (events == 0) {
    // Out of the set altogether: a hang-up or error would still be told
    // of a socket left in it with no events asked, again and again.
    if (::epoll_ctl(streams_->epoll_fd, EPOLL_CTL_DEL, c.socket, nullptr) == 0) c.events = 0;
    return;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = static_cast<LoopItem*>(&c);
  if (::epoll_ctl(streams_->epoll_fd, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.socket, &ev) == 0) {
    c.events = events;
  }
}

void Runtime::stream_end_locked(StreamConnection& c, StreamEnd how, const std::string& why) {
  using Stage = StreamConnection::Stage;
  if (c.stage == Stage::kEnded) return;
  StreamAccept& s = *streams_;
  if (c.stage == Stage::kDraining) {
    // Counted when it was refused; only its socket is left.
    ::close(c.socket);
    c.socket = -1;
    c.stage = Stage::kEnded;
    s.ended.splice(s.ended.end(), s.draining, c.self);
    return;
  }
  const bool waited = c.stage == Stage::kWaiting;
  const auto now = monotonic_ns();
  std::string note;
  switch (how) {
    case StreamEnd::kGaveUp:
      record_locked(c.address, Became::kGaveUp, now);
      // As a thread of its own would have said it: TLS failures as refused
      // connections, the INIT/OPEN exchange's as failed handshakes.
      if (!why.empty() && log_allowed(LogCause::kHandshakeFailed, note)) {
        if (c.stage == StreamConnection::Stage::kZenoh && c.link) {
          spdlog::warn("zenoh: handshake with {} failed: {}{}", c.link->describe(), why, note);
        } else if (!c.from->listener->uses_tls() && c.socket >= 0) {
          spdlog::warn("zenoh: handshake with {} failed: {}{}",
                       describe_socket(c.from->listener->locator().protocol, c.socket), why, note);
        } else {
          spdlog::warn("zenoh: refused a connection on {}: {}{}", c.from->listener->locator().to_string(), why,
                       note);
        }
      }
      break;
    case StreamEnd::kEvicted:
      record_locked(c.address, Became::kEvicted, now);
      ++(waited ? handshake_stats_.waiting_evicted : handshake_stats_.evicted);
      if (log_allowed(LogCause::kHandshakeEvicted, note)) {
        if (waited) {
          spdlog::warn("zenoh: dropped a connection from {} that had not sent its first message, to make room for a "
                       "new one{}",
                       c.address, note);
        } else {
          spdlog::warn("zenoh: dropped an unfinished handshake from {} to make room for a new connection{}",
                       c.address, note);
        }
      }
      break;
    case StreamEnd::kRefused:
      // Refused a slot for standing out, as if evicted at once.
      record_locked(c.address, Became::kEvicted, now);
      ++handshake_stats_.refused_no_room;
      if (log_allowed(LogCause::kLinkRefused, note)) {
        spdlog::warn("zenoh: too many links or handshakes in progress; connection from {} refused{}", c.address,
                     note);
      }
      break;
    case StreamEnd::kClosing:
      break;
  }
  if (!waited) stream_slots_.remove(&c);
  auto from = stream_from_.find(c.address);
  if (from != stream_from_.end()) {
    auto& list = from->second;
    list.erase(std::remove(list.begin(), list.end(), &c), list.end());
    if (list.empty()) stream_from_.erase(from);
  }
  std::list<StreamConnection>& from_list = waited ? s.waiting : s.handshaking;
  c.stage = Stage::kEnded;
  c.socket = -1;
  c.out.clear();
  // Not yet taken by a handshake thread: it costs no step, and its socket
  // closes now.
  if (c.busy && s.work.cancel(&c)) c.busy = false;
  if (c.busy) {
    // A handshake thread steps its TLS, whose socket closes once the step
    // came back; it holds no place meanwhile.
    s.retired.splice(s.retired.end(), from_list, c.self);
    return;
  }
  // Its socket closes now; the entry itself once the events at hand are
  // handled, as one of them may still point at it.
  c.tls.reset();
  c.link.reset();
  c.accepted = Listener::Accepted();
  s.ended.splice(s.ended.end(), from_list, c.self);
}

StreamConnection* Runtime::stream_victim_locked(const std::string* only_address, HandshakeRate::Nanoseconds now) {
  const WaitingHandshakes::Id id =
      only_address ? stream_slots_.give_way_from(*only_address, now) : stream_slots_.give_way(now);
  return static_cast<StreamConnection*>(const_cast<void*>(id));
}

void Runtime::record_locked(const std::string& address, Became what, HandshakeRate::Nanoseconds now) {
  switch (what) {
    case Became::kGaveUp: accept_rate_.gave_up(address, now); break;
    case Became::kEvicted: accept_rate_.evicted(address, now); break;
    case Became::kLinked: accept_rate_.linked(address, now); break;
  }
  stream_slots_.recorded(address, now);
}

void Runtime::stream_reindex(StreamConnection& c) {
  if (c.stage != StreamConnection::Stage::kTls && c.stage != StreamConnection::Stage::kZenoh) return;
  const uint64_t moved = c.progress.at();
  if (moved == c.indexed_moved && c.vouched == c.indexed_vouched) return;
  std::lock_guard<std::mutex> lk(mu_);
  stream_slots_.update(&c, moved, c.vouched);
  c.indexed_moved = moved;
  c.indexed_vouched = c.vouched;
}

void Runtime::stream_admit(StreamListener& l, Listener::Accepted conn, const std::string& address) {
  StreamAccept& s = *streams_;
  StreamConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;  // `conn` closes
    const auto now = monotonic_ns();
    std::string note;
    accept_rate_.asked(address, now);
    const size_t held = links_from_locked(address);
    if (held >= kMaxLinksPerAddress) {
      record_locked(address, Became::kGaveUp, now);
      if (log_allowed(LogCause::kAddressFull, note)) {
        spdlog::warn("zenoh: {} already has {} links, the most one address may have; connection refused{}", address,
                     held, note);
      }
      return;
    }
    if (!accept_rate_.take(address, now)) {
      record_locked(address, Became::kGaveUp, now);  // before any TLS: it costs nothing more
      if (log_allowed(LogCause::kTooFast, note)) {
        spdlog::warn("zenoh: {} opens connections too fast (more than {} at once, {} a second); connection refused{}",
                     address, static_cast<int>(HandshakeRate::kBurst), static_cast<int>(HandshakeRate::kPerSecond),
                     note);
      }
      return;
    }
    auto refuse = [&] {
      ++handshake_stats_.refused_no_room;
      if (log_allowed(LogCause::kLinkRefused, note)) {
        spdlog::warn("zenoh: too many links or handshakes in progress; connection from {} refused{}", address, note);
      }
    };
    if (peers_.size() >= kMaxLinks) return refuse();
    // Its handshakes count toward its links: each may become one. Full, its
    // own connection that waited longest gives way, else its own handshake
    // that would to anyone's.
    const size_t room = std::min(kMaxPendingPerAddress, kMaxLinksPerAddress - held);
    if (pending_from_locked(address) >= room) {
      StreamConnection* victim = nullptr;
      const auto own = stream_from_.find(address);
      if (own != stream_from_.end()) {
        for (StreamConnection* w : own->second) {
          if (w->stage == StreamConnection::Stage::kWaiting && (!victim || w->accepted_at < victim->accepted_at)) {
            victim = w;
          }
        }
      }
      if (!victim) victim = stream_victim_locked(&address, now);
      if (!victim) return refuse();
      stream_end_locked(*victim, StreamEnd::kEvicted, std::string());
    }
    if (s.waiting.size() >= s.waiting_room) stream_end_locked(s.waiting.front(), StreamEnd::kEvicted, std::string());
    c = &s.waiting.emplace_back();
    c->self = std::prev(s.waiting.end());
    c->from = &l;
    c->socket = conn.socket();
    c->accepted = std::move(conn);
    c->address = address;
    c->accepted_at = now;
    c->deadline = SteadyClock::now() + std::chrono::milliseconds(cfg_.accept_timeout_ms);
    stream_due(c->deadline);
    c->first_need = 1;
    stream_from_[address].push_back(c);
    handshake_stats_.most_waiting = std::max(handshake_stats_.most_waiting, s.waiting.size());
    // Edge-triggered: bytes that do not make the message stay in the
    // socket, and only new ones are worth a look.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | kUrgent;
    ev.data.ptr = static_cast<LoopItem*>(c);
    if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, c->socket, &ev) != 0) {
      stream_end_locked(*c, StreamEnd::kClosing, std::string());
      return;
    }
    c->events = ev.events;
  }
  // What came with the connection is looked at now.
  stream_look(*c, 0);
}

void Runtime::stream_accept(StreamListener& l) {
  for (int n = 0; n < kAcceptsPerTurn; ++n) {
    if (stopping_.load(std::memory_order_acquire)) return;
    std::string address;
    Listener::Accepted conn = l.listener->accept_now(&address);
    if (conn) {
      stream_admit(l, std::move(conn), address);
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors (links or quic/ connections hold the rest): a
      // refused connection being read out gives way first, then the
      // connection that waited longest for its first message, else a
      // handshake that stalled; with none, the queue waits a moment instead
      // of waking the loop for nothing.
      std::lock_guard<std::mutex> lk(mu_);
      std::string note;
      if (!streams_->draining.empty()) {
        stream_end_locked(streams_->draining.front(), StreamEnd::kClosing, std::string());
        continue;
      }
      if (!streams_->waiting.empty()) {
        stream_end_locked(streams_->waiting.front(), StreamEnd::kEvicted, std::string());
        continue;
      }
      const auto now = monotonic_ns();
      StreamConnection* stalled = stream_victim_locked(nullptr, now);
      if (stalled && now - std::min(now, stalled->progress.at()) >= HandshakeRate::kStalled) {
        stream_end_locked(*stalled, StreamEnd::kEvicted, std::string());
        continue;
      }
      l.paused_until = SteadyClock::now() + kDescriptorPause;
      stream_due(l.paused_until);
      epoll_event ev{};
      ev.data.ptr = static_cast<LoopItem*>(&l);
      ::epoll_ctl(streams_->epoll_fd, EPOLL_CTL_MOD, l.listener->socket(), &ev);
      if (log_allowed(LogCause::kLinkRefused, note)) {
        spdlog::warn("zenoh: cannot take a connection on {}: {}; trying again in {} ms{}",
                     l.listener->locator().to_string(), errno_text(e), kDescriptorPause.count(), note);
      }
      return;
    }
    return;
  }
}

void Runtime::stream_look(StreamConnection& c, uint32_t events) {
  if (c.stage != StreamConnection::Stage::kWaiting) return;
  StreamAccept& s = *streams_;
  const bool tls = c.from->listener->uses_tls();
  const bool ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (events != 0 && ++c.first_wakeups > ReadBudget::kReads && !ended) {
    // Its bytes trickle in, each segment waking the loop (a socket whose
    // window closed wakes it whatever its low water).
    std::lock_guard<std::mutex> lk(mu_);
    ++handshake_stats_.over_budget;
    stream_end_locked(c, StreamEnd::kGaveUp,
                      "it sent its first message in more than " + std::to_string(ReadBudget::kReads) +
                          " parts (peer " + peer_name(c.socket) + ")");
    return;
  }
  int available = 0;
  if (::ioctl(c.socket, FIONREAD, &available) != 0) available = 0;
  size_t got = 0;
  if (available > 0 && static_cast<size_t>(available) >= c.first_need) {
    const size_t want = std::min<size_t>(static_cast<size_t>(available), kFirstMessageWindow);
    if (s.scratch.size() < want) s.scratch.resize(kFirstMessageWindow);
    const ssize_t n = ::recv(c.socket, s.scratch.data(), want, MSG_PEEK | MSG_DONTWAIT);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (got == 0) {
    // Nothing new enough to look at; a peer that ended meanwhile will
    // never say the rest.
    if (ended) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp, std::string());
    }
    return;
  }
  size_t need = 0;
  uint8_t close_reason = 0;
  std::string why;
  const First first = tls ? tls_first_message(s.scratch.data(), got, &need, &why)
                          : tcp_first_message(s.scratch.data(), got, self_, &need, &close_reason, &why);
  if (first == First::kIncomplete) {
    c.first_need = std::max(need, got + 1);
    stream_low_water(c, std::min(c.first_need, kFirstMessageWindow));
    if (ended) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp, std::string());
    }
    return;
  }
  if (first == First::kWhole) {
    stream_promote(c);
    return;
  }
  // Taken off the socket, so that closing it sends the CLOSE and a FIN, not
  // a reset that could overtake it.
  ssize_t n = ::recv(c.socket, s.scratch.data(), got, MSG_DONTWAIT);
  (void)n;
  if (close_reason != 0) {
    std::vector<uint8_t> bytes;
    wire::Writer w(bytes);
    const size_t mark = wire::BeginBatch(w);
    wire::Encode(w, wire::TransportMessage(wire::Close{false, close_reason}));
    if (wire::EndBatch(w, mark)) n = ::send(c.socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  std::lock_guard<std::mutex> lk(mu_);
  stream_end_locked(c, StreamEnd::kGaveUp, tls ? "TLS handshake failed: " + why + " (peer " + peer_name(c.socket) + ")" : why);
}

void Runtime::stream_low_water(StreamConnection& c, size_t bytes) {
  if (c.low_water == bytes) return;
  const int value = static_cast<int>(bytes);
  if (::setsockopt(c.socket, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) c.low_water = bytes;
}

void Runtime::stream_promote(StreamConnection& c) {
  StreamAccept& s = *streams_;
  // Its handshake reads what comes as it comes.
  stream_low_water(c, 1);
  bool marked = false;  // its address left handshakes unfinished lately
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto now = monotonic_ns();
    const HandshakeRate::Tier tier = accept_rate_.tier(c.address, now);
    marked = tier >= HandshakeRate::Tier::kMarked;
    // Refused connections read out in the room handshakes leave, and give
    // way first: they hold descriptors, but no newcomer waits for them.
    if (s.handshaking.size() + s.draining.size() >= s.handshake_room && !s.draining.empty()) {
      stream_end_locked(s.draining.front(), StreamEnd::kClosing, std::string());
    }
    if (s.handshaking.size() >= s.handshake_room) {
      // A newcomer from a group that stands out takes no slot from another:
      // its handshakes give way to anyone else's (as in make_room_locked).
      if (tier == HandshakeRate::Tier::kFlooding) {
        stream_end_locked(c, StreamEnd::kRefused, std::string());
        return;
      }
      StreamConnection* victim = stream_victim_locked(nullptr, now);
      if (!victim) {
        stream_end_locked(c, StreamEnd::kRefused, std::string());
        return;
      }
      stream_end_locked(*victim, StreamEnd::kEvicted, std::string());
    }
    s.handshaking.splice(s.handshaking.end(), s.waiting, c.self);
    // Its first whole message is its first step.
    c.progress.moved();
    c.indexed_moved = c.progress.at();
    stream_slots_.add(&c, c.address, c.indexed_moved, false, std::max(now, c.indexed_moved));
    c.stage = c.from->listener->uses_tls() ? StreamConnection::Stage::kTls : StreamConnection::Stage::kZenoh;
    handshake_stats_.most_in_progress = std::max(handshake_stats_.most_in_progress, s.handshaking.size());
  }
  std::string why;
  if (c.stage == StreamConnection::Stage::kTls) {
    c.tls = c.from->listener->start_tls(std::move(c.accepted), &c.progress, &why);
    if (!c.tls) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp, why);
      return;
    }
    // Its ClientHello's key exchange and signature: the costliest step.
    if (s.work.threads() > 0) {
      stream_post(c, marked ? StreamWork::kFirstMarked : StreamWork::kFirst);
      return;
    }
  } else {
    c.link = c.from->listener->wrap(std::move(c.accepted), 0, &why);
    if (!c.link) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp, why);
      return;
    }
    c.zenoh = std::make_unique<AcceptorHandshake>(self_);
  }
  // Level-triggered from now on: what it sent is read as it comes, its end
  // read as the end; while a write waits, for room to write alone (a peer
  // that stopped sending must not wake the loop for nothing meanwhile).
  stream_watch(c, EPOLLIN);
  stream_step(c);
  stream_reindex(c);
}

void Runtime::stream_post(StreamConnection& c, StreamWork::Lane lane) {
  stream_watch(c, 0);
  c.busy = true;
  streams_->work.post(&c, lane);
}

bool Runtime::stream_tls_stepped(StreamConnection& c) {
  switch (c.stepped) {
    case TlsServerHandshake::Step::kWantRead:
      // TLS takes whole records only: woken once the one coming is whole.
      if (const ReadTally* t = c.tls->read_tally()) stream_low_water(c, t->record_rest());
      stream_watch(c, EPOLLIN);
      return false;
    case TlsServerHandshake::Step::kWantWrite:
      stream_watch(c, EPOLLOUT);
      return false;
    case TlsServerHandshake::Step::kFailed:
      if (const ReadTally* t = c.tls->read_tally(); t && t->exceeded()) {
        // Past what any client sends: no alert went, none is waited for.
        std::lock_guard<std::mutex> lk(mu_);
        ++handshake_stats_.over_budget;
        stream_end_locked(c, StreamEnd::kGaveUp, c.stepped_why);
        return false;
      }
      stream_drain(c, c.stepped_why);
      return false;
    case TlsServerHandshake::Step::kDone:
      break;
  }
  // Its zenoh batches come in records of any size, the first maybe
  // smaller than what its socket last waited for.
  stream_low_water(c, 1);
  c.link = c.tls->into_link();
  c.tls.reset();
  c.vouched = c.from->listener->verifies_clients();
  c.progress.moved();
  c.zenoh = std::make_unique<AcceptorHandshake>(self_);
  c.stage = StreamConnection::Stage::kZenoh;
  return true;
}

void Runtime::stream_collect() {
  StreamAccept& s = *streams_;
  s.work.collect(s.stepped);
  if (s.stepped.empty()) return;
  const size_t most = s.work.most_at_once();
  for (StreamConnection* c : s.stepped) {
    c->busy = false;
    if (c->stage == StreamConnection::Stage::kEnded) {
      // Given way or closed while it was stepped: its TLS and socket go now.
      c->tls.reset();
      s.ended.splice(s.ended.end(), s.retired, c->self);
      continue;
    }
    if (stream_tls_stepped(*c)) stream_step(*c);
    stream_reindex(*c);
  }
  std::lock_guard<std::mutex> lk(mu_);
  handshake_stats_.most_stepping = std::max(handshake_stats_.most_stepping, most);
}

void Runtime::stream_drain(StreamConnection& c, const std::string& why) {
  StreamAccept& s = *streams_;
  // Out of the epoll set before the entry that watched it goes.
  stream_watch(c, 0);
  const int fd = c.tls ? c.tls->release_socket() : -1;
  std::lock_guard<std::mutex> lk(mu_);
  stream_end_locked(c, StreamEnd::kGaveUp, why);
  if (fd < 0) return;
  // Its alert went before the FIN; the client's last flight, still coming,
  // is read out rather than answered with a reset that could overtake it.
  ::shutdown(fd, SHUT_WR);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  if (s.draining.size() >= kMaxDraining) stream_end_locked(s.draining.front(), StreamEnd::kClosing, std::string());
  StreamConnection& d = s.draining.emplace_back();
  handshake_stats_.most_draining = std::max(handshake_stats_.most_draining, s.draining.size());
  d.self = std::prev(s.draining.end());
  d.stage = StreamConnection::Stage::kDraining;
  d.from = c.from;
  d.socket = fd;
  d.address = c.address;
  d.deadline = SteadyClock::now() + std::chrono::milliseconds(kDrainMs);
  stream_due(d.deadline);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | kUrgent;
  ev.data.ptr = static_cast<LoopItem*>(&d);
  if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    stream_end_locked(d, StreamEnd::kClosing, std::string());
    return;
  }
  d.events = ev.events;
  stream_read_out(d);
}

void Runtime::stream_urgent(StreamConnection& c) {
  using Stage = StreamConnection::Stage;
  if (c.stage == Stage::kEnded || c.busy) return;
  std::lock_guard<std::mutex> lk(mu_);
  stream_end_locked(c, c.stage == Stage::kDraining ? StreamEnd::kClosing : StreamEnd::kGaveUp,
                    "it sent urgent data, which no zenoh peer sends (peer " + peer_name(c.socket) + ")");
}

void Runtime::stream_read_out(StreamConnection& c) {
  if (c.stage != StreamConnection::Stage::kDraining) return;
  uint8_t sink[4096];
  for (;;) {
    const ssize_t n = ::recv(c.socket, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      c.drained += static_cast<size_t>(n);
      if (c.drained < kDrainBytes && ++c.drain_reads <= kDrainReads) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // more may come: level-triggered, each wake-up reads some
    }
    // Its end, an error, or more than a client's last flight.
    stream_end_locked(c, StreamEnd::kClosing, std::string());
    return;
  }
}

void Runtime::stream_step(StreamConnection& c) {
  using Stage = StreamConnection::Stage;
  for (;;) {
    if (c.stage == Stage::kTls) {
      if (c.busy) return;
      if (streams_->work.threads() > 0) {
        stream_post(c, StreamWork::kUnderWay);
        return;
      }
      c.stepped = c.tls->step(&c.stepped_why);
      if (!stream_tls_stepped(c)) return;
      continue;
    }
    if (c.stage != Stage::kZenoh) return;
    if (c.out_at < c.out.size()) {
      const ssize_t put = c.link->try_write(c.out.data() + c.out_at, c.out.size() - c.out_at);
      if (put < 0 && put != Link::kWantRead) {
        std::lock_guard<std::mutex> lk(mu_);
        stream_end_locked(c, StreamEnd::kGaveUp, c.then == StreamConnection::Then::kEnd ? c.why : "cannot write");
        return;
      }
      if (put > 0) c.out_at += static_cast<size_t>(put);
      if (c.out_at < c.out.size()) {
        stream_watch(c, put == Link::kWantRead ? EPOLLIN : EPOLLOUT);
        return;
      }
    }
    if (c.then == StreamConnection::Then::kEnd) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp, c.why);
      return;
    }
    if (c.then == StreamConnection::Then::kAdopt) {
      stream_hand_over(c);
      return;
    }
    size_t announced = 0;
    if (c.reader.NextLength(announced) && announced > kMaxHandshakeBatch) {
      c.why = "a handshake batch of " + std::to_string(announced) + " bytes (at most " +
              std::to_string(kMaxHandshakeBatch) + ")";
      c.out.clear();
      wire::Writer w(c.out);
      const size_t mark = wire::BeginBatch(w);
      wire::Encode(w, wire::TransportMessage(wire::Close{false, wire::close_reason::kInvalid}));
      if (!wire::EndBatch(w, mark)) c.out.clear();
      c.out_at = 0;
      c.then = StreamConnection::Then::kEnd;
      continue;
    }
    wire::Slice batch;
    if (c.reader.Next(batch)) {
      const bool init = !c.zenoh->answered_init();
      std::vector<uint8_t> reply;
      std::string why;
      const AcceptorHandshake::Result r = c.zenoh->on_batch(batch.data, batch.size, reply, &why);
      c.out = std::move(reply);
      c.out_at = 0;
      if (r == AcceptorHandshake::Result::kFailed) {
        c.then = StreamConnection::Then::kEnd;
        c.why = why;
      } else {
        if (init) c.progress.moved();
        c.then = r == AcceptorHandshake::Result::kDone ? StreamConnection::Then::kAdopt : StreamConnection::Then::kRead;
      }
      continue;
    }
    uint8_t chunk[4096];
    const ssize_t got = c.link->try_read(chunk, sizeof chunk);
    if (const ReadTally* t = c.link->read_tally(); t && t->exceeded()) {
      std::lock_guard<std::mutex> lk(mu_);
      ++handshake_stats_.over_budget;
      stream_end_locked(c, StreamEnd::kGaveUp, "it sent " + t->why());
      return;
    }
    if (c.link->tls_messages_received() > kMaxHandshakeTlsMessages) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp,
                        "the peer sent more than " + std::to_string(kMaxHandshakeTlsMessages) +
                            " TLS messages of its own (key updates) in its handshake");
      return;
    }

    // A message of TLS's own was handled and more was read already: its
    // socket would not wake the loop for it.
    if (got == Link::kReadAgain) continue;
    // What the link waits for, which may be room to write: TLS answers a
    // key update before it reads on, and input waiting meanwhile must not
    // wake the loop for nothing.
    if (got == Link::kWantRead || got == Link::kWantWrite) {
      // As in the TLS stage: woken once the record coming (on tcp/, the
      // batch) is whole, so that segments cut small cost no read each.
      if (const ReadTally* t = c.link->read_tally(); t && got == Link::kWantRead) {
        stream_low_water(c, t->record_rest());
      }
      stream_watch(c, got == Link::kWantRead ? EPOLLIN : EPOLLOUT);
      return;
    }
    if (got <= 0) {
      std::lock_guard<std::mutex> lk(mu_);
      stream_end_locked(c, StreamEnd::kGaveUp,
                        got == 0 ? "the peer closed the link during the handshake" : "link failed during the handshake");
      return;
    }
    c.reader.Append(chunk, static_cast<size_t>(got));
  }
}

void Runtime::stream_hand_over(StreamConnection& c) {
  StreamAccept& s = *streams_;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, c.socket, nullptr);
  c.events = 0;
  std::unique_ptr<Link> link = std::move(c.link);
  link->lift_read_budget();
  stream_low_water(c, 1);
  wire::BatchReader reader = std::move(c.reader);
  const TransportParams params = c.zenoh->params();
  const std::string address = c.address;
  const bool vouched = c.vouched;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stream_end_locked(c, StreamEnd::kClosing, std::string());
  }
  const bool linked = adopt(std::move(link), params, std::move(reader), nullptr, address);
  std::lock_guard<std::mutex> lk(mu_);
  // A link vouches for its address only behind a verified certificate.
  if (linked && vouched) record_locked(address, Became::kLinked, monotonic_ns());
  if (!linked && !closing_) record_locked(address, Became::kGaveUp, monotonic_ns());
}

void Runtime::stream_due(SteadyClock::time_point when) {
  StreamAccept& s = *streams_;
  when = std::max(when, s.swept + kSweepEvery);
  if (s.next_sweep == SteadyClock::time_point() || when < s.next_sweep) s.next_sweep = when;
}

void Runtime::stream_sweep() {
  StreamAccept& s = *streams_;
  const auto now = SteadyClock::now();
  s.swept = now;
  s.next_sweep = SteadyClock::time_point();
  std::lock_guard<std::mutex> lk(mu_);
  while (!s.waiting.empty() && s.waiting.front().deadline <= now) {
    StreamConnection& c = s.waiting.front();
    stream_end_locked(c, StreamEnd::kGaveUp,
                      c.from->listener->uses_tls() ? "TLS handshake timed out (peer " + peer_name(c.socket) + ")"
                                                   : std::string("handshake timed out"));
  }
  if (!s.waiting.empty()) stream_due(s.waiting.front().deadline);
  for (auto it = s.handshaking.begin(); it != s.handshaking.end();) {
    StreamConnection& c = *it++;
    if (c.deadline > now) {
      stream_due(c.deadline);
      continue;
    }
    stream_end_locked(c, StreamEnd::kGaveUp,
                      c.tls ? "TLS handshake timed out (peer " + c.tls->peer() + ")" : std::string("handshake timed out"));
  }
  while (!s.draining.empty() && s.draining.front().deadline <= now) {
    stream_end_locked(s.draining.front(), StreamEnd::kClosing, std::string());
  }
  if (!s.draining.empty()) stream_due(s.draining.front().deadline);
  for (StreamListener& l : s.listeners) {
    if (l.paused_until == SteadyClock::time_point()) continue;
    if (l.paused_until > now) {
      stream_due(l.paused_until);
      continue;
    }
    l.paused_until = SteadyClock::time_point();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<LoopItem*>(&l);
    ::epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, l.listener->socket(), &ev);
  }
}

void Runtime::stream_loop() {
  StreamAccept& s = *streams_;
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  // Only TLS has steps worth a thread: tcp/ handshakes stay on this one.
  // So do TLS's on a single processor, where handing a step over and back
  // gains nothing and costs two switches.
  const bool tls = std::any_of(s.listeners.begin(), s.listeners.end(),
                               [](const StreamListener& l) { return l.listener->uses_tls(); });
  const size_t processors = usable_processors();
  const size_t threads =
      tls && processors > 1 ? s.work.start(std::min(processors, kMaxHandshakeThreads), s.wake_fd,
                         [](StreamConnection& c) { c.stepped = c.tls->step(&c.stepped_why); })
          : 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    handshake_stats_.handshake_threads = threads;
  }
  while (!stopping_.load(std::memory_order_acquire)) {
    // Until the next deadline; steps coming back and close() wake it too.
    const int wait = s.next_sweep == SteadyClock::time_point()
                         ? 1000
                         : static_cast<int>(std::clamp<int64_t>(ms_left(s.next_sweep, SteadyClock::now()), 0, 1000));
    const int n = ::epoll_wait(s.epoll_fd, events, kEvents, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) stream_wakeups_.fetch_add(1, std::memory_order_relaxed);
    // Its count read before the steps are taken: a step that comes back
    // after it writes it again, and is taken at the next wake-up.
    for (int i = 0; i < n; ++i) {
      if (static_cast<LoopItem*>(events[i].data.ptr)->kind == LoopItem::Kind::kWake) {
        uint64_t count;
        ssize_t r = ::read(s.wake_fd, &count, sizeof count);
        (void)r;
      }
    }
    // Steps the handshake threads finished: handshakes under way.
    stream_collect();
    // Handshakes under way first, then first messages, then new
    // connections: when more comes than the thread gets through, what a
    // client already started goes on, and a flood's newcomers wait.
    for (int pass = 0; pass < 3; ++pass) {
      for (int i = 0; i < n; ++i) {
        if (stopping_.load(std::memory_order_acquire)) break;
        LoopItem* item = static_cast<LoopItem*>(events[i].data.ptr);
        if (item->kind == LoopItem::Kind::kConnection) {
          auto& c = *static_cast<StreamConnection*>(item);
          if (pass == 0 && (events[i].events & kUrgent) != 0) stream_urgent(c);
          const bool waiting = c.stage == StreamConnection::Stage::kWaiting;
          if (pass == 0 && c.stage == StreamConnection::Stage::kDraining) stream_read_out(c);
          if (pass == 0 && !waiting && !c.busy && (c.stage == StreamConnection::Stage::kTls ||
                                                   c.stage == StreamConnection::Stage::kZenoh)) {
            stream_step(c);
            stream_reindex(c);
          }
          // One promoted in this round was looked at already.
          if (pass == 1 && waiting) stream_look(c, events[i].events);
        } else if (pass == 2 && item->kind == LoopItem::Kind::kListener) {
          stream_accept(*static_cast<StreamListener*>(item));
        }
      }
    }
    if (s.next_sweep != SteadyClock::time_point() && SteadyClock::now() >= s.next_sweep) stream_sweep();
    s.ended.clear();
  }
  // Each handshake thread finishes its step; then every connection is the
  // loop's again, stepped or not.
  s.work.stop();
  s.work.collect(s.stepped);
  for (StreamConnection* c : s.stepped) c->busy = false;
  std::lock_guard<std::mutex> lk(mu_);
  while (!s.waiting.empty()) stream_end_locked(s.waiting.front(), StreamEnd::kClosing, std::string());
  while (!s.handshaking.empty()) stream_end_locked(s.handshaking.front(), StreamEnd::kClosing, std::string());
  while (!s.draining.empty()) stream_end_locked(s.draining.front(), StreamEnd::kClosing, std::string());
  s.retired.clear();
  s.ended.clear();
}

}  // namespace zenoh::detail
