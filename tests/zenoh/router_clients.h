// Clients of an in-process router for the load and limit tests: raw ones
// that declare many things from a loopback address of their own, a router
// with a publishing and a subscribing client that times puts through it in
// processor time, and what a refused client hears and the log says.
#pragma once

#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/link.h"
#include "zenoh/session/transport.h"
#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"

namespace zenoh_test {

// Keeps the calling thread, and every thread started from it while this
// lives (the routers' and their clients' threads inherit it), on the one
// processor it is running on; the thread gets its processors back after.
// A put wakes a chain of threads (publisher, router, subscriber, this
// thread). Spread over processors that another program keeps busy, each
// hop is a wake-up across processors onto caches that program filled, and
// the whole chain costs three to five times the processor time, for as
// long as the kernel leaves those threads where they are: seconds, all the
// rounds of one router and none of the other. On one processor the chain
// runs hop after hop, and what a round costs is the work.
class OnOneProcessor {
 public:
  OnOneProcessor() {
    CPU_ZERO(&before_);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
    const int here = ::sched_getcpu();
    if (here < 0 || !CPU_ISSET(here, &before_)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    pinned_ = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
  }
  ~OnOneProcessor() {
    if (pinned_) ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
  }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

using Clock = std::chrono::steady_clock;

// Raw clients here send nothing while idle: a lease of a minute on both
// sides keeps their links through the longest test.
inline constexpr uint64_t kLongLeaseMs = 60000;

inline std::string router_text(int port) {
  return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port) + "'] }, " +
         transport_text(static_cast<int>(kLongLeaseMs)) + " }";
}

// A raw client of the router, from its own loopback address, that can send
// many network messages packed into few batches.
class RawClient {
 public:
  RawClient(int port, const std::string& source, uint8_t id)
      : source_(source), peer_(std::make_unique<RawPeer>(port, source.c_str())) {
    ok_ = peer_->handshake(init_syn_bytes(wire::WhatAmI::kClient, id), nullptr, 0, kLongLeaseMs);
  }
  bool ok() const { return ok_; }
  RawPeer& raw() { return *peer_; }

  // Sends the messages in frames as full as a batch allows.
  void send_packed(const std::vector<wire::NetworkMessage>& msgs) {
    std::vector<uint8_t> buf;
    size_t i = 0;
    while (i < msgs.size()) {
      buf.clear();
      wire::Writer w(buf);
      const size_t mark = wire::BeginBatch(w);
      wire::EncodeFrameHeader(w, true, sn_++);
      while (i < msgs.size() && buf.size() < 60000) wire::Encode(w, msgs[i++]);
      wire::EndBatch(w, mark);
      peer_->send_raw(buf);
    }
    peer_->set_tx_sn(sn_);
  }
  void send(const wire::NetworkMessage& m) { send_packed({m}); }

  // Waits until the router has handled everything sent so far: it answers a
  // current interest after every earlier message of the link.
  bool synced(int timeout_ms = kEventWaitMs * kSlowBuild) {
    const uint32_t id = 0x7fff0000 + ++syncs_;
    wire::Interest probe;
    probe.id = id;
    probe.mode = wire::InterestMode::kCurrent;
    probe.options = wire::interest_option::kKeyExprs | wire::interest_option::kSubscribers;
    probe.key = wire::WireExpr{0, "load/nothing/here", false};
    send(probe);
    return peer_->until(
        [&](const wire::NetworkMessage& nm) {
          auto* d = std::get_if<wire::Declare>(&nm);
          return d && d->interest_id == id && std::holds_alternative<wire::DeclareFinal>(d->body);
        },
        timeout_ms);
  }

 private:
  std::string source_;
  std::unique_ptr<RawPeer> peer_;
  bool ok_ = false;
  uint32_t sn_ = 0;
  uint32_t syncs_ = 0;
};

// `n` subscribers on keys made by `key_of(i)`, ids from `first_id`.
inline std::vector<std::string> keys(int n, const std::function<std::string(int)>& key_of) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(key_of(i));
  return out;
}
inline std::vector<wire::NetworkMessage> subscribers(const std::vector<std::string>& keys, uint32_t first_id = 1) {
  std::vector<wire::NetworkMessage> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    wire::Declare d;
    d.body = wire::DeclareSubscriber{first_id + static_cast<uint32_t>(i), wire::WireExpr{0, keys[i], false}};
    out.emplace_back(d);
  }
  return out;
}
// A future interest in subscribers on each key, ids from `first_id`.
inline std::vector<wire::NetworkMessage> interests(const std::vector<std::string>& keys, uint32_t first_id = 1) {
  std::vector<wire::NetworkMessage> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    wire::Interest in;
    in.id = first_id + static_cast<uint32_t>(i);
    in.mode = wire::InterestMode::kFuture;
    in.options = wire::interest_option::kSubscribers;
    in.key = wire::WireExpr{0, keys[i], false};
    out.emplace_back(in);
  }
  return out;
}

// Counts samples and wakes a waiter once a number of them came.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard<std::mutex> lk(m);
    ++n;
    cv.notify_all();
  }
  bool wait_for_count(int want, int timeout_ms) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return n >= want; });
  }
  int get() {
    std::lock_guard<std::mutex> lk(m);
    return n;
  }
};

// A link to `endpoint_text` (TLS first where it names tls/ or quic/) with a
// client's zenoh handshake done, as node `n` of the family `tag`, all within
// `timeout_ms`; null, with the reason in `why`, when the router refused it
// at any step.
inline std::unique_ptr<zenoh::detail::Link> client_link(const std::string& endpoint_text,
                                                        const zenoh::detail::TlsSettings& tls, uint8_t tag,
                                                        uint16_t n, int timeout_ms, std::string& why) {
  namespace zd = zenoh::detail;
  zd::Locator where;
  if (!zd::Locator::parse(endpoint_text, &where, &why)) return nullptr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto link = zd::connect_link(where, tls, timeout_ms, &why);
  if (!link) return nullptr;
  std::array<uint8_t, 16> id{};
  id.fill(tag);
  id[14] = static_cast<uint8_t>(n >> 8);
  id[15] = static_cast<uint8_t>(n);
  zd::LocalNode self;
  self.zid = wire::ZenohId::FromBytes(id);
  self.whatami = wire::WhatAmI::kClient;
  self.lease_ms = 60000;
  wire::BatchReader reader;
  zd::TransportParams params;
  if (!zd::Transport::handshake_as_opener(*link, self, deadline, reader, params, &why)) return nullptr;
  return link;
}

// Runs `step(i)` (i = 0, 1, ...) every `period` on a thread of its own
// until stop() or destruction: traffic that goes on while a test floods.
// stop() returns once the last step is done, so what it counted is final.
class Repeater {
 public:
  Repeater(std::chrono::milliseconds period, std::function<void(int)> step)
      : thread_([this, period, step = std::move(step)] {
          for (int i = 0; !stop_; ++i) {
            step(i);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Repeater() { stop(); }
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A publisher on `key` whose puts wait for room rather than being dropped.
inline zenoh::Publisher blocking_publisher(zenoh::Session& session, const std::string& key) {
  zenoh::Session::PublisherOptions opts;
  opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
  return session.declare_publisher(zenoh::KeyExpr(key), std::move(opts));
}

// Puts probes until one reaches the subscriber counting them in `probes`:
// the route through the router is up. False when none came in time.
inline bool wait_for_route(zenoh::Publisher& pub, Counter& probes) {
  return wait_for(
      [&] {
        pub.put(zenoh::Bytes("probe"));
        return probes.get() > 0;
      },
      kEventWaitMs * kSlowBuild);
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The processor time this process has spent so far, all its threads: what
// routing costs when the router and its clients are all in the process. The
// wall time of a round on a loaded machine is mostly the wait for a
// processor, which says nothing of the work.
inline Clock::duration process_cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                     std::chrono::nanoseconds(t.tv_nsec));
}

// A router with two clients of its own, one publishing on `key` and one
// subscribed to it.
class Route {
 public:
  explicit Route(const std::string& key)
      : port_(free_port()),
        router_(open_session(router_text(port_))),
        sub_session_(open_session(client_connect(port_))),
        pub_session_(open_session(client_connect(port_))),
        sub_(sub_session_.declare_subscriber(zenoh::KeyExpr(key), [this](const zenoh::Sample&) { got_.add(); },
                                             zenoh::closures::none)),
        pub_(pub_session_.declare_publisher(zenoh::KeyExpr(key), blocking())) {}

  int port() const { return port_; }
  zenoh::Publisher& publisher() { return pub_; }
  // True once a put reaches the subscriber.
  bool ready() {
    return wait_for(
        [&] {
          pub_.put(zenoh::Bytes("probe"));
          return got_.get() > 0;
        },
        kEventWaitMs * kSlowBuild);
  }
  // 200 puts, each sent when the one before it has arrived: the time of the
  // round is the sum of 200 trips through the router. Returns the processor
  // time the process spent on them (all sessions here are in it).
  Clock::duration round() {
    const auto start = process_cpu_now();
    for (int i = 0; i < 200; ++i) {
      const int before = got_.get();
      pub_.put(zenoh::Bytes("sample"));
      if (!got_.wait_for_count(before + 1, kEventWaitMs * kSlowBuild)) {
        ADD_FAILURE() << "put " << i << " did not arrive";
        break;
      }
    }
    return process_cpu_now() - start;
  }

 private:
  static zenoh::Session::PublisherOptions blocking() {
    zenoh::Session::PublisherOptions opts;
    opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
    return opts;
  }
  int port_;
  zenoh::Session router_;
  zenoh::Session sub_session_;
  zenoh::Session pub_session_;
  Counter got_;
  zenoh::Subscriber<void> sub_;
  zenoh::Publisher pub_;
};

// The reason of the CLOSE the router sends, or -1 when the link ended
// without one.
inline int close_reason(RawPeer& raw) {
  std::vector<uint8_t> hold;
  wire::TransportMessage msg;
  while (raw.recv_msg(msg, hold, kEventWaitMs * kSlowBuild)) {
    if (auto* c = std::get_if<wire::Close>(&msg)) return c->reason;
  }
  return -1;
}

inline size_t lines_with(const tavrel::test::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The router program as a child process, listening on tcp/127.0.0.1:port
// with a lease of a minute, its file in a folder of its own. With
// `open_files`, its limit on open files (soft and hard) is that.
class RouterProgram {
 public:
  explicit RouterProgram(int port, int open_files = 0) {
    char dir_template[] = "/tmp/zenoh-router-XXXXXX";
    if (::mkdtemp(dir_template) != nullptr) dir_ = dir_template;
    config_ = dir_ + "/router.json5";
    std::ofstream(config_) << router_listen(port, static_cast<int>(kLongLeaseMs));
    std::vector<std::string> argv{TAVREL_ZENOH_ROUTER, "-c", config_};
    if (open_files > 0) {
      argv = {"/bin/sh", "-c",
              "ulimit -n " + std::to_string(open_files) + " && exec '" + TAVREL_ZENOH_ROUTER + "' -c '" + config_ + "'"};
    }
    child_ = std::make_unique<ChildProcess>(argv);
    serving_ = !child_->read_until(
                          [this](const std::string& line) {
                            startup_ += line + "\n";
                            return line.find("serving on") != std::string::npos;
                          },
                          20000)
                    .empty();
  }
  ~RouterProgram() {
    child_.reset();
    ::unlink(config_.c_str());
    ::rmdir(dir_.c_str());
  }
  RouterProgram(const RouterProgram&) = delete;
  RouterProgram& operator=(const RouterProgram&) = delete;

  bool serving() const { return serving_; }
  pid_t pid() const { return child_->pid(); }
  // The most memory it has held, in MiB.
  double peak_mib() const { return status_mib(pid(), "VmHWM:"); }
  // Its output: the log.
  ChildProcess& process() { return *child_; }
  // What it said up to "serving on".
  const std::string& startup() const { return startup_; }

 private:
  std::string startup_;
  std::string dir_;
  std::string config_;
  std::unique_ptr<ChildProcess> child_;
  bool serving_ = false;
};

}  // namespace zenoh_test
