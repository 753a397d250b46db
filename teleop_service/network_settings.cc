/*
 * Turns the lines of a client.conf file into a NetworkCfgPro and refuses a record that fails its
 * checks. The parser strips comments and blanks, splits each line at its first '=', and sends the
 * value to a field parser chosen by the key. Each of those parsers throws on bad input.
 * LoadNetworkCfgProFromFile resolves relative paths against the file's folder. It then runs three
 * checks in order: the TLS files must exist, the servers must be valid, and the interface
 * whitelist must pass. Any failure throws at its first error, and no partial record is returned.
 */
#include "teleop_service/network_settings.h"

#include <fstream>
#include <limits>
#include <stdexcept>

#include <zenoh.hxx>

#include "teleop/config_checks.h"

namespace tavrel::teleop_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "[tavrel::qov::NetworkConfigPro]";
constexpr const char* kBlanks = " \t\r\n";

// Text of blanks only returns empty; "  a b \r" returns "a b".
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool ParseBool(const std::string& value) {
  // Matching is exact and case-sensitive, so "True" or "YES" throws.
  if (value == "true" || value == "1" || value == "yes" || value == "on") {
    return true;
  }
  if (value == "false" || value == "0" || value == "no" || value == "off") {
    return false;
  }
  throw std::invalid_argument("invalid boolean value: " + PrintableText(value));
}

// Digits only: a sign, a blank or a unit would otherwise be skipped or
// wrapped by the library conversion ("-1" becoming the largest value).
uint32_t ParseUint32(const std::string& value) {
  if (value.empty()) {
    throw std::invalid_argument("stoul");
  }
  // Accumulated in 64 bits and checked after each digit; the value before a step is at most
  // 4294967295, so ×10 + 9 cannot wrap. "4294967296" throws out_of_range at its last digit, and
  // leading zeros are accepted ("007" is 7).
  uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      throw std::invalid_argument("stoul");
    }
    result = result * 10 + static_cast<uint64_t>(c - '0');
    if (result > std::numeric_limits<uint32_t>::max()) {
      throw std::out_of_range("stoul");
    }
  }
  return static_cast<uint32_t>(result);
}

// scouting_timeout_ms fills the session configuration's connect, scouting and
// open time-outs, which its reader takes from 1 ms to one day.
constexpr uint32_t kMinScoutingTimeoutMs = 1;
// The probe waits at least a second whatever it is given, so 0 is usable;
// above a day the wait is absurd, and far enough above it ping refuses it and
// every probe fails without a word.
constexpr uint32_t kMinProbeTimeoutMs = 0;
// 24 × 3600 × 1000 = 86400000 ms.
constexpr uint32_t kMaxTimeoutMs = 24u * 3600u * 1000u;

// A number as ParseUint32 reads it, refused with the key and the line when it
// lies outside [min, max].
uint32_t ParseTimeoutMs(const std::string& key, const std::string& value, unsigned long line_number, uint32_t min,
                        uint32_t max) {
  // Errors from ParseUint32 pass through with its bare "stoul" message, without key or line.
  const uint32_t result = ParseUint32(value);
  if (result < min || result > max) {
    throw std::invalid_argument(std::string(kTag) + ": " + key + " out of range [" + std::to_string(min) + ", " +
                                std::to_string(max) + "] at line " + std::to_string(line_number) + ": " + value);
  }
  return result;
}

// The session puts the namespace before every key and refuses, at every open,
// one that is not a canonical key expression or holds a wildcard. Empty: none.
std::string ParseNamespacePrefix(const std::string& value, unsigned long line_number) {
  // The '*' test is separate because a canonical key expression may still contain wildcards.
  if (!value.empty() && (!zenoh::KeyExpr::is_canon(value) || value.find('*') != std::string::npos)) {
    throw std::invalid_argument(std::string(kTag) +
                                ": namespace_prefix is not a key expression without wildcards at line " +
                                std::to_string(line_number) + ": " + PrintableText(value));
  }
  return value;
}

// "quic/tavrel" counts as the token as well as "tavrel".
bool IsReservedToken(const std::string& entry) { return detail::StripQuicScheme(entry) == kReservedServerToken; }

[[noreturn]] void FailEndpoint(const std::string& endpoint, const char* reason) {
  throw std::invalid_argument("invalid IP or port format: \"" + endpoint + "\" " + reason);
}

}  // namespace

bool TlsConfig::IsValid() const {
  // Stops at the first bad path; fs::status follows links, and a missing file yields a status that
  // is not a regular file, hence false.
  for (const std::string* path : {&root_ca_certificate, &client_certificate, &client_private_key}) {
    if (path->empty() || !fs::is_regular_file(fs::status(*path))) {
      return false;
    }
  }
  return true;
}

bool IsValidIpv4Address(const std::string& text) { return qov_client::IsIpv4Address(text); }

void ValidateIpv4HostPortEndpoint(const std::string& endpoint) {
  const std::string rest = detail::StripQuicScheme(endpoint);
  // The last ':' splits host from port; an empty host or an empty port is refused here before the
  // address check.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    FailEndpoint(endpoint, "(expected IP:port, e.g. 203.0.113.10:7449)");
  }
  if (!IsValidIpv4Address(rest.substr(0, colon))) {
    FailEndpoint(endpoint, "(IP address is invalid)");
  }
  const std::string port = rest.substr(colon + 1);
  // Five digits at most keeps stoul within range, and a sign or blank is refused; "00080" passes
  // as port 80, while "0" and "65536" fail the range test below.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    FailEndpoint(endpoint, "(port number is invalid)");
  }
  const unsigned long value = std::stoul(port);
  if (value < 1 || value > 65535) {
    FailEndpoint(endpoint, "(port number is out of range)");
  }
}

void ValidateNetworkCfgProEndpoints(const NetworkCfgPro& cfg) {
  if (cfg.servers.empty()) {
    throw std::invalid_argument("NetworkCfgPro: servers= is required (IP:port, or reserved token)");
  }
  // The token is looked for first, so a list mixing it with addresses fails with the token message
  // rather than an address error.
  for (const std::string& entry : cfg.servers) {
    if (IsReservedToken(entry)) {
      if (cfg.servers.size() == 1) {
        // The token alone skips the address checks entirely.
        return;
      }
      throw std::invalid_argument(std::string("invalid IP or port format: reserved token \"") +
                                  kReservedServerToken + "\" must be the only servers= value");
    }
  }
  for (const std::string& entry : cfg.servers) {
    ValidateIpv4HostPortEndpoint(entry);
  }
}

namespace detail {

std::string StripQuicScheme(const std::string& text) {
  // Only a lowercase prefix is stripped, and only once; compare on a shorter string simply returns
  // non-zero.
  return text.compare(0, 5, "quic/") == 0 ? text.substr(5) : text;
}

std::string ResolveRelativePath(const fs::path& base, const std::string& value) {
  if (value.empty()) {
    return value;
  }
  const fs::path path(value);
  // With base "/etc/tavrel", "../certs/ca.pem" becomes "/etc/certs/ca.pem", while "/opt/ca.pem" is
  // only normalized. An empty value stays empty, so the later IsValid rejects it.
  if (path.has_root_directory()) {
    return path.lexically_normal().string();
  }
  return (base / path).lexically_normal().string();
}

void AppendCommaList(std::vector<std::string>& list, const std::string& value) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    // "a, ,b," appends "a" and "b". Items are appended, so repeated lines, and the keys server and
    // servers, accumulate in one list.
    const std::string item = Trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) {
      list.push_back(item);
    }
    if (comma == std::string::npos) {
      return;
    }
    start = comma + 1;
  }
}

NetworkCfgPro ParseNetworkCfgPro(std::istream& in, const fs::path& base) {
  NetworkCfgPro cfg;
  std::string raw;
  // Every line counts toward line_number, comments and blanks included, so errors point at the
  // file's real line.
  for (unsigned long line_number = 1; std::getline(in, raw); ++line_number) {
    // A '#' anywhere starts a comment, so no value can contain one.
    const size_t hash = raw.find('#');
    const std::string line = Trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (line.empty()) {
      continue;
    }
    // Only the first '=' splits, so a value may itself contain '='.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument(std::string(kTag) + ": expected key=value at line " + std::to_string(line_number));
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    // A scalar key given twice keeps its last value.
    if (key == "root_ca_certificate") {
      cfg.root_ca_certificate = ResolveRelativePath(base, value);
    } else if (key == "client_certificate") {
      cfg.client_certificate = ResolveRelativePath(base, value);
    } else if (key == "client_private_key") {
      cfg.client_private_key = ResolveRelativePath(base, value);
    } else if (key == "namespace_prefix") {
      cfg.namespace_prefix = ParseNamespacePrefix(value, line_number);
    } else if (key == "server" || key == "servers") {
      AppendCommaList(cfg.servers, value);
    } else if (key == "wan_interface_whitelist") {
      AppendCommaList(cfg.wan_interface_whitelist, value);
    } else if (key == "scouting_timeout_ms") {
      cfg.scouting_timeout_ms = ParseTimeoutMs(key, value, line_number, kMinScoutingTimeoutMs, kMaxTimeoutMs);
    } else if (key == "max_retries") {
      cfg.max_retries = ParseUint32(value);
    } else if (key == "auto_select_router") {
      cfg.auto_select_router = ParseBool(value);
    } else if (key == "probe_timeout_ms") {
      cfg.probe_timeout_ms = ParseTimeoutMs(key, value, line_number, kMinProbeTimeoutMs, kMaxTimeoutMs);
    } else {
      throw std::invalid_argument(std::string(kTag) + ": unknown key at line " + std::to_string(line_number) + ": " +
                                  PrintableText(key));
    }
  }
  return cfg;
}

}  // namespace detail

NetworkCfgPro LoadNetworkCfgProFromFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::invalid_argument(std::string(kTag) + ": cannot open config file: " + path.string());
  }
  // For a bare name such as "client.conf" the parent path is empty, so relative paths stay
  // relative to the current directory.
  NetworkCfgPro cfg = detail::ParseNetworkCfgPro(in, path.parent_path());
  if (!cfg.IsValid()) {
    throw std::invalid_argument(std::string(kTag) + ": TLS files are missing or invalid in " + path.string());
  }
  ValidateNetworkCfgProEndpoints(cfg);
  validateWanInterfaceWhitelist(cfg.wan_interface_whitelist, kTag);
  return cfg;
}

}  // namespace tavrel::teleop_service
