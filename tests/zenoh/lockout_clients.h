// What the lockout tests share: the source addresses of a flood by its
// shape, and clients that each try to link several times from an address
// of their own after a history of their own there, one attempt at a time,
// with what each attempt came to.
#pragma once

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/quic_handshake_flood.h"

namespace zenoh_test::lockout {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How a flood spreads over its addresses: thin, a connection now and then
// from each of thousands; dense, a few addresses each as busy as its rate
// lets it be; wide, more addresses than a listener remembers.
enum class Shape { kThin, kDense, kWide };

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kThin: return "thin";
    case Shape::kDense: return "dense";
    case Shape::kWide: return "wide";
  }
  return "?";
}
inline void PrintTo(Shape s, std::ostream* os) { *os << shape_name(s); }

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// How many connections wait in the accept queue of the TCP listener on
// `port`; -1 when none listens there. A loaded machine can leave a flood's
// warm-up waiting there seconds after it was sent: the listener then meets
// the warm-up's addresses, when it takes them in, as if it never saw them.
inline long accept_queue(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    long queued = -1;
    // "  sl  local_address rem_address   st tx_queue:rx_queue ...", the
    // listener's rx_queue being its accept queue.
    if (std::fgets(line, sizeof line, f)) {
      while (queued < 0 && std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0, state = 0;
        unsigned long rx = 0;
        if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%lx", &local_port, &state, &rx) == 3 &&
            state == 0x0A && local_port == static_cast<unsigned>(port)) {
          queued = static_cast<long>(rx);
        }
      }
    }
    std::fclose(f);
    if (queued >= 0) return queued;
  }
  return -1;
}

// A TCP socket from `source` (host order) to 127.0.0.1:port, connecting
// without waiting; -1 (errno set) when it cannot even start.
inline int connect_from(uint32_t source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port is chosen at connect(), by the whole four-tuple: thousands of
  // connections from one address never run out of ports.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  const sockaddr_in to = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The first flight of a TLS client, made once in memory: the record that
// carries its ClientHello. Empty when it cannot be made.
inline std::vector<uint8_t> client_hello_record() {
  std::vector<uint8_t> out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return out;
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* wire = BIO_new(BIO_s_mem());
  if (ssl != nullptr && in != nullptr && wire != nullptr) {
    SSL_set_bio(ssl, in, wire);  // the session owns both now
    in = wire = nullptr;
    SSL_set_tlsext_host_name(ssl, "localhost");
    // Nothing comes back: it stops after writing its ClientHello.
    if (SSL_connect(ssl) <= 0) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
      if (n > 0 && data != nullptr) out.assign(data, data + n);
    }
  }
  BIO_free(in);
  BIO_free(wire);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// The wide flood's addresses: TAVREL_WIDE_FLOOD_ADDRESSES for a one-off
// measure (20000, say), else 6000.
inline int wide_flood_addresses() {
  if (const char* v = std::getenv("TAVREL_WIDE_FLOOD_ADDRESSES")) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0 && n <= 1000000) return static_cast<int>(n);
  }
  return 6000;
}

// The flood's source addresses (host order): thin, 2000 from 127.1.0.1 on;
// dense, 32 from 127.1.0.1 on; wide, spread over 127.2.*.* to 127.201.*.*.
// None is a client's (127.0.0.x).
inline std::vector<uint32_t> flood_sources(Shape s) {
  std::vector<uint32_t> out;
  const int n = s == Shape::kThin ? 2000 : s == Shape::kDense ? 32 : wide_flood_addresses();
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<uint32_t>(i);
    out.push_back(s == Shape::kWide ? ipv4(127, 2 + u % 200, 1 + u / 200 % 250, 1 + u / 50000)
                                    : ipv4(127, 1, 0, 1) + u);
  }
  return out;
}

// Until the flood has used every address once it goes this fast, so that
// it covers them in about 3 s at most, not at its own pace (13 s for a thin
// one); and for at most this long.
inline double warmup_per_second(size_t addresses) { return std::max(1000.0, static_cast<double>(addresses) / 3.0); }
inline milliseconds warmup_limit(size_t addresses) {
  return std::max(milliseconds(3000),
                  milliseconds(static_cast<long long>(2000.0 * static_cast<double>(addresses) /
                                                      warmup_per_second(addresses))));
}

// A flood holds thousands of sockets: the soft limit on open files goes to
// the hard one. Returns the limit in force.
inline rlim_t raise_open_files_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

// What a client's address did just before its first attempt: nothing;
// one or five connections it left unfinished; or (quic/) Initials that
// others sent claiming its address, before the flood.
enum class History { kNone, kOne, kFive, kUnproven };

inline const char* history_name(History h) {
  switch (h) {
    case History::kNone: return "no history";
    case History::kOne: return "1 unfinished";
    case History::kFive: return "5 unfinished";
    case History::kUnproven: return "4 unproven Initials claiming its address";
  }
  return "?";
}

// Each history its own address, so that they do not mix.
inline std::string client_address(History h) { return "127.0.0." + std::to_string(200 + static_cast<int>(h)); }

constexpr int kAttempts = 8;
constexpr milliseconds kHistoryLead{200};      // from the history to the first attempt
constexpr milliseconds kBetweenAttempts{300};  // from the end of one attempt to the next
// The flood runs this long before the first attempt (and past its warm-up),
// kSlowBuild times as long in a sanitizer build, whose listener takes that
// much longer to turn a dense flood's addresses over.
constexpr milliseconds kFloodBeforeClients{2000};
// A dense flood's addresses first open this many connections each, faster
// than their rate, as busy addresses do: refused past it, they stand out at
// once, and their connections given up to make room keep them there once
// the flood slows to its pace (a flood that stays under its addresses' rate
// from the start shows only after several seconds of evictions).
constexpr int kDenseBurstPerAddress = 40;

// Of kAttempts, how many must link. A client that never left a connection
// unfinished links every time while the flood's addresses have; in a wide
// flood the flood's addresses are as new to the listener as the client is,
// so it need only get through. A client that left some unfinished may lose
// a few attempts to the flood, but not all of them. In a dense flood the
// busy addresses go first, whatever the client did.
inline int expected_links(Shape s, History h) {
  if (s == Shape::kDense) return kAttempts;
  if (s == Shape::kThin && h == History::kNone) return kAttempts;
  return 1;
}

struct Attempt {
  bool made = false;  // false: the case ran out of time first
  bool ok = false;
  long long at_ms = 0;    // since the flood began
  long long took_ms = 0;
  std::string why;        // why it did not link
};

struct Client {
  History history = History::kNone;
  std::string address;
  // Its history at its address, kHistoryLead before its first attempt.
  std::function<void()> prepare;
  // One attempt (`n` tells it from the others); true when it linked.
  std::function<bool(uint16_t n, std::string& why)> link;
  std::vector<Attempt> attempts;

  int linked() const {
    return static_cast<int>(std::count_if(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.ok; }));
  }
  // "<label>, <history> (<address>): linked k of 8: ..." with each attempt.
  std::string report(const std::string& label) const {
    std::string out = label + ", " + history_name(history) + " (" + address + "): linked " +
                      std::to_string(linked()) + " of " + std::to_string(kAttempts) + ":";
    const std::string* last_why = nullptr;
    for (const Attempt& a : attempts) {
      char text[96];
      std::snprintf(text, sizeof text, " [%s %lld ms at %.1f s", a.ok ? "ok" : a.made ? "failed" : "not tried",
                    a.took_ms, static_cast<double>(a.at_ms) / 1000.0);
      out += text;
      if (!a.ok) out += last_why && *last_why == a.why ? ", as before" : ": " + a.why.substr(0, 90);
      out += "]";
      if (!a.ok) last_why = &a.why;
    }
    return out;
  }
};

// The clients' attempts, one at a time and the clients in turn, so that no
// attempt shares the listener's slots with another client's: each client's
// history, then its first attempt kHistoryLead later; each later attempt
// kBetweenAttempts after its previous one ended. Past `give_up_at` the
// attempts left are not made.
inline void run_clients(std::vector<Client>& clients, Clock::time_point epoch, Clock::time_point give_up_at) {
  std::vector<Clock::time_point> ended(clients.size());
  for (int round = 0; round < kAttempts; ++round) {
    for (size_t c = 0; c < clients.size(); ++c) {
      Client& client = clients[c];
      if (round == 0) {
        if (client.prepare) client.prepare();
        std::this_thread::sleep_for(kHistoryLead);
      } else {
        std::this_thread::sleep_until(ended[c] + kBetweenAttempts);
      }
      Attempt a;
      const auto start = Clock::now();
      a.at_ms = std::chrono::duration_cast<milliseconds>(start - epoch).count();
      if (start >= give_up_at) {
        a.why = "the case ran out of time";
      } else {
        a.made = true;
        a.ok = client.link(static_cast<uint16_t>(c * kAttempts + static_cast<size_t>(round)), a.why);
        a.took_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      }
      ended[c] = Clock::now();
      client.attempts.push_back(std::move(a));
    }
  }
}

}  // namespace zenoh_test::lockout
