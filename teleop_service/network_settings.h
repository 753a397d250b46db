// Router network settings: the record a client.conf credential file
// produces, its reader and the checks every such record must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace tavrel::teleop_service {

// Paths of the three TLS files, as text.
struct TlsConfig {
  std::string root_ca_certificate;  // authority that signed the routers' certificates
  std::string client_certificate;   // this site's client certificate
  std::string client_private_key;   // its private key; only ever named, never read here

  // True when each path, in this order, names an existing regular file
  // (links followed). An empty path is not valid. A file-system error other
  // than absence propagates as std::filesystem::filesystem_error.
  bool IsValid() const;
};

struct NetworkCfgPro : TlsConfig {
  std::string namespace_prefix;                      // zenoh namespace of the session, no wildcard; empty: none
  std::vector<std::string> servers;                  // "IP:port", "quic/IP:port", or the reserved token alone
  std::vector<std::string> wan_interface_whitelist;  // interfaces for router traffic and probes; empty: any
  uint32_t scouting_timeout_ms = 5000;               // the reader takes 1 to 86400000
  uint32_t max_retries = 1;  // further attempts after the first failed open
  bool auto_select_router = true;
  uint32_t probe_timeout_ms = 500;  // the reader takes 0 to 86400000
};

// The servers entry that stands for the built-in router list.
inline constexpr const char* kReservedServerToken = "tavrel";

// Reads client.conf, then checks the TLS files, the servers and the
// interfaces. Throws std::invalid_argument (std::out_of_range for a number
// beyond 32 bits) at the first failure; nothing is kept from a failed load.
NetworkCfgPro LoadNetworkCfgProFromFile(const std::filesystem::path& path);

// Throws std::invalid_argument unless `servers` holds the reserved token
// alone or only valid IPv4 "IP:port" endpoints.
void ValidateNetworkCfgProEndpoints(const NetworkCfgPro& cfg);

// Throws std::invalid_argument unless `endpoint` is "IP:port" or
// "quic/IP:port" with a dotted IPv4 address and a port 1 to 65535.
void ValidateIpv4HostPortEndpoint(const std::string& endpoint);

// Whether the whole text is a dotted IPv4 address without leading zeros.
bool IsValidIpv4Address(const std::string& text);

namespace detail {

// The lines of a settings file into a record, without the record checks
// that LoadNetworkCfgProFromFile runs at the end. Relative paths are
// resolved against `base`.
NetworkCfgPro ParseNetworkCfgPro(std::istream& in, const std::filesystem::path& base);

// `value` resolved against the folder `base` and lexically normalized; an
// absolute value is only normalized, an empty one stays empty.
std::string ResolveRelativePath(const std::filesystem::path& base, const std::string& value);

// Splits `value` at every ",", trims each item and appends the non-empty ones.
void AppendCommaList(std::vector<std::string>& list, const std::string& value);

// `text` without one leading "quic/".
std::string StripQuicScheme(const std::string& text);

}  // namespace detail
}  // namespace tavrel::teleop_service
