// One-way latency of the 1 ms teleoperation record from one process to
// another on 127.0.0.1: a 70-byte record (the serialized layout of the
// teleoperation record, its time stamp field carrying the send time) is
// published at 1 kHz with the real-time options (drop, real-time priority,
// express, best effort). The floor is the same record sent over a plain TCP
// socket with TCP_NODELAY, in the same run. The same record also goes over
// a tls/ and a quic/ link with mutual TLS (certificates made by openssl for
// the run): tls/ is compared with tcp/, and quic/ with tls/, the link that
// pays for the same encryption. Both processes share CLOCK_MONOTONIC, so
// receive time minus send time is the one-way latency.
//
// usage: zenoh_latency_bench [--count N] [--no-rt]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zenoh.hxx>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Counts heap allocations of each thread so the publishing call can be shown
// allocation-free.
static thread_local uint64_t t_allocations = 0;
void* operator new(size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The record's bytes with the send time in the time stamp field.
std::vector<uint8_t> make_record(int64_t sent_ns) {
  zenoh::ext::Serializer s;
  s.serialize(std::array<double, 6>{1, 2, 3, 0.1, 0.2, 0.3});
  s.serialize(true);
  s.serialize(sent_ns);
  s.serialize(uint32_t{4});
  s.serialize(uint8_t{0x40});
  s.serialize(std::string("v1.6.3"));
  return std::move(s).finish().as_vector();
}

constexpr size_t kRecordSize = 70;
constexpr size_t kStampOffset = 50;  // after the count, six doubles and the flag

int64_t stamp_of(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p + kStampOffset, sizeof v);
  return v;
}

bool try_realtime() {
  sched_param sp{};
  sp.sched_priority = 80;
  return sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
}

// A loopback port that was free a moment ago; SOCK_DGRAM for quic/.
int free_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void pace(int count, const std::function<void()>& send_one) {
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    send_one();
    next += std::chrono::microseconds(1000);
    std::this_thread::sleep_until(next);
  }
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  size_t received = 0;
};

Figures summarize(std::vector<int64_t>& lat_ns) {
  Figures f;
  f.received = lat_ns.size();
  if (lat_ns.empty()) return f;
  std::sort(lat_ns.begin(), lat_ns.end());
  auto at = [&](double q) { return lat_ns[std::min(lat_ns.size() - 1, static_cast<size_t>(q * lat_ns.size()))] / 1000.0; };
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.max = lat_ns.back() / 1000.0;
  return f;
}

// --- plain TCP -------------------------------------------------------------

Figures run_tcp(int count, bool rt) {
  int port = free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  pid_t child = ::fork();
  if (child == 0) {
    if (rt) try_realtime();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    pace(count, [&] {
      auto rec = make_record(now_ns());
      ::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL);
    });
    ::close(fd);
    ::_exit(0);
  }
  int fd = ::accept(lfd, nullptr, nullptr);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>(count));
  uint8_t buf[kRecordSize];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + have, kRecordSize - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == kRecordSize) {
      lat.push_back(now_ns() - stamp_of(buf));
      have = 0;
    }
  }
  ::close(fd);
  ::close(lfd);
  int status;
  ::waitpid(child, &status, 0);
  return summarize(lat);
}

// --- zenoh ---------------------------------------------------------------------

// Certificates for the quic/ run: an authority, a listener certificate for
// 127.0.0.1 and a client certificate, in a temporary folder.
std::string make_certificates() {
  char tmpl[] = "/tmp/zenoh-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  std::string dir = tmpl;
  std::string script =
      "set -e; cd '" + dir + "'\n"
      "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key 2>/dev/null; }\n"
      "key ca; openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=bench-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null\n"
      "leaf() { key $1; openssl req -new -key $1.key -out $1.csr -subj /CN=$1 2>/dev/null;\n"
      "  printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=%s\\n' $2 > $1.ext;\n"
      "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem -days 2 "
      "-extfile $1.ext 2>/dev/null; }\n"
      "leaf server serverAuth; leaf client clientAuth\n";
  std::string path = dir + "/make.sh";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  if (std::system(("bash '" + path + "'").c_str()) != 0) return "";
  return dir;
}

std::string tls_text(const std::string& dir) {
  return "transport: { link: { tls: { root_ca_certificate: '" + dir + "/ca.pem', listen_certificate: '" + dir +
         "/server.pem', listen_private_key: '" + dir + "/server.key', enable_mtls: true, connect_certificate: '" +
         dir + "/client.pem', connect_private_key: '" + dir + "/client.key' } } }";
}

enum class Proto { kTcp, kTls, kQuic };

const char* proto_name(Proto p) { return p == Proto::kTcp ? "tcp" : p == Proto::kTls ? "tls" : "quic"; }

// tls/ and quic/ use the certificates in cert_dir.
Figures run_zenoh(int count, bool rt, Proto proto, const std::string& cert_dir = "") {
  std::string ep = std::string(proto_name(proto)) + "/127.0.0.1:" +
                   std::to_string(free_port(proto == Proto::kQuic ? SOCK_DGRAM : SOCK_STREAM));
  std::string extra = proto == Proto::kTcp ? "" : ", " + tls_text(cert_dir);
  std::mutex m;
  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>(count));
  auto session = zenoh::Session::open(zenoh::Config::from_str(
      "{ mode: 'peer', listen: { endpoints: ['" + ep + "'] }, scouting: { multicast: { enabled: false } }" + extra +
      " }"));
  auto sub = session.declare_subscriber(
      zenoh::KeyExpr("tavrel_qov/bench-a-bench-b/leader_tx"),
      [&](const zenoh::Sample& s) {
        int64_t t = now_ns();
        if (s.get_payload().size() != kRecordSize) return;
        std::lock_guard<std::mutex> lk(m);
        lat.push_back(t - stamp_of(s.get_payload().data()));
      },
      zenoh::closures::none);
  pid_t child = ::fork();
  if (child == 0) {
    if (rt) try_realtime();
    auto pub_session = zenoh::Session::open(zenoh::Config::from_str(
        "{ mode: 'peer', connect: { endpoints: ['" + ep + "'], timeout_ms: 5000 }" + extra + " }"));
    zenoh::Session::PublisherOptions opts;
    opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_DROP;
    opts.priority = zenoh::Z_PRIORITY_REAL_TIME;
    opts.is_express = true;
    opts.reliability = zenoh::Z_RELIABILITY_BEST_EFFORT;
    opts.encoding = zenoh::Encoding("zenoh/serialized");
    auto pub = pub_session.declare_publisher(zenoh::KeyExpr("tavrel_qov/bench-a-bench-b/leader_tx"), std::move(opts));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t put_allocations = 0;
    int measured = 0;
    int i = 0;
    pace(count, [&] {
      zenoh::Bytes record(make_record(now_ns()));
      uint64_t before = t_allocations;
      pub.put(std::move(record));
      if (++i > 100) {  // after warm-up
        put_allocations += t_allocations - before;
        ++measured;
      }
    });
    std::printf("metric=zenoh_put_allocations link=%s per_put=%.3f puts=%d\n", proto_name(proto),
                measured ? static_cast<double>(put_allocations) / measured : 0.0, measured);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);  // the parent's session sees the link close
  }
  int status;
  ::waitpid(child, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lk(m);
  return summarize(lat);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  bool rt = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-rt") rt = false;
  }
  // Threads started from here on (the session's too) inherit the policy.
  bool rt_on = rt && try_realtime();
  spdlog::set_level(spdlog::level::err);
  Figures tcp = run_tcp(count, rt_on);
  Figures zen = run_zenoh(count, rt_on, Proto::kTcp);
  std::string certs = make_certificates();
  Figures tls = certs.empty() ? Figures() : run_zenoh(count, rt_on, Proto::kTls, certs);
  Figures quic = certs.empty() ? Figures() : run_zenoh(count, rt_on, Proto::kQuic, certs);
  if (!certs.empty()) std::system(("rm -rf '" + certs + "'").c_str());
  std::printf("records=%d size=%zu rate_hz=1000 realtime=%s\n", count, kRecordSize, rt_on ? "SCHED_FIFO" : "off");
  std::printf("metric=tcp_oneway_latency_us p50=%.1f p99=%.1f max=%.1f received=%zu\n", tcp.p50, tcp.p99, tcp.max,
              tcp.received);
  auto line = [](const char* metric, const Figures& f, const char* ref_name, const Figures& ref) {
    std::printf("metric=%s p50=%.1f p99=%.1f max=%.1f received=%zu ref=%s ref_p50=%.1f ref_p99=%.1f "
                "ratio_p50=%.2f ratio_p99=%.2f\n",
                metric, f.p50, f.p99, f.max, f.received, ref_name, ref.p50, ref.p99,
                ref.p50 > 0 ? f.p50 / ref.p50 : 0.0, ref.p99 > 0 ? f.p99 / ref.p99 : 0.0);
  };
  line("zenoh_oneway_latency_us", zen, "tcp_socket", tcp);
  line("zenoh_tls_oneway_latency_us", tls, "tcp", zen);
  line("zenoh_quic_oneway_latency_us", quic, "tls", tls);
  return zen.received == 0 || tcp.received == 0 || tls.received == 0 || quic.received == 0 ? 1 : 0;
}
