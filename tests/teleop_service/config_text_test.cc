// Session configuration texts, byte for byte, and the text helpers.
#include <gtest/gtest.h>

#include <zenoh.hxx>

#include "teleop_service/session_config.h"
#include "teleop_service/support.h"

namespace tavrel::teleop_service {
namespace {

using tavrel::test::ExpectThrowText;

// The client text with its variable parts given.
std::string ClientText(const std::string& endpoints, const std::string& timeout, const std::string& ca,
                       const std::string& cert, const std::string& key, const std::string& name_space) {
  // The expected client text is assembled by plain concatenation. The timeout string appears in
  // three places: connect timeout_ms, scouting timeout and unicast open_timeout. name_space is
  // appended straight after the transport block's closing brace, so an empty string adds no
  // namespace entry, and a non-empty one must bring its own leading comma and newline.
  return "{\n"
         "  mode: \"client\",\n"
         "  connect: {\n"
         "    endpoints: " + endpoints + ",\n"
         "    timeout_ms: " + timeout + "\n"
         "  },\n"
         "  scouting: {\n"
         "    multicast: { enabled: false },\n"
         "    timeout: " + timeout + "\n"
         "  },\n"
         "  transport: {\n"
         "    unicast: {\n"
         "      open_timeout: " + timeout + ",\n"
         "      qos: { enabled: true },\n"
         "      compression: { enabled: false }\n"
         "    },\n"
         "    link: {\n"
         "      tls: {\n"
         "        root_ca_certificate: " + ca + ",\n"
         "        connect_certificate: " + cert + ",\n"
         "        connect_private_key: " + key + ",\n"
         "        enable_mtls: true,\n"
         "        verify_name_on_connect: true\n"
         "      }\n"
         "    }\n"
         "  }" + name_space + "\n"
         "}";
}

// Expected peer-mode text, in which only the listen and connect endpoint lists vary. The timeouts
// are fixed at 5000, the only link protocol is TCP, and both multicast and gossip scouting are
// off.
std::string PeerText(const std::string& listen, const std::string& connect) {
  return "{\n"
         "  mode: \"peer\",\n"
         "  listen: {\n"
         "    endpoints: " + listen + "\n"
         "  },\n"
         "  connect: {\n"
         "    endpoints: " + connect + ",\n"
         "    timeout_ms: 5000\n"
         "  },\n"
         "  scouting: {\n"
         "    multicast: { enabled: false },\n"
         "    gossip: { enabled: false },\n"
         "    timeout: 5000\n"
         "  },\n"
         "  transport: {\n"
         "    unicast: { open_timeout: 5000 },\n"
         "    link: {\n"
         "      protocols: [\"tcp\"]\n"
         "    }\n"
         "  }\n"
         "}";
}

// The TLS paths are fixed and the server list is supplied by the caller. Every other field keeps
// its default, and the tests depend on that, for example the "5000" timeout in
// OneRouterWithDefaults.
NetworkCfgPro RouterCfg(std::vector<std::string> servers) {
  NetworkCfgPro cfg;
  cfg.root_ca_certificate = "/etc/app/ca.pem";
  cfg.client_certificate = "/etc/app/client.pem";
  cfg.client_private_key = "/etc/app/client.key";
  cfg.servers = std::move(servers);
  return cfg;
}

// The three TLS paths of RouterCfg as they must appear quoted in the text, in the order CA,
// certificate, key, which is the order ClientText takes them.
const std::string kTls[] = {"\"/etc/app/ca.pem\"", "\"/etc/app/client.pem\"", "\"/etc/app/client.key\""};

TEST(BuildQuicConfig, OneRouterWithDefaults) {
  // A bare IP:port gets the "quic/" scheme prepended, and with no interface whitelist the endpoint
  // carries no #iface suffix.
  const std::string text = BuildQuicConfig(RouterCfg({"10.0.0.5:7449"}));
  EXPECT_EQ(text, ClientText("[\"quic/10.0.0.5:7449\"]", "5000", kTls[0], kTls[1], kTls[2], ""));
  EXPECT_NE(text.find("\n  }\n}"), std::string::npos);  // line 26 is two blanks and a brace
  EXPECT_NO_THROW(zenoh::Config::from_str(text));
}

TEST(BuildQuicConfig, EndpointListIsCandidateMajor) {
  // The first server already has its scheme and must not get a second "quic/".
  NetworkCfgPro cfg = RouterCfg({"quic/10.0.0.5:7449", "10.0.0.6:7449"});
  cfg.auto_select_router = false;
  cfg.wan_interface_whitelist = {"eth0", "eth1"};
  cfg.scouting_timeout_ms = 250;
  // Servers form the outer loop and interfaces the inner one, so 2 servers × 2 interfaces give 4
  // entries, with the first server's two ahead of the second's. scouting_timeout_ms=250 replaces
  // all three timeout values.
  EXPECT_EQ(BuildQuicConfig(cfg),
            ClientText("[\"quic/10.0.0.5:7449#iface=eth0\",\"quic/10.0.0.5:7449#iface=eth1\","
                       "\"quic/10.0.0.6:7449#iface=eth0\",\"quic/10.0.0.6:7449#iface=eth1\"]",
                       "250", kTls[0], kTls[1], kTls[2], ""));
}

TEST(BuildQuicConfig, ReservedTokenStandsForTheBuiltInRouters) {
  ASSERT_EQ(kDefaultRouters.size(), 4u);
  std::string expected;
  for (const std::string& router : kDefaultRouters) {
    // "quic/" + a host name + ":7449"
    ASSERT_EQ(router.compare(0, 5, "quic/"), 0) << router;
    // A router of length 5+n+5 has its suffix at size()-5, and substr(5, size()-10) leaves the
    // n-character host between "quic/" and ":7449".
    ASSERT_EQ(router.substr(router.size() - 5), ":7449") << router;
    EXPECT_TRUE(detail::IsBuiltInRouterHost(router.substr(5, router.size() - 10))) << router;
    // The expected list is comma separated with no comma before the first entry, in
    // kDefaultRouters order.
    expected += (expected.empty() ? "\"" : ",\"") + router + "\"";
  }
  // The bare token and its "quic/"-prefixed form both expand to the whole built-in list.
  for (const char* token : {"tavrel", "quic/tavrel"}) {
    NetworkCfgPro cfg = RouterCfg({token});
    cfg.auto_select_router = false;
    EXPECT_EQ(BuildQuicConfig(cfg), ClientText("[" + expected + "]", "5000", kTls[0], kTls[1], kTls[2], "")) << token;
  }
}

TEST(BuildQuicConfig, NamespaceEntryOnlyWithAPrefix) {
  NetworkCfgPro cfg = RouterCfg({"10.0.0.5:7449"});
  cfg.namespace_prefix = "team-a";
  const std::string text = BuildQuicConfig(cfg);
  EXPECT_EQ(text, ClientText("[\"quic/10.0.0.5:7449\"]", "5000", kTls[0], kTls[1], kTls[2],
                             ",\n  namespace: \"team-a\""));
  // The tail shows the namespace entry sits after the transport block and directly before the
  // final brace.
  const std::string tail = "    }\n  },\n  namespace: \"team-a\"\n}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NO_THROW(zenoh::Config::from_str(text));
}

// Values are quoted with every character JSON5 needs escaped, and copied in
// one pass: a placeholder inside a value stays as it is.
TEST(BuildQuicConfig, ValuesCannotChangeTheTextAroundThem) {
  NetworkCfgPro cfg = RouterCfg({"10.0.0.5:7449"});
  // Each value holds a quote, a backslash, a newline, a tab, a control byte or a placeholder name,
  // so that any unescaped or second-pass substitution would show up as changed text.
  cfg.root_ca_certificate = "/c\"a\\b/@CLIENT_KEY@.pem";
  cfg.client_certificate = "/x\n  mode: \"peer\"\t\x01.pem";
  cfg.client_private_key = "/k/@NAMESPACE@@TIMEOUT@";
  cfg.namespace_prefix = "ns\", mode: \"peer";
  const std::string text = BuildQuicConfig(cfg);
  EXPECT_EQ(text, ClientText("[\"quic/10.0.0.5:7449\"]", "5000", "\"/c\\\"a\\\\b/@CLIENT_KEY@.pem\"",
                             "\"/x\\n  mode: \\\"peer\\\"\\t\\u0001.pem\"", "\"/k/@NAMESPACE@@TIMEOUT@\"",
                             ",\n  namespace: \"ns\\\", mode: \\\"peer\""));
  // The parse confirms that the escaped values produce valid config text.
  EXPECT_NO_THROW(zenoh::Config::from_str(text));
}

TEST(BuildQuicConfig, ChecksEndpointsAndInterfaceNamesBuiltInCode) {
  // An empty server list is refused before any text is built.
  ExpectThrowText<std::invalid_argument>([] { BuildQuicConfig(RouterCfg({})); },
                                         "NetworkCfgPro: servers= is required (IP:port, or reserved token)");
  // A server that holds a quote and comma is rejected as an invalid IP, so it cannot split into a
  // second endpoint.
  ExpectThrowText<std::invalid_argument>(
      [] { BuildQuicConfig(RouterCfg({"10.0.0.5:7449\", \"tcp/10.0.0.9:1"})); },
      "invalid IP or port format: \"10.0.0.5:7449\", \"tcp/10.0.0.9:1\" (IP address is invalid)");
  NetworkCfgPro cfg = RouterCfg({"10.0.0.5:7449"});
  // Interface names holding a quote, a '#' suffix or nothing at all are each refused, even though
  // eth0 before them is valid.
  for (const char* name : {"eth0\",\"quic/10.0.0.9:1", "eth0#bind=1.2.3.4:5", ""}) {
    cfg.wan_interface_whitelist = {"eth0", name};
    // An empty name has its own message wording, while every other bad name is echoed between the
    // prefix and a final period.
    const std::string message = *name == '\0' ? " WAN interface name is empty."
                                              : std::string(" Invalid WAN interface name: ") + name + ".";
    SCOPED_TRACE(name);
    ExpectThrowText<std::invalid_argument>([&] { BuildQuicConfig(cfg); }, "[tavrel::qov::NetworkConfigPro]" + message);
  }
}

TEST(BuildTcpPeerConfig, ListeningAndConnectingSites) {
  NetworkCfgStd server;
  server.is_tcp_server = true;
  server.public_ipv4_address = "203.0.113.10";
  server.listening_port = 7447;
  EXPECT_EQ(BuildTcpPeerConfig(server), PeerText("[\"tcp/0.0.0.0:7447\"]", "[]"));
  server.wan_interface_whitelist = {"eth0", "eth1"};
  EXPECT_EQ(BuildTcpPeerConfig(server),
            PeerText("[\"tcp/0.0.0.0:7447#iface=eth0\",\"tcp/0.0.0.0:7447#iface=eth1\"]", "[]"));

  NetworkCfgStd client = server;
  client.is_tcp_server = false;
  client.wan_interface_whitelist = {"eth0"};
  // A client connects to public_ipv4_address:listening_port and listens nowhere, and the whitelist
  // adds #iface suffixes here too.
  EXPECT_EQ(BuildTcpPeerConfig(client), PeerText("[]", "[\"tcp/203.0.113.10:7447#iface=eth0\"]"));
  client.wan_interface_whitelist.clear();
  const std::string text = BuildTcpPeerConfig(client);
  EXPECT_EQ(text, PeerText("[]", "[\"tcp/203.0.113.10:7447\"]"));
  EXPECT_NO_THROW(zenoh::Config::from_str(text));

  // The peer builder checks names as well, and its message carries the NetworkConfigStd tag.
  client.wan_interface_whitelist = {"eth0\"]"};
  ExpectThrowText<std::invalid_argument>([&] { BuildTcpPeerConfig(client); },
                                         "[tavrel::qov::NetworkConfigStd] Invalid WAN interface name: eth0\"].");
}

TEST(ConfigHelpers, JsonQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain/path.pem", "\"plain/path.pem\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(detail::JsonQuote(text), quoted) << text;
  }
}

TEST(ConfigHelpers, ReplaceAllNeverSearchesItsOwnReplacement) {
  std::string text = "@A@-@A@-@B@";
  // The search resumes after each inserted replacement, so the "@A@" inside "<@A@>" is never
  // matched again, and a self-containing replacement cannot loop.
  detail::ReplaceAll(text, "@A@", "<@A@>");
  EXPECT_EQ(text, "<@A@>-<@A@>-@B@");
  // An empty pattern leaves the text unchanged.
  detail::ReplaceAll(text, "", "x");
  EXPECT_EQ(text, "<@A@>-<@A@>-@B@");
}

TEST(ConfigHelpers, FillTemplateIsOnePass) {
  // Each placeholder is swapped for the other in a single pass, and the unknown "@Z@" and the
  // trailing "@" are left as they are.
  EXPECT_EQ(detail::FillTemplate("a@X@b@Y@c@Z@@", {{"@X@", "@Y@"}, {"@Y@", "@X@"}}), "a@Y@b@X@c@Z@@");
}

TEST(ConfigHelpers, ExpandInterfaceEndpoints) {
  // An empty interface list gives the text "[]", not an error.
  EXPECT_EQ(detail::ExpandInterfaceEndpoints("tcp/1.2.3.4:5", {}), "[]");
  EXPECT_EQ(detail::ExpandInterfaceEndpoints("tcp/1.2.3.4:5", {"a", "b"}),
            "[\"tcp/1.2.3.4:5#iface=a\",\"tcp/1.2.3.4:5#iface=b\"]");
  // The helper reports a name with a blank under its own tag.
  ExpectThrowText<std::invalid_argument>(
      [] { detail::ExpandInterfaceEndpoints("tcp/1.2.3.4:5", {"a b"}); },
      "[tavrel::teleop_service::ExpandInterfaceEndpoints] Invalid WAN interface name: a b.");
}

}  // namespace
}  // namespace tavrel::teleop_service
