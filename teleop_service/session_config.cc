/*
 * Builds zenoh session configuration text by filling placeholder templates. BuildQuicConfig
 * validates the settings and uses the built-in routers when the first server is the reserved
 * token. It may narrow the list to the fastest router, then writes one QUIC endpoint per candidate
 * and interface into a client template, along with the TLS files and an optional namespace.
 * BuildTcpPeerConfig writes either a listen or a connect TCP endpoint into a peer template. Each
 * text value is inserted through JsonQuote.
 */
#include "teleop_service/session_config.h"

#include <cstdio>

#include "teleop/config_checks.h"
#include "teleop_service/default_routers.h"
#include "teleop_service/router_probe.h"

namespace tavrel::teleop_service {

namespace {

// FillTemplate replaces each @...@ placeholder; @NAMESPACE@ sits after the transport block's
// closing brace so it can add a top-level field or nothing.
constexpr const char* kClientTemplate =
    "{\n"
    "  mode: \"client\",\n"
    "  connect: {\n"
    "    endpoints: @ENDPOINTS@,\n"
    "    timeout_ms: @TIMEOUT@\n"
    "  },\n"
    "  scouting: {\n"
    "    multicast: { enabled: false },\n"
    "    timeout: @TIMEOUT@\n"
    "  },\n"
    "  transport: {\n"
    "    unicast: {\n"
    "      open_timeout: @TIMEOUT@,\n"
    "      qos: { enabled: true },\n"
    "      compression: { enabled: false }\n"
    "    },\n"
    "    link: {\n"
    "      tls: {\n"
    "        root_ca_certificate: @ROOT_CA@,\n"
    "        connect_certificate: @CLIENT_CERT@,\n"
    "        connect_private_key: @CLIENT_KEY@,\n"
    "        enable_mtls: true,\n"
    "        verify_name_on_connect: true\n"
    "      }\n"
    "    }\n"
    "  }@NAMESPACE@\n"
    "}";

constexpr const char* kPeerTemplate =
    "{\n"
    "  mode: \"peer\",\n"
    "  listen: {\n"
    "    endpoints: @LISTEN@\n"
    "  },\n"
    "  connect: {\n"
    "    endpoints: @CONNECT@,\n"
    "    timeout_ms: @TIMEOUT@\n"
    "  },\n"
    "  scouting: {\n"
    "    multicast: { enabled: false },\n"
    "    gossip: { enabled: false },\n"
    "    timeout: @TIMEOUT@\n"
    "  },\n"
    "  transport: {\n"
    "    unicast: { open_timeout: @TIMEOUT@ },\n"
    "    link: {\n"
    "      protocols: [\"tcp\"]\n"
    "    }\n"
    "  }@NAMESPACE@\n"
    "}";

constexpr const char* kProTag = "[tavrel::qov::NetworkConfigPro]";
constexpr const char* kStdTag = "[tavrel::qov::NetworkConfigStd]";
constexpr const char* kExpandTag = "[tavrel::teleop_service::ExpandInterfaceEndpoints]";

std::vector<std::string> MakeDefaultRouters() {
  std::vector<std::string> routers;
  for (const char* host : kDefaultRouterHosts) {
    // Each built-in host becomes a QUIC candidate on port 7449.
    routers.push_back(std::string("quic/") + host + ":7449");
  }
  return routers;
}

std::string QuicEndpoint(const std::string& candidate) {
  // Adds "quic/" unless the candidate already starts with it; a candidate shorter than five
  // characters simply gets the prefix.
  return candidate.compare(0, 5, "quic/") == 0 ? candidate : "quic/" + candidate;
}

// The quoted endpoint, or one quoted endpoint + "#iface=" + name per
// interface, joined by ",". The names were checked by the caller.
std::string EndpointItems(const std::string& endpoint, const std::vector<std::string>& interfaces) {
  if (interfaces.empty()) {
    return detail::JsonQuote(endpoint);
  }
  std::string items;
  for (const std::string& name : interfaces) {
    // E.g. endpoint "quic/h:7449" with interfaces eth0 and wlan0 gives two quoted items, each with
    // its own "#iface=" suffix.
    items += (items.empty() ? "" : ",") + detail::JsonQuote(endpoint + "#iface=" + name);
  }
  return items;
}

}  // namespace

const std::vector<std::string> kDefaultRouters = MakeDefaultRouters();

namespace detail {

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& replacement) {
  if (placeholder.empty()) {
    return;
  }
  size_t pos = text.find(placeholder);
  while (pos != std::string::npos) {
    text.replace(pos, placeholder.size(), replacement);
    // Searching resumes after the inserted text, so a replacement that contains the placeholder is
    // not expanded again and the loop ends.
    pos = text.find(placeholder, pos + replacement.size());
  }
}

std::string FillTemplate(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size() * 2);
  // Output is built in one pass over the template, so placeholder text inside a value is never
  // expanded.
  size_t pos = 0;
  while (pos < text.size()) {
    bool replaced = false;
    if (text[pos] == '@') {
      // Placeholders are tried in the map's key order and the first match wins; a "@" that starts
      // none is copied as it is.
      for (const auto& [placeholder, value] : values) {
        if (text.compare(pos, placeholder.size(), placeholder) == 0) {
          out += value;
          pos += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += text[pos++];
    }
  }
  return out;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ExpandInterfaceEndpoints(const std::string& endpoint, const std::vector<std::string>& interfaces) {
  CheckInterfaceNames(interfaces, kExpandTag);
  // The names are checked first; no interfaces gives an empty list rather than the bare endpoint.
  return interfaces.empty() ? "[]" : "[" + EndpointItems(endpoint, interfaces) + "]";
}

bool IsBuiltInRouterHost(const std::string& host) {
  for (const char* builtin : kDefaultRouterHosts) {
    if (host == builtin) {
      return true;
    }
  }
  return false;
}

}  // namespace detail

std::string BuildQuicConfig(const NetworkCfgPro& cfg) {
  ValidateNetworkCfgProEndpoints(cfg);
  CheckInterfaceNames(cfg.wan_interface_whitelist, kProTag);
  std::vector<std::string> candidates =
      detail::StripQuicScheme(cfg.servers.front()) == kReservedServerToken ? kDefaultRouters : cfg.servers;
  if (cfg.auto_select_router && candidates.size() > 1) {
    // Probing replaces the list with the one chosen candidate, or with the first when none
    // answers.
    candidates = {ProbeFastestRouter(candidates, cfg.probe_timeout_ms, cfg.wan_interface_whitelist)};
  }
  std::string endpoints;
  for (const std::string& candidate : candidates) {
    endpoints += (endpoints.empty() ? "" : ",") + EndpointItems(QuicEndpoint(candidate), cfg.wan_interface_whitelist);
  }
  const std::string name_space =
      cfg.namespace_prefix.empty() ? "" : ",\n  namespace: " + detail::JsonQuote(cfg.namespace_prefix);
  // The one scouting timeout fills the connect, scouting and open timeouts alike.
  return detail::FillTemplate(kClientTemplate, {
                                                   {"@ENDPOINTS@", "[" + endpoints + "]"},
                                                   {"@TIMEOUT@", std::to_string(cfg.scouting_timeout_ms)},
                                                   {"@ROOT_CA@", detail::JsonQuote(cfg.root_ca_certificate)},
                                                   {"@CLIENT_CERT@", detail::JsonQuote(cfg.client_certificate)},
                                                   {"@CLIENT_KEY@", detail::JsonQuote(cfg.client_private_key)},
                                                   {"@NAMESPACE@", name_space},
                                               });
}

std::string BuildTcpPeerConfig(const NetworkCfgStd& cfg) {
  CheckInterfaceNames(cfg.wan_interface_whitelist, kStdTag);
  const std::string port = std::to_string(cfg.listening_port);
  std::string listen = "[]";
  std::string connect = "[]";
  // A server listens on all IPv4 addresses at the port and connects nowhere; a client connects to
  // the public address at the same port and listens nowhere.
  if (cfg.is_tcp_server) {
    listen = "[" + EndpointItems("tcp/0.0.0.0:" + port, cfg.wan_interface_whitelist) + "]";
  } else {
    connect = "[" + EndpointItems("tcp/" + cfg.public_ipv4_address + ":" + port, cfg.wan_interface_whitelist) + "]";
  }
  // The peer setup uses a fixed 5000 ms timeout and no namespace.
  return detail::FillTemplate(kPeerTemplate, {
                                                 {"@LISTEN@", listen},
                                                 {"@CONNECT@", connect},
                                                 {"@TIMEOUT@", "5000"},
                                                 {"@NAMESPACE@", ""},
                                             });
}

}  // namespace tavrel::teleop_service
