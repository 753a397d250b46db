/*
 * Parses endpoint text into a Locator and prints it back. parse peels the text from the outside
 * in: the protocol before the first '/', then the '#' configuration, then the '?' metadata, then
 * host and port. split_pairs turns both tails into key/value maps, and fail formats every error.
 * Nothing is written to *out until every check has passed, so a failed parse leaves the caller's
 * Locator untouched.
 */
#include "zenoh/link/locator.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <vector>

namespace zenoh::detail {

namespace {

// Splits "k1=v1;k2=v2" into out. Empty items (";;" or a trailing ";") are skipped, and a later
// duplicate key overwrites an earlier one. A value may be empty ("k="), but an item with no '=' or
// with an empty key fails. An empty list adds nothing and succeeds.
bool split_pairs(const std::string& list, std::map<std::string, std::string>& out, std::string* why,
                 const std::string& what) {
  size_t start = 0;
  // The test is <= so that the last item, which ends at the string's end, is still processed;
  // start then passes size() and the loop stops.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
        if (why) *why = "bad " + what + " entry '" + item + "' (key=value expected)";
        return false;
      }
      out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    start = end + 1;
  }
  return true;
}

bool fail(std::string* why, const std::string& text, const std::string& reason) {
  if (why) *why = "invalid endpoint '" + text + "': " + reason;
  return false;
}

}  // namespace

// Example: "tcp/[::1]:7447?a=1#iface=eth0" gives host "::1", port 7447, metadata {a: "1"} and
// iface "eth0".
bool Locator::parse(const std::string& text, Locator* out, std::string* why) {
  Locator loc;
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0) return fail(why, text, "'<protocol>/<address>' expected");
  loc.protocol = text.substr(0, slash);
  if (loc.protocol != "tcp" && loc.protocol != "tls" && loc.protocol != "quic" && loc.protocol != "udp") {
    return fail(why, text, "unknown protocol '" + loc.protocol + "'");
  }
  std::string rest = text.substr(slash + 1);
  std::string config;
  // '#' is cut off before '?' is looked for, so a '?' inside the configuration stays part of it.
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    config = rest.substr(hash + 1);
    rest.resize(hash);
  }
  std::string meta;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    meta = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string port_text;
  // A bracketed host must be a valid IPv6 literal followed directly by ":port"; the brackets are
  // not kept in host.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return fail(why, text, "'[IPv6]:port' expected");
    }
    loc.host = rest.substr(1, close - 1);
    in6_addr a6;
    if (inet_pton(AF_INET6, loc.host.c_str(), &a6) != 1) return fail(why, text, "bad IPv6 address");
    port_text = rest.substr(close + 2);
  } else {
    // The last ':' separates the port, and colon == 0 rejects an empty host. Since ':' is not an
    // allowed host character below, an IPv6 literal must use brackets.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail(why, text, "'host:port' expected");
    loc.host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    for (char c : loc.host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
      if (!ok) return fail(why, text, "bad host name '" + loc.host + "'");
    }
  }
  // At most five digits keeps the value below 100000, so it cannot overflow before the range
  // check. Leading zeros pass ("080" is 80).
  if (port_text.empty() || port_text.size() > 5) return fail(why, text, "bad port '" + port_text + "'");
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return fail(why, text, "bad port '" + port_text + "'");
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return fail(why, text, "port out of range '" + port_text + "'");
  loc.port = static_cast<uint16_t>(port);
  if (!split_pairs(meta, loc.metadata, why, "metadata")) return false;
  std::map<std::string, std::string> cfg;
  if (!split_pairs(config, cfg, why, "configuration")) return false;
  if (auto it = cfg.find("iface"); it != cfg.end()) {
    loc.iface = it->second;
    // The name must fit the kernel's IFNAMSIZ buffer together with its terminating NUL, so at most
    // IFNAMSIZ - 1 characters are accepted.
    if (loc.iface.empty() || loc.iface.size() >= IFNAMSIZ || loc.iface.find('/') != std::string::npos) {
      return fail(why, text, "bad interface name '" + loc.iface + "'");
    }
  }
  if (auto it = cfg.find("bind"); it != cfg.end()) loc.bind = it->second;
  if (!loc.iface.empty() && !loc.bind.empty()) return fail(why, text, "'iface' and 'bind' cannot be combined");
  if (loc.protocol == "quic") {
    // Modes other zenoh nodes offer under the same prefix; quic/ links here
    // carry one stream, so refuse them rather than misbehave.
    auto value = [&](const char* key) {
      auto it = loc.metadata.find(key);
      return it == loc.metadata.end() ? std::string() : it->second;
    };
    if (value("rel") == "0") return fail(why, text, "rel=0 (datagram links) is not supported");
    if (value("multistream") == "1") return fail(why, text, "multistream=1 is not supported");
    std::string mixed = value("mixed_rel");
    if (mixed == "1" || mixed == "auto") return fail(why, text, "mixed_rel=" + mixed + " is not supported");
  }
  // *out is written only here, after every check has passed; a null out makes parse a pure
  // validator.
  if (out) *out = std::move(loc);
  return true;
}

std::string Locator::address() const {
  // Only a host parsed from brackets can contain ':', so it gets its brackets back, e.g.
  // "[::1]:7447".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace zenoh::detail
