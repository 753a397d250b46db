// zenoh session configuration texts: two fixed JSON5 templates (client of
// routers over QUIC with mutual TLS; TCP peer) filled from the settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "teleop_service/network_settings.h"

namespace tavrel::teleop_service {

// TCP peer settings of one site.
struct NetworkCfgStd {
  bool is_tcp_server = false;       // true: listen for the peer; false: connect to it
  std::string public_ipv4_address;  // where the listening site is reachable
  uint32_t listening_port = 0;      // 1 to 65535
  std::vector<std::string> wan_interface_whitelist;  // bind the endpoint to these; empty: any
};

// The built-in regional routers, "quic/" + host + ":7449", in a fixed order.
// The hosts are a build setting (TAVREL_DEFAULT_ROUTER_HOSTS).
extern const std::vector<std::string> kDefaultRouters;

// The client template filled from `cfg`. Checks the endpoints and interface
// names; may run the router probe (ProbeFastestRouter) and so block for a
// few seconds. Throws std::invalid_argument for bad settings and whatever
// the probe throws.
std::string BuildQuicConfig(const NetworkCfgPro& cfg);

// The peer template filled from `cfg`. Checks only the form of the
// interface names (std::invalid_argument).
std::string BuildTcpPeerConfig(const NetworkCfgStd& cfg);

namespace detail {

// Replaces every occurrence of `placeholder` in `text`; an inserted
// replacement is never searched again.
void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& replacement);

// `text` with every known placeholder replaced in one left-to-right pass:
// a value that itself holds a placeholder is copied as it is.
std::string FillTemplate(const std::string& text, const std::map<std::string, std::string>& values);

// A JSON5 string literal: double quotes around `text`, with the quote, the
// backslash and every control character escaped.
std::string JsonQuote(const std::string& text);

// "[]" without interfaces, else the quoted texts endpoint + "#iface=" + name,
// one per interface in list order, joined by ",". Throws
// std::invalid_argument for a name outside the interface-name allow-list.
std::string ExpandInterfaceEndpoints(const std::string& endpoint, const std::vector<std::string>& interfaces);

// Whether `host` is the host part of one of kDefaultRouters.
bool IsBuiltInRouterHost(const std::string& host);

}  // namespace detail
}  // namespace tavrel::teleop_service
