// A router's tcp/ and tls/ handshake slots under floods of connections
// that never finish their handshake, spread thin over thousands of
// addresses, dense from a few busy ones, or wide over more addresses than
// the router remembers; each flood connection silent, or saying a little
// as soon as it is connected and then nothing more (one byte, a whole
// InitSyn on tcp/, the start of a ClientHello on tls/), which a router
// that ranks handshakes by how far they got takes for progress:
// a distant client still links, also when its address left a connection
// or five unfinished just before (an aborted try, a health check). Were
// addresses only ranked by the handshakes they left unfinished, each of a
// thin flood's would rank below such a client, which would then give way
// to every newcomer while it waits on its round trips.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zenoh/link/link.h"
#include "zenoh/lockout_clients.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/diagnostics.h"
#include "zenoh/session/limits.h"
#include "zenoh/source_relay.h"

namespace {

using namespace zenoh_test;
using namespace zenoh_test::lockout;
namespace zd = zenoh::detail;
using lockout::Clock;

// TCP connections to 127.0.0.1:port from `sources` in turn, each sending
// `opening` (often nothing) once it is connected and then nothing more,
// each closed by the flood `hold` after it opened (all of them when it
// stops). Paced at `per_second`; until every source has been used once
// (or `warmup_limit` passed), at `warmup_per_second`, but never past what
// the router's accept queue has room for: a connection the kernel drops
// there never reaches the router, whose record of its address is what the
// warm-up is for, and a router slower than the warm-up's pace is a busy
// machine, not the flood's doing. A flood that falls
// behind its pace goes on from where it is, in bursts of at most a tenth of
// a second's worth. One thread, bounded in time (stop(), the destructor)
// and in count.
class StallingFlood {
 public:
  struct Plan {
    std::vector<uint32_t> sources;
    double per_second = 150;
    double warmup_per_second = 1000;
    std::chrono::milliseconds warmup_limit{3000};
    std::chrono::milliseconds hold{2000};
    size_t max_connections = 200000;
    // Sent once by each connection as soon as it is connected.
    std::vector<uint8_t> opening;
  };

  StallingFlood(int port, Plan plan) : plan_(std::move(plan)), port_(port), start_(Clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~StallingFlood() { stop(); }
  StallingFlood(const StallingFlood&) = delete;
  StallingFlood& operator=(const StallingFlood&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point started() const { return start_; }
  // Past the warm-up: at its own pace now.
  bool warmed_up() const { return warmed_up_; }
  // Once warmed up: when the warm-up's connections are all closed. Its last
  // ones, from addresses the router has not seen fail yet, outlast those
  // that came after them, and would all end together, leaving the slots
  // free for a moment: the flood is at its pace after that.
  Clock::time_point settled_at() const {
    return start_ + std::chrono::nanoseconds(warm_end_ns_.load()) + plan_.hold + std::chrono::milliseconds(300);
  }
  size_t opened() const { return opened_; }
  // It asked for its max_connections, and closed them.
  bool done() const { return done_; }
  // After stop(): what it reached, warm-up and pace.
  std::string summary() const {
    const Clock::time_point warm_end = start_ + std::chrono::nanoseconds(warm_end_ns_.load());
    const double warm_s = seconds_between(start_, warm_end);
    const double steady_s = seconds_between(warm_end, stopped_at_);
    const size_t n = plan_.sources.size();
    char text[560];
    std::snprintf(text, sizeof text,
                  "flood of %zu addresses: %zu connections opened (%zu could not be, last error %s), %zu sent their "
                  "%zu first bytes; warm-up used "
                  "%zu of the %zu addresses in %.1f s (%.0f a second, %.0f asked)%s, held back %zu times for "
                  "the router's accept queue; then %.0f a second (%.0f asked) for %.1f s",
                  n, opened_.load(), failed_.load(), failed_.load() ? std::strerror(last_errno_) : "none",
                  spoke_.load(), plan_.opening.size(),
                  std::min(warm_asked_, n), n, warm_s, warm_s > 0 ? static_cast<double>(warm_asked_) / warm_s : 0.0,
                  plan_.warmup_per_second, warm_asked_ < n ? " (this machine could not reach the pace)" : "",
                  held_back_.load(), steady_s > 0 ? static_cast<double>(asked_ - warm_asked_) / steady_s : 0.0,
                  plan_.per_second, steady_s);
    return text;
  }

 private:
  void run() {
    const size_t n = plan_.sources.size();
    struct Held {
      Clock::time_point at;
      int fd;
      size_t sent;  // of plan_.opening
    };
    std::deque<Held> held;  // in the order they opened
    bool warming = true;
    // The pace: `count` connections by `since`, then `rate` a second more.
    Clock::time_point since = start_;
    double count = 0;
    double rate = plan_.warmup_per_second;
    size_t asked = 0;  // connections asked for; also whose turn it is
    Clock::time_point queue_seen{};
    bool queue_full = false;
    while (!stop_ && asked < plan_.max_connections && n > 0) {
      auto now = Clock::now();
      while (!held.empty() && now - held.front().at >= plan_.hold) {
        ::close(held.front().fd);
        held.pop_front();
      }
      speak(held);
      if (warming && (asked >= n || now - start_ >= plan_.warmup_limit)) {
        warming = false;
        warm_asked_ = asked;
        warm_end_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
        since = now;
        count = static_cast<double>(asked);
        rate = plan_.per_second;
        warmed_up_ = true;
      }
      if (warming && now - queue_seen >= milliseconds(10)) {
        queue_seen = now;
        const long queued = accept_queue(port_);
        queue_full = queued > kQueueRoom;
        if (queue_full) ++held_back_;
      }
      if (warming && queue_full) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      double due = count + rate * seconds_between(since, now);
      const double most_behind = std::max(1.0, rate / 10);
      if (due - static_cast<double>(asked) > most_behind) {
        count -= due - static_cast<double>(asked) - most_behind;
        due = static_cast<double>(asked) + most_behind;
      }
      for (int batch = 0; static_cast<double>(asked) < due && batch < 64; ++batch) {
        const int fd = connect_from(plan_.sources[asked % n], port_);
        ++asked;
        if (fd < 0) {
          last_errno_ = errno;
          ++failed_;
          continue;
        }
        held.push_back(Held{now, fd, 0});
        ++opened_;
      }
      asked_ = asked;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (warming) {
      warm_asked_ = asked;
      warm_end_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
      warmed_up_ = true;
    }
    for (const auto& h : held) ::close(h.fd);
    stopped_at_ = Clock::now();
    done_ = true;
  }

  // Each connection that has not yet sent its opening sends what it can
  // now: nothing until it is connected (EAGAIN), nothing more once it
  // failed.
  template <class Held>
  void speak(std::deque<Held>& held) {
    const size_t size = plan_.opening.size();
    for (Held& h : held) {
      if (h.sent >= size) continue;
      const ssize_t n = ::send(h.fd, plan_.opening.data() + h.sent, size - h.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        h.sent += static_cast<size_t>(n);
        if (h.sent == size) ++spoke_;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        h.sent = size;  // refused or reset: it says nothing more
      }
    }
  }

  const Plan plan_;
  const int port_;
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> warmed_up_{false};
  std::atomic<bool> done_{false};
  std::atomic<int64_t> warm_end_ns_{0};  // since start_; set before warmed_up_
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<size_t> spoke_{0};  // connections that sent their whole opening
  std::atomic<size_t> held_back_{0};  // looks at a full accept queue in the warm-up
  // Of the router's accept queue, what the warm-up may fill.
  static constexpr long kQueueRoom = zd::kListenBacklog / 2;
  // Written by the flood's thread; read after stop().
  int last_errno_ = 0;
  size_t asked_ = 0;
  size_t warm_asked_ = 0;
  Clock::time_point stopped_at_;
  std::thread thread_;  // joined by stop()
};

// Connections from `source` to 127.0.0.1:port, each closed as soon as it
// is open (or after a second, kSlowBuild seconds in a sanitizer build,
// whose router may be slow enough to accept that the kernel drops a
// connection request and the system asks again a second later): what an
// aborted try or a health check leaves at the router, a connection that
// ended unfinished. How many opened.
int connect_and_close(const std::string& source, int port, int count) {
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_from(ipv4(source), port);
    if (fd < 0) continue;
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, 1000 * kSlowBuild) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
      ++opened;
    }
    ::close(fd);
  }
  return opened;
}

// What each flood connection sends as soon as it is connected, before it
// goes silent.
enum class Opening {
  kSilent,   // nothing
  kByte,     // one byte, 0x16 (the first of a TLS record)
  kInitSyn,  // tcp/: a whole valid InitSyn in its batch
  kHello,    // tls/: the first bytes of a real ClientHello record
};

const char* opening_name(Opening o) {
  switch (o) {
    case Opening::kSilent: return "silent";
    case Opening::kByte: return "byte";
    case Opening::kInitSyn: return "initsyn";
    case Opening::kHello: return "hello";
  }
  return "?";
}

// Of a ClientHello record, what the flood's connections send.
constexpr size_t kHelloPrefix = 27;

// The bytes for `o`; fails the test when they cannot be made.
std::vector<uint8_t> opening_bytes(Opening o) {
  switch (o) {
    case Opening::kSilent: return {};
    case Opening::kByte: return {0x16};
    case Opening::kInitSyn: return init_syn_bytes(wire::WhatAmI::kClient, 0x71);
    case Opening::kHello: {
      const std::vector<uint8_t> record = client_hello_record();
      // A handshake record (22) whose first message is a ClientHello (1).
      EXPECT_GE(record.size(), kHelloPrefix + 1);
      if (record.size() <= kHelloPrefix || record[0] != 0x16 || record[1] != 0x03 || record[5] != 0x01) {
        ADD_FAILURE() << "no ClientHello record came out (" << record.size() << " bytes)";
        return {0x16};
      }
      return std::vector<uint8_t>(record.begin(), record.begin() + kHelloPrefix);
    }
  }
  return {};
}

// The router answers `bytes` with an InitAck: it takes them for a whole
// InitSyn. From an address of its own, away from the flood's and the
// clients'.
::testing::AssertionResult answered_with_init_ack(int port, const std::vector<uint8_t>& bytes) {
  RawPeer peer(port, "127.0.0.99");
  if (!peer.connected()) return ::testing::AssertionFailure() << "cannot connect";
  peer.send_raw(bytes);
  wire::TransportMessage msg;
  std::vector<uint8_t> hold;
  if (!peer.recv_msg(msg, hold, 5000 * kSlowBuild)) return ::testing::AssertionFailure() << "no answer came";
  if (!std::holds_alternative<wire::InitAck>(msg)) {
    return ::testing::AssertionFailure() << "the answer was no InitAck (message " << msg.index() << ")";
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  const char* proto;
  Shape shape;
  Opening opening;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.proto << "/ " << shape_name(c.shape) << " " << opening_name(c.opening);
}

class RouterLockout : public PkiSuite, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() {
    PkiSuite::SetUpTestSuite();
    open_files_ = raise_open_files_limit();
  }
  static std::string tls_link(const std::string& proto, const TlsFiles& files) {
    return proto == "tcp" ? std::string() : ", link: { " + tls_text(files) + " }";
  }
  // Its handshakes may take kAttemptMs (the default 10 s in a plain build).
  static std::string router_text(const std::string& proto, int port) {
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, proto) +
           "'] }, transport: { unicast: { lease: 60000, accept_timeout: " + std::to_string(std::max(10000, kAttemptMs)) +
           " }" + tls_link(proto, TlsFiles{"ca1", "server", "", true}) + " } }";
  }
  // How long one attempt may take: a sanitizer build on a loaded machine
  // takes up to several seconds for a TLS handshake, now and then past ten.
  static constexpr int kAttemptMs = 2000 * kSlowBuild * (kSlowBuild > 1 ? 3 : 1);
  // An accept queue this short is the flood at its pace, taken in as it
  // comes.
  static constexpr long kCaughtUp = 16;
  // A client's link through `port` (its relay): the TLS handshake first on
  // tls/, with a client certificate, then the zenoh one, within
  // `timeout_ms`. Closed again at once: only whether it came matters.
  static bool link(const std::string& proto, int port, uint16_t n, int timeout_ms, std::string& why) {
    return client_link(endpoint(port, proto), mtls_client(), 0x6c, n, timeout_ms, why) != nullptr;
  }

  static inline rlim_t open_files_ = 0;
};

// Three distant clients, each from an address of its own through a relay
// that holds every byte 40 ms each way, try to link eight times while the
// flood runs (its connections silent or saying their little once): one whose address did nothing before, one whose address left
// one connection unfinished 200 ms before its first attempt, one that left
// five.
TEST_P(RouterLockout, DistantClientsLinkWhateverTheirAddressLeftUnfinished) {
  const Case c = GetParam();
  const std::string proto = c.proto;
  const std::string label =
      proto + "/, " + shape_name(c.shape) + " flood" +
      (c.opening == Opening::kSilent ? std::string() : std::string(", each sending ") + opening_name(c.opening));
  const int port = free_port();
  auto router = open_session(router_text(proto, port));
  const std::vector<uint8_t> opening = opening_bytes(c.opening);
  if (c.opening == Opening::kInitSyn) {
    ASSERT_TRUE(answered_with_init_ack(port, opening)) << "the flood's InitSyn is no InitSyn to the router";
  }

  // The clients' relays before the flood takes the file descriptors.
  std::vector<Client> clients;
  std::vector<std::unique_ptr<SourceRelay>> relays;
  const int attempt_ms = kAttemptMs;
  for (const History h : {History::kNone, History::kOne, History::kFive}) {
    Client client;
    client.history = h;
    client.address = client_address(h);
    relays.push_back(
        std::make_unique<SourceRelay>(SOCK_STREAM, port, client.address, std::chrono::milliseconds(40)));
    const int relay_port = relays.back()->port();
    const int unfinished = h == History::kOne ? 1 : h == History::kFive ? 5 : 0;
    if (unfinished > 0) {
      client.prepare = [address = client.address, port, unfinished, label] {
        const int opened = connect_and_close(address, port, unfinished);
        if (opened != unfinished) {
          std::printf("%s: only %d of %d connections from %s opened\n", label.c_str(), opened, unfinished,
                      address.c_str());
        }
      };
    }
    client.link = [proto, relay_port, attempt_ms](uint16_t n, std::string& why) {
      return link(proto, relay_port, n, attempt_ms, why);
    };
    clients.push_back(std::move(client));
  }

  std::string burst_summary;
  if (c.shape == Shape::kDense) {
    StallingFlood::Plan burst;
    burst.sources = flood_sources(c.shape);
    burst.per_second = 1000;
    burst.warmup_per_second = 1000;
    burst.max_connections = burst.sources.size() * kDenseBurstPerAddress;
    burst.opening = opening;
    StallingFlood busy(port, burst);
    ASSERT_TRUE(wait_for([&] { return busy.done(); }, 10000 * kSlowBuild)) << "the dense flood's burst did not end";
    burst_summary = busy.summary();
  }
  StallingFlood::Plan plan;
  plan.sources = flood_sources(c.shape);
  // A sanitizer build's router takes kSlowBuild times as long over each
  // connection, and a client's steps take it as much longer: a flood spread
  // over many addresses turns the slots over that much more slowly to be
  // the same flood to it. A dense one keeps its pace, as its addresses must
  // come to stand out within the router's memory of about 10 s.
  if (c.shape != Shape::kDense) plan.per_second /= kSlowBuild;
  plan.warmup_per_second = warmup_per_second(plan.sources.size());
  // Twice its time: a busy machine's router takes the warm-up in at half
  // its pace.
  plan.warmup_limit = warmup_limit(plan.sources.size()) * kSlowBuild * 2;
  plan.opening = opening;
  StallingFlood flood(port, plan);
  // At its pace past the warm-up, and long enough that a dense flood's
  // addresses show.
  ASSERT_TRUE(
      wait_for([&] { return flood.warmed_up(); }, static_cast<int>(plan.warmup_limit.count()) + 2000 * kSlowBuild));
  std::this_thread::sleep_until(std::max(flood.started() + kFloodBeforeClients * kSlowBuild, flood.settled_at()));
  // And once the router took in what the warm-up left in its accept
  // queue: until then it meets the warm-up's addresses as new ones, not
  // the flood at its pace the clients are to meet.
  long queued = accept_queue(port);
  ASSERT_TRUE(wait_for(
      [&] {
        queued = accept_queue(port);
        return queued >= 0 && queued <= kCaughtUp;
      },
      20000 * kSlowBuild))
      << (queued < 0 ? std::string("no listener on the router's port in /proc/net/tcp")
                     : "the router's accept queue still holds " + std::to_string(queued) + " of the flood's connections");

  run_clients(clients, flood.started(), Clock::now() + std::chrono::seconds(40) * kSlowBuild);
  flood.stop();
  const zd::HandshakeStats hs = zd::session_handshake_stats(router);

  if (!burst_summary.empty()) std::printf("%s: first, a burst past the rate: %s\n", label.c_str(), burst_summary.c_str());
  std::printf("%s: %s; open files allowed %llu\n", label.c_str(), flood.summary().c_str(),
              static_cast<unsigned long long>(open_files_));
  std::printf("%s: router: %zu handshakes evicted, %zu connections refused for want of room, %zu handshake threads "
              "at most\n",
              label.c_str(), hs.evicted, hs.refused_no_room, hs.most_threads);
  for (const Client& client : clients) std::printf("%s\n", client.report(label).c_str());
  std::fflush(stdout);

  // The flood filled the slots, and the bound on handshake threads held.
  EXPECT_GT(hs.evicted, 0u);
  EXPECT_LE(hs.most_threads, zd::kMaxPendingAccepts + zd::kMaxEndingAccepts + zd::kQuietEndingReserve);
  for (const Client& client : clients) {
    EXPECT_GE(client.linked(), expected_links(c.shape, client.history)) << client.report(label);
  }
}

// Each protocol with each shape and each opening it can meet; the wide
// flood is the costly one: tcp/, silent, alone.
INSTANTIATE_TEST_SUITE_P(Floods, RouterLockout,
                         ::testing::Values(Case{"tcp", Shape::kThin, Opening::kSilent},
                                           Case{"tcp", Shape::kThin, Opening::kByte},
                                           Case{"tcp", Shape::kThin, Opening::kInitSyn},
                                           Case{"tcp", Shape::kDense, Opening::kSilent},
                                           Case{"tcp", Shape::kDense, Opening::kByte},
                                           Case{"tcp", Shape::kDense, Opening::kInitSyn},
                                           Case{"tcp", Shape::kWide, Opening::kSilent},
                                           Case{"tls", Shape::kThin, Opening::kSilent},
                                           Case{"tls", Shape::kThin, Opening::kByte},
                                           Case{"tls", Shape::kThin, Opening::kHello},
                                           Case{"tls", Shape::kDense, Opening::kSilent},
                                           Case{"tls", Shape::kDense, Opening::kByte},
                                           Case{"tls", Shape::kDense, Opening::kHello}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.proto) + "_" + shape_name(info.param.shape) + "_" +
                                  opening_name(info.param.opening);
                         });

}  // namespace
