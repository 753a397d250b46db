// tavrel_zenoh_router: runs the zenoh layer in router mode, configured by a
// JSON5 file, until SIGINT or SIGTERM.
//
//   tavrel_zenoh_router -c router.json5
//
// The file takes the session's keys: listen.endpoints (tcp/, tls/, quic/), and
// optionally connect.endpoints, transport.link.tls.* (certificates, mutual
// TLS), transport.link.tx.lease, transport.unicast.accept_timeout. Its mode
// must be "router" or left out.
#include <signal.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "zenoh/config.h"
#include "zenoh/session/runtime.h"

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;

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

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tavrel_zenoh_router: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (text.size() > kMaxConfigBytes) {
    std::fprintf(stderr, "tavrel_zenoh_router: %s is larger than %zu bytes\n", path.c_str(), kMaxConfigBytes);
    return 1;
  }
  zenoh::detail::SessionConfig cfg;
  try {
    const zenoh::detail::Json root = zenoh::detail::parse_json5(text);
    const zenoh::detail::Json* mode = root.find("mode");
    cfg = zenoh::detail::config_from_json5(text);
    if (mode == nullptr) cfg.mode = zenoh::detail::Mode::Router;
    if (cfg.mode != zenoh::detail::Mode::Router) throw zenoh::detail::ConfigError("mode: \"router\" was expected");
  } catch (const zenoh::detail::ConfigError& e) {
    std::fprintf(stderr, "tavrel_zenoh_router: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  if (cfg.listen_endpoints.empty()) {
    std::fprintf(stderr, "tavrel_zenoh_router: %s: listen.endpoints is empty; a router must listen\n", path.c_str());
    return 1;
  }

  // The logger is made here, before the session's threads that log through it.
  spdlog::default_logger();

  // The session's threads inherit this mask, so the signals come to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string why;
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
