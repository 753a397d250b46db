// Session configuration: a JSON5 reader and the settings the session uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zenoh::detail {

// A parsed JSON5 value. Objects keep their keys sorted; a repeated key keeps
// the last value, as JSON5 readers commonly do.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json* find(const std::string& key) const;
};

// Raised for malformed JSON5 and for known settings of the wrong type or
// value. The text says where and what ("line 3, column 9: ...").
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a complete JSON5 text (comments, unquoted keys, single quotes,
// trailing commas, hexadecimal numbers, Infinity/NaN). Nesting is bounded.
Json parse_json5(std::string_view text);

struct TlsSettings {
  std::string root_ca_certificate;     // PEM file: CA used to verify the other side
  std::string connect_certificate;     // PEM chain presented when connecting
  std::string connect_private_key;
  std::string listen_certificate;      // PEM chain presented when listening
  std::string listen_private_key;
  bool enable_mtls = false;            // both sides must present a certificate
  bool verify_name_on_connect = true;  // the server certificate must name the host
};

enum class Mode { Peer, Client, Router };

struct SessionConfig {
  Mode mode = Mode::Peer;
  std::vector<std::string> listen_endpoints;
  int64_t listen_timeout_ms = 0;
  std::vector<std::string> connect_endpoints;
  int64_t connect_timeout_ms = -1;     // -1: the mode's default
  bool connect_exit_on_failure_set = false;
  bool connect_exit_on_failure = false;
  int64_t connect_retry_init_ms = 1000;  // first reconnection delay, doubled up to the max
  int64_t connect_retry_max_ms = 4000;
  bool multicast_scouting = false;     // parsed; scouting is never run
  bool gossip = false;
  int64_t scouting_timeout_ms = 3000;
  int64_t open_timeout_ms = 10000;     // whole INIT/OPEN exchange
  int64_t accept_timeout_ms = 10000;   // acceptor waits this long for a handshake
  int64_t lease_ms = 10000;            // announced in OPEN; also the longest lease a peer may ask of us
  int64_t keep_alive = 4;              // keep-alives per lease when idle
  bool qos_enabled = true;             // parsed; QoS lanes are never negotiated
  bool compression_enabled = false;    // parsed; compression is never negotiated
  std::vector<std::string> protocols;  // empty: every supported link protocol
  TlsSettings tls;
  std::string name_space;              // prefix of every key of the session; empty: none
};

// Reads the settings out of a JSON5 text. Unknown keys are ignored; known
// keys of the wrong type or out of range raise ConfigError.
SessionConfig config_from_json5(std::string_view text);

}  // namespace zenoh::detail
