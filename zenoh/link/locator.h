// Endpoint texts: "<protocol>/<host>:<port>[?<metadata>][#<config>]".
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zenoh::detail {

struct Locator {
  std::string protocol;  // "tcp", "tls" or "quic" (the last is refused when opening)
  std::string host;      // IPv4/IPv6 literal or a DNS name, without brackets
  uint16_t port = 0;
  std::string iface;     // "#iface=NAME": bind the socket to this interface
  std::string bind;      // "#bind=ADDR:PORT"
  std::map<std::string, std::string> metadata;

  // Parses an endpoint text. On failure returns false and, when why is given,
  // says what is wrong.
  static bool parse(const std::string& text, Locator* out, std::string* why);

  // "host:port", with brackets around an IPv6 literal.
  std::string address() const;
  std::string to_string() const { return protocol + "/" + address(); }
};

}  // namespace zenoh::detail
