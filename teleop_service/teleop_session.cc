/*
 * Opens the zenoh session of a TeleopSession in one of two ways. Through the routers, the settings
 * are checked, the QUIC client configuration is built and opening is retried a bounded number of
 * times. As a TCP peer, the address, port and interfaces are checked and opening is tried once.
 * Both paths throw std::invalid_argument for bad settings before anything is opened, and wrap an
 * open failure in std::runtime_error listing likely causes with the raw error text appended.
 */
#include "teleop_service/teleop_session.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "teleop/config_checks.h"

namespace tavrel::teleop_service {

namespace {

constexpr const char* kStdTag = "[tavrel::qov::NetworkConfigStd]";

// Parses the text and opens the session in one step. Any exception from either propagates, and the
// caller decides whether to retry it or wrap it.
std::shared_ptr<zenoh::Session> OpenOnce(const std::string& config_text) {
  return std::make_shared<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(config_text)));
}

}  // namespace

namespace detail {

// Example: max_retries 3 gives 4 attempts, 0 gives a single attempt, and 50 is capped at 10,
// giving 11. The capped value is at most 10, so adding one cannot overflow.
uint32_t RouterSessionAttempts(uint32_t max_retries) {
  return std::min(max_retries, TeleopSession::kMaxRetries) + 1;
}

std::shared_ptr<zenoh::Session> OpenRouterSession(const std::string& config_text, uint32_t attempts) {
  std::string last_error;
  // Each failure is only logged and remembered, and the first success returns at once. With
  // attempts 0 the loop does not run, and the error is thrown with empty raw info.
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    try {
      return OpenOnce(config_text);
    } catch (const std::exception& e) {
      last_error = e.what();
      spdlog::warn("TeleopSession: attempt {} of {} to open the session failed", attempt, attempts);
    }
  }
  throw std::runtime_error(
      "TeleopSession: failed to open session after " + std::to_string(attempts) +
      " attempt(s).\nPossible reasons:\n"
      "  a) The user PC is unable to establish a stable connection to the server, please check the network "
      "connection.\n"
      "  b) Tavrel QOV Server service is offline or the target port is blocked by cloud provider firewall.\n"
      "  c) QUIC/TLS certificate verification failed between QOV server and client. Try to regenerate the "
      "certificate and download again.\n"
      "  Raw info: " +
      last_error);
}

}  // namespace detail

TeleopSession::TeleopSession(const NetworkCfgPro& cfg) : namespace_prefix(cfg.namespace_prefix) {
  if (!cfg.IsValid()) {
    throw std::invalid_argument(
        "TeleopSession: QUIC requires a valid TlsConfig (root_ca_certificate, client_certificate, "
        "client_private_key).");
  }
  // Built before anything is opened, so bad endpoints, bad interface names or a failing router
  // probe throw first. The same text is reused for every attempt.
  const std::string config_text = BuildQuicConfig(cfg);
  if (cfg.max_retries > kMaxRetries) {
    spdlog::warn("TeleopSession: max_retries {} capped at {}", cfg.max_retries, kMaxRetries);
  }
  session = detail::OpenRouterSession(config_text, detail::RouterSessionAttempts(cfg.max_retries));
}

TeleopSession::TeleopSession(const NetworkCfgStd& cfg) {
  if (!IsValidIpv4Address(cfg.public_ipv4_address)) {
    throw std::invalid_argument(std::string(kStdTag) + " Invalid public IPv4 address.");
  }
  if (cfg.listening_port < 1 || cfg.listening_port > 65535) {
    throw std::invalid_argument(std::string(kStdTag) + " Invalid listening port. Must be in range [1, 65535].");
  }
  // An empty whitelist binds the endpoint to no particular interface, so there is nothing to
  // check.
  if (!cfg.wan_interface_whitelist.empty()) {
    validateWanInterfaceWhitelist(cfg.wan_interface_whitelist, kStdTag);
  }
  const std::string config_text = BuildTcpPeerConfig(cfg);
  try {
    // A single attempt, since the peer settings carry no retry count.
    session = OpenOnce(config_text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("TeleopSession: failed to open TCP peer session.\n") +
                             "Possible reasons:\n" + "  a) The remote peer is unreachable (wrong IP or port).\n" +
                             "  b) NAT port forwarding is not configured on the server side.\n" +
                             "  c) A firewall is blocking the TCP connection.\n" + "  Raw info: " + e.what());
  }
}

}  // namespace tavrel::teleop_service
