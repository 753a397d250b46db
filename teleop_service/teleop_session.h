// An open zenoh session and the namespace it was opened with, built from
// the router settings (client over QUIC with mutual TLS) or from the TCP
// peer settings (peer to peer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zenoh.hxx>

#include "teleop_service/network_settings.h"
#include "teleop_service/session_config.h"

namespace tavrel::teleop_service {

class TeleopSession {
 public:
  // Attempts to open through the routers are capped at this many retries
  // after the first, whatever max_retries says.
  static constexpr uint32_t kMaxRetries = 10;

  // Checks the TLS files, builds the configuration (running the router probe
  // when it applies) and opens the session, retrying up to max_retries
  // times. std::invalid_argument for bad settings, std::runtime_error when
  // no attempt opened.
  explicit TeleopSession(const NetworkCfgPro& cfg);
  // Checks the address, port and interfaces and opens the session once.
  // std::invalid_argument for bad settings, std::runtime_error when it did
  // not open.
  explicit TeleopSession(const NetworkCfgStd& cfg);
  virtual ~TeleopSession() = default;

  TeleopSession(const TeleopSession&) = delete;
  TeleopSession& operator=(const TeleopSession&) = delete;

  // Written by the constructor only. Endpoints keep their own copy of the
  // pointer, so the session stays open until the last holder lets go.
  std::shared_ptr<zenoh::Session> session;
  std::string namespace_prefix;  // empty for a peer session

 protected:
  // For test doubles that adopt a session opened by other means (a link the
  // two constructors do not speak); they fill `session` themselves.
  TeleopSession() = default;
};

namespace detail {

// Opens a client session from `config_text`, trying `attempts` times in a
// row; std::runtime_error with the reasons and the last failure otherwise.
std::shared_ptr<zenoh::Session> OpenRouterSession(const std::string& config_text, uint32_t attempts);

// Attempts for a retry count: the count capped at TeleopSession::kMaxRetries, plus one.
uint32_t RouterSessionAttempts(uint32_t max_retries);

}  // namespace detail
}  // namespace tavrel::teleop_service
