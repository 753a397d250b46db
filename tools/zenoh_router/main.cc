// tavrel_zenoh_router: runs the zenoh layer in router mode, configured by a
// JSON5 file, until SIGINT or SIGTERM.
//
//   tavrel_zenoh_router -c router.json5
//
// The file takes the session's keys: listen.endpoints (tcp/, tls/, quic/), and
// optionally connect.endpoints, transport.link.tls.* (certificates, mutual
// TLS), transport.link.tx.lease, transport.unicast.accept_timeout. Its mode
// must be "router" or left out. FILE is a regular file, or a pipe or fifo
// that ends within half a second (-c /dev/stdin), of at most 1 MiB.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "zenoh/config.h"
#include "zenoh/session/runtime.h"

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;
// A pipe or fifo (-c /dev/stdin, a shell's <(...)) must end by then: one
// whose writer never closes it must not hold the program.
constexpr auto kMaxReadTime = std::chrono::milliseconds(500);

// Reads the whole configuration file into `text`, or says why it cannot:
// a regular file, pipe or fifo of at most kMaxConfigBytes, of which no more
// than one byte past the limit is read.
bool read_config(const std::string& path, std::string& text, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "it is a directory";
    return false;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    why = "it is a device, not a file";
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    why = "it is not a regular file";
    return false;
  }
  const std::string too_large = "it is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    why = too_large;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kMaxReadTime;
  text.clear();
  char buf[65536];
  for (;;) {
    const size_t want = std::min(sizeof buf, kMaxConfigBytes + 1 - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxConfigBytes) {
        why = too_large;
        return false;
      }
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      why = std::strerror(errno);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      why = "it did not end within " + std::to_string(kMaxReadTime.count()) + " ms";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: tavrel_zenoh_router -c FILE\n"
               "  Runs a zenoh router configured by the JSON5 FILE until SIGINT or SIGTERM.\n"
               "  FILE sets listen.endpoints (tcp/, tls/, quic/), transport.link.tls.* and the like;\n"
               "  its mode must be \"router\" or left out.\n");
  return 2;
}

std::string hex(const zenoh::wire::ZenohId& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = id.size - 1; i >= 0; --i) {
    out += digits[id.bytes[static_cast<size_t>(i)] >> 4];
    out += digits[id.bytes[static_cast<size_t>(i)] & 0x0f];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  std::string text, why;
  if (!read_config(path, text, why)) {
    std::fprintf(stderr, "tavrel_zenoh_router: cannot read %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  zenoh::detail::SessionConfig cfg;
  try {
    const zenoh::detail::Json root = zenoh::detail::parse_json5(text);
    const zenoh::detail::Json* mode = root.find("mode");
    cfg = zenoh::detail::config_from_json5(text);
    if (mode == nullptr) cfg.mode = zenoh::detail::Mode::Router;
    if (cfg.mode != zenoh::detail::Mode::Router) throw zenoh::detail::ConfigError("mode: \"router\" was expected");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel_zenoh_router: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  if (cfg.listen_endpoints.empty()) {
    std::fprintf(stderr, "tavrel_zenoh_router: %s: listen.endpoints is empty; a router must listen\n", path.c_str());
    return 1;
  }

  // Two heap arenas for all threads, set before any thread starts: quic/
  // handshakes are made on whichever thread reads the socket, and with an
  // arena per thread what a flood's handshakes left behind stays taken in
  // each (the router held 200-210 MB under such floods, measured, against
  // 160-170 MB with two); the threads' own caches keep routing as fast
  // (measured within noise).
  mallopt(M_ARENA_MAX, 2);

  // The logger is made here, before the session's threads that log through it.
  spdlog::default_logger();

  // The session's threads inherit this mask, so the signals come to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::shared_ptr<zenoh::detail::Runtime> router = zenoh::detail::Runtime::open(cfg, &why);
  if (!router) {
    std::fprintf(stderr, "tavrel_zenoh_router: cannot start: %s\n", why.c_str());
    return 1;
  }
  std::string endpoints;
  for (const std::string& e : cfg.listen_endpoints) endpoints += (endpoints.empty() ? "" : ", ") + e;
  spdlog::info("zenoh router {} serving on {}", hex(router->zid()), endpoints);
  spdlog::default_logger()->flush();

  int sig = 0;
  sigwait(&stop, &sig);
  spdlog::info("zenoh router stopping ({})", sig == SIGINT ? "SIGINT" : "SIGTERM");
  router->close();
  return 0;
}
