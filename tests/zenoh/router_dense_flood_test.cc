// The router program with a tcp/ and a mutual-TLS tls/ listener under a
// dense flood of handshakes that never finish: 200 addresses, each about
// five connections a second (just under its rate), alternately to tls/ and
// tcp/, half of them silent and half sending the first bytes of a first
// message (part of a ClientHello, part of an InitSyn) and no more. Their
// handshakes keep taking their first step and ending while the listener
// picks which one gives way, so the choice sees them change under it many
// times a second. The router must live through it, and never refuse or
// drop a distant client on either listener: the flood's addresses are
// busy, so the router ranks them first. The router runs as a
// child process, so that its death fails this case instead of ending the
// test program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/child_status.h"
#include "zenoh/lockout_clients.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/router_clients.h"
#include "zenoh/source_relay.h"

namespace {

using namespace zenoh_test;
using namespace zenoh_test::lockout;
using lockout::Clock;

// Handshakes that never finish, from `sources` in turn at `per_address`
// connections a second each. Connection i goes from source k = i % n in
// round r = i / n: to tls/ when r + k is even, else to tcp/; it sends the
// first bytes of its protocol's first message when r / 2 + k / 2 is even,
// else nothing. So each address takes turns through all four kinds, and at
// any moment all four are in flight. Each connection is held until the
// router closes it or for `hold`. One thread; a flood that falls behind
// goes on from where it is, in bursts of at most a tenth of a second's
// worth; it stops by itself after `limit`.
class HandshakeFlood {
 public:
  struct Plan {
    std::vector<uint32_t> sources;
    int tcp_port = 0;
    int tls_port = 0;
    std::vector<uint8_t> tcp_start;  // a batch length and the start of an InitSyn
    std::vector<uint8_t> tls_start;  // the start of a ClientHello record
    double per_address = 4.8;
    std::chrono::milliseconds hold{2000};
    std::chrono::milliseconds limit{60000};
  };

  explicit HandshakeFlood(Plan plan) : plan_(std::move(plan)), start_(Clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakeFlood() { stop(); }
  HandshakeFlood(const HandshakeFlood&) = delete;
  HandshakeFlood& operator=(const HandshakeFlood&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point started() const { return start_; }
  size_t opened() const { return opened_; }

  // After stop(): what it reached.
  std::string summary() const {
    const double s = seconds_between(start_, stopped_at_);
    const double asked = plan_.per_address * static_cast<double>(plan_.sources.size());
    size_t best = 0;
    for (size_t c : per_second_) best = std::max(best, c);
    char text[512];
    std::snprintf(text, sizeof text,
                  "flood of %zu addresses for %.1f s: %zu connections opened, %.0f a second (%.0f asked, %zu in its "
                  "busiest second), %zu could not be (last error %s); %zu sent their first bytes; %zu closed by the "
                  "router, %zu held for %lld ms; %zu held at once at most",
                  plan_.sources.size(), s, opened_.load(), s > 0 ? static_cast<double>(opened_) / s : 0.0, asked,
                  best, failed_, failed_ ? std::strerror(last_errno_) : "none", spoke_, closed_by_router_,
                  held_out_, static_cast<long long>(plan_.hold.count()), most_held_);
    return text;
  }

 private:
  struct Conn {
    int fd = -1;
    const std::vector<uint8_t>* start = nullptr;  // still to send once connected
  };

  void run() {
    const size_t n = plan_.sources.size();
    const double rate = plan_.per_address * static_cast<double>(n);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0 || n == 0) return finish(ep);
    std::unordered_map<uint64_t, Conn> conns;
    std::deque<std::pair<Clock::time_point, uint64_t>> held;  // in the order they opened
    auto close_conn = [&](uint64_t id) {
      auto it = conns.find(id);
      if (it == conns.end()) return false;
      ::close(it->second.fd);  // leaves the epoll set with it
      conns.erase(it);
      return true;
    };
    double count = 0;  // connections due by `since`
    Clock::time_point since = start_;
    uint64_t asked = 0;
    epoll_event events[256];
    char sink[512];
    while (!stop_) {
      const auto now = Clock::now();
      if (now - start_ >= plan_.limit) break;
      while (!held.empty() && now - held.front().first >= plan_.hold) {
        held_out_ += close_conn(held.front().second);
        held.pop_front();
      }
      double due = count + rate * seconds_between(since, now);
      const double most_behind = std::max(1.0, rate / 10);
      if (due - static_cast<double>(asked) > most_behind) {
        count -= due - static_cast<double>(asked) - most_behind;
        due = static_cast<double>(asked) + most_behind;
      }
      for (int batch = 0; static_cast<double>(asked) < due && batch < 64; ++batch) {
        const uint64_t k = asked % n, r = asked / n;
        const bool tls = (r + k) % 2 == 0;
        const bool speaks = (r / 2 + k / 2) % 2 == 0;
        const uint64_t id = asked++;
        const int fd = connect_from(plan_.sources[k], tls ? plan_.tls_port : plan_.tcp_port);
        if (fd < 0) {
          last_errno_ = errno;
          ++failed_;
          continue;
        }
        Conn c{fd, speaks ? (tls ? &plan_.tls_start : &plan_.tcp_start) : nullptr};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (speaks ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        conns.emplace(id, c);
        held.emplace_back(now, id);
        ++opened_;
        const auto second = static_cast<size_t>(seconds_between(start_, now));
        if (per_second_.size() <= second) per_second_.resize(second + 1, 0);
        ++per_second_[second];
      }
      most_held_ = std::max(most_held_, conns.size());
      const int ready = ::epoll_wait(ep, events, 256, 1);
      for (int e = 0; e < ready; ++e) {
        const uint64_t id = events[e].data.u64;
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Conn& c = it->second;
        const uint32_t what = events[e].events;
        if (what & EPOLLERR) {
          closed_by_router_ += close_conn(id);  // reset, or refused before it was accepted
          continue;
        }
        if ((what & EPOLLOUT) && c.start) {
          if (::send(c.fd, c.start->data(), c.start->size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
              static_cast<ssize_t>(c.start->size())) {
            ++spoke_;
          }
          c.start = nullptr;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = id;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
          // Whatever the router says (an alert, a close) is read and
          // dropped; its end of the connection ends ours.
          ssize_t got;
          while ((got = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || (what & EPOLLHUP)) {
            closed_by_router_ += close_conn(id);
          }
        }
      }
    }
    for (const auto& [id, c] : conns) ::close(c.fd);
    finish(ep);
  }
  void finish(int ep) {
    if (ep >= 0) ::close(ep);
    stopped_at_ = Clock::now();
  }

  const Plan plan_;
  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  // Written by the flood's thread; read after stop().
  size_t failed_ = 0;
  int last_errno_ = 0;
  size_t spoke_ = 0;
  size_t closed_by_router_ = 0;
  size_t held_out_ = 0;
  size_t most_held_ = 0;
  std::vector<size_t> per_second_;
  Clock::time_point stopped_at_;
  std::thread thread_;  // joined by stop()
};

// The router program as a child process, its output in a file, so that
// the test can tell at any moment whether it still runs and, once it
// ended, how.
class RouterChild {
 public:
  RouterChild(const std::string& dir, const std::string& config_text) : log_(dir + "/router.log") {
    const std::string config = dir + "/router.json5";
    std::ofstream(config) << config_text;
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      const char* argv[] = {TAVREL_ZENOH_ROUTER, "-c", config.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out);
  }
  ~RouterChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  RouterChild(const RouterChild&) = delete;
  RouterChild& operator=(const RouterChild&) = delete;

  // Whether it said it serves within `limit_ms`.
  bool serving(int limit_ms) const {
    return wait_for([&] { return log().find("serving on") != std::string::npos || !running(); }, limit_ms) &&
           log().find("serving on") != std::string::npos;
  }
  // Still running; once it ended, its waitpid() status is in status().
  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }
  int status() const { return status_; }
  // SIGTERM, then its end within `limit_ms`; false when it had to be killed.
  bool stop(int limit_ms) {
    if (!running()) return true;
    ::kill(pid_, SIGTERM);
    if (wait_for([&] { return !running(); }, limit_ms)) return true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return false;
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Its last `n` lines of output.
  std::string log_tail(size_t n) const {
    const std::string all = log();
    size_t at = all.size();
    for (size_t lines = 0; at > 0 && lines <= n; --at) lines += all[at - 1] == '\n';
    return all.substr(at);
  }

 private:
  const std::string log_;
  mutable pid_t pid_ = -1;
  mutable int status_ = 0;
};

class RouterDenseFlood : public PkiSuite {
 protected:
  static void SetUpTestSuite() {
    PkiSuite::SetUpTestSuite();
    open_files_ = raise_open_files_limit();
  }
  void SetUp() override {
    char dir[] = "/tmp/zenoh-dense-flood-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const char* name : {"/router.json5", "/router.log"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }

  // How long one attempt may take: the router's own time-out for a
  // handshake, kSlowBuild times that in a sanitizer build. Two processors
  // kept busy beside a flood this dense leave the router so little time
  // that a handshake was seen to take past 4 s, and its queue of
  // connections not yet accepted overflows now and then (the client's
  // system then asks again after 1 s, then 3 s). What is judged is whether
  // the router lets the clients in, not how fast a starved machine is.
  static constexpr int kAttemptMs = 10000 * kSlowBuild;
  // The flood's length at least: such a flood was seen to bring a router
  // down within 17 s of its start.
  static constexpr std::chrono::seconds kFloodLength{20};
  // Before the clients' first attempt. The router's evictions count against
  // an address only past HandshakeRate::kClientAttempts within its memory of
  // about 10 s: at the flood's pace each address is past that by
  // HandshakeRate::kStandsOut after about 7 s. The memory is in wall time,
  // so a slower build needs no longer.
  static constexpr std::chrono::milliseconds kWarmUp{8000};

  std::string dir_;
  static inline rlim_t open_files_ = 0;
};

TEST_F(RouterDenseFlood, RouterOutlivesUnfinishedHandshakesAndDistantClientsLink) {
  std::vector<uint8_t> tls_start = client_hello_record();
  ASSERT_GT(tls_start.size(), 27u) << "no ClientHello was made";
  ASSERT_EQ(tls_start[0], 0x16) << "not a handshake record";
  ASSERT_EQ(tls_start[5], 0x01) << "not a ClientHello";
  tls_start.resize(27);
  const std::vector<uint8_t> init_syn = init_syn_bytes(wire::WhatAmI::kClient, 0x77);
  ASSERT_GT(init_syn.size(), 5u);
  const std::vector<uint8_t> tcp_start(init_syn.begin(), init_syn.begin() + 5);

  const int tcp_port = free_port();
  int tls_port = free_port();
  while (tls_port == tcp_port) tls_port = free_port();
  const std::string config = "{ mode: 'router', listen: { endpoints: ['" + endpoint(tcp_port, "tcp") + "', '" +
                             endpoint(tls_port, "tls") + "'] }, transport: { unicast: { lease: 60000, " +
                             "accept_timeout: " + std::to_string(std::max(10000, kAttemptMs)) + " }, link: { " +
                             tls_text(TlsFiles{"ca1", "server", "", true}) + " } } }";
  RouterChild router(dir_, config);
  ASSERT_TRUE(router.serving(20000 * kSlowBuild)) << "the router did not start:\n" << router.log_tail(20);

  // One distant client on each listener, from an address of its own.
  struct Far {
    const char* proto;
    const char* address;
    int port;
  };
  const Far far[] = {{"tcp", "127.0.0.240", tcp_port}, {"tls", "127.0.0.241", tls_port}};
  // Attempts after the router died say nothing of it: they are not made.
  std::atomic<bool> router_died{false};
  std::vector<Client> clients;
  std::vector<std::unique_ptr<SourceRelay>> relays;
  for (const Far& f : far) {
    relays.push_back(std::make_unique<SourceRelay>(SOCK_STREAM, f.port, f.address, std::chrono::milliseconds(40)));
    Client client;
    client.address = f.address;
    client.link = [proto = std::string(f.proto), relay_port = relays.back()->port(), &router_died](
                      uint16_t n, std::string& why) {
      if (router_died) {
        why = "not made: the router had died";
        return false;
      }
      return client_link(endpoint(relay_port, proto), mtls_client(), 0x6d, n, kAttemptMs, why) != nullptr;
    };
    clients.push_back(std::move(client));
  }

  HandshakeFlood::Plan plan;
  for (uint32_t a = 20; a < 220; ++a) plan.sources.push_back(ipv4(127, 0, 0, a));
  plan.tcp_port = tcp_port;
  plan.tls_port = tls_port;
  plan.tcp_start = tcp_start;
  plan.tls_start = tls_start;
  // Stops by itself well after the clients gave up.
  plan.limit = kWarmUp + std::chrono::seconds(60) * kSlowBuild;
  // A sanitizer build's router takes kSlowBuild times as long over each
  // connection: the same flood, relative to what it can take, is that much
  // thinner (the plain build raises the flood that brought routers down).
  plan.per_address /= kSlowBuild;
  HandshakeFlood flood(plan);

  std::atomic<bool> clients_done{false};
  std::thread attempts([&] {
    const auto first = flood.started() + kWarmUp;
    while (!router_died && Clock::now() < first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run_clients(clients, flood.started(), Clock::now() + std::chrono::seconds(40) * kSlowBuild);
    clients_done = true;
  });
  // The flood runs its length and for as long as the clients try, unless
  // the router dies first.
  bool alive = true;
  while ((alive = router.running()) &&
         !(clients_done && Clock::now() >= flood.started() + kFloodLength)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  router_died = !alive;
  const double died_after = seconds_between(flood.started(), Clock::now());
  flood.stop();
  attempts.join();

  const std::string label = "dense flood of unfinished handshakes";
  std::printf("%s: %s; open files allowed %llu\n", label.c_str(), flood.summary().c_str(),
              static_cast<unsigned long long>(open_files_));
  for (size_t i = 0; i < clients.size(); ++i) {
    std::printf("%s\n", clients[i].report(label + ", " + far[i].proto + "/ client").c_str());
  }
  if (!alive) {
    std::printf("%s: the router %s %.1f s after the flood began\n", label.c_str(),
                tavrel::test::AbnormalEnd(router.status()).c_str(), died_after);
  }
  std::fflush(stdout);

  ASSERT_TRUE(alive) << "the router " << tavrel::test::AbnormalEnd(router.status()) << " (exit status "
                     << (WIFEXITED(router.status()) ? WEXITSTATUS(router.status()) : -1) << ") " << died_after
                     << " s after the flood began; its last output:\n"
                     << router.log_tail(20);
  // Every address came back often enough to stand out (in a plain build).
  EXPECT_GE(flood.opened(), plan.sources.size() * 8 / kSlowBuild) << flood.summary();
  // The router let every client in: none of its attempts was refused or
  // dropped to make room. A machine this busy may starve one now and then
  // (the kernel's queue of connections not yet accepted overflows, and a
  // client's system asks again only after 1 s, then 3 s): at most two of
  // eight may run out of time, none may end otherwise.
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string report = clients[i].report(label + ", " + far[i].proto + "/ client");
    int starved = 0;
    for (const Attempt& a : clients[i].attempts) {
      if (a.ok) continue;
      EXPECT_NE(a.why.find("timed out"), std::string::npos) << "an attempt ended otherwise than in time: " << report;
      ++starved;
    }
    EXPECT_LE(starved, 2) << report;
    EXPECT_EQ(static_cast<int>(clients[i].attempts.size()), kAttempts) << report;
  }
  if (HasFailure()) std::printf("the router's last output:\n%s", router.log_tail(40).c_str());
  ASSERT_TRUE(router.stop(ChildProcess::kEndLimitMs * kSlowBuild)) << "the router did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(router.status()) && WEXITSTATUS(router.status()) == 0)
      << "the router " << tavrel::test::AbnormalEnd(router.status()) << " on SIGTERM; its last output:\n"
      << router.log_tail(20);
}

}  // namespace
