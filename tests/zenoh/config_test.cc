// The JSON5 configuration reader and the endpoint texts.
#include <gtest/gtest.h>

#include <atomic>
#include <zenoh.hxx>

#include "zenoh/config.h"
#include "zenoh/link/locator.h"
#include "zenoh/test_support.h"

namespace {

using zenoh::detail::config_from_json5;
using zenoh::detail::ConfigError;
using zenoh::detail::Locator;
using zenoh::detail::Mode;

// The client text as the WAN session service builds it: two routers, one
// interface, time-outs 5000 and a namespace.
const char* kClientText =
    "{\n"
    "  mode: \"client\",\n"
    "  connect: {\n"
    "    endpoints: [\"quic/10.0.0.5:7449#iface=eth0\",\"quic/10.0.0.6:7449#iface=eth0\"],\n"
    "    timeout_ms: 5000\n"
    "  },\n"
    "  scouting: {\n"
    "    multicast: { enabled: false },\n"
    "    timeout: 5000\n"
    "  },\n"
    "  transport: {\n"
    "    unicast: {\n"
    "      open_timeout: 5000,\n"
    "      qos: { enabled: true },\n"
    "      compression: { enabled: false }\n"
    "    },\n"
    "    link: {\n"
    "      tls: {\n"
    "        root_ca_certificate: \"/etc/certs/ca \\\"x\\\".pem\",\n"
    "        connect_certificate: \"C:\\\\certs\\\\client.pem\",\n"
    "        connect_private_key: \"/etc/certs/client.key\",\n"
    "        enable_mtls: true,\n"
    "        verify_name_on_connect: true\n"
    "      }\n"
    "    }\n"
    "  },\n"
    "  namespace: \"team-a\"\n"
    "}";

// The peer text of a listening site and of a connecting site.
std::string peer_text(const std::string& listen, const std::string& connect) {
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

// This is the full client text, so every field the session service sets is read back here from one
// parse.
TEST(ZenohConfig, ReadsTheClientText) {
  auto c = config_from_json5(kClientText);
  EXPECT_EQ(c.mode, Mode::Client);
  ASSERT_EQ(c.connect_endpoints.size(), 2u);
  EXPECT_EQ(c.connect_endpoints[1], "quic/10.0.0.6:7449#iface=eth0");
  EXPECT_EQ(c.connect_timeout_ms, 5000);
  EXPECT_EQ(c.scouting_timeout_ms, 5000);
  EXPECT_EQ(c.open_timeout_ms, 5000);
  EXPECT_FALSE(c.multicast_scouting);
  EXPECT_TRUE(c.qos_enabled);
  EXPECT_FALSE(c.compression_enabled);
  EXPECT_EQ(c.tls.root_ca_certificate, "/etc/certs/ca \"x\".pem");
  EXPECT_EQ(c.tls.connect_certificate, "C:\\certs\\client.pem");
  EXPECT_EQ(c.tls.connect_private_key, "/etc/certs/client.key");
  EXPECT_TRUE(c.tls.enable_mtls);
  EXPECT_TRUE(c.tls.verify_name_on_connect);
  EXPECT_EQ(c.name_space, "team-a");
  // A section missing from the text leaves its list empty rather than raising an error.
  EXPECT_TRUE(c.listen_endpoints.empty());
}

TEST(ZenohConfig, ReadsThePeerTextsOfBothSites) {
  // The listening site passes "[]" for connect, so an empty list must read as no connect endpoints
  // at all.
  auto listening = config_from_json5(peer_text("[\"tcp/0.0.0.0:7447\"]", "[]"));
  EXPECT_EQ(listening.mode, Mode::Peer);
  ASSERT_EQ(listening.listen_endpoints.size(), 1u);
  EXPECT_EQ(listening.listen_endpoints[0], "tcp/0.0.0.0:7447");
  EXPECT_TRUE(listening.connect_endpoints.empty());
  EXPECT_EQ(listening.protocols, std::vector<std::string>{"tcp"});
  EXPECT_FALSE(listening.gossip);
  // With no namespace key, name_space stays empty.
  EXPECT_TRUE(listening.name_space.empty());

  // The #iface=eth0 suffix stays in the endpoint string as written; splitting it apart is left to
  // Locator, tested below.
  auto connecting = config_from_json5(peer_text("[]", "[\"tcp/203.0.113.10:7447#iface=eth0\"]"));
  ASSERT_EQ(connecting.connect_endpoints.size(), 1u);
  EXPECT_EQ(connecting.connect_endpoints[0], "tcp/203.0.113.10:7447#iface=eth0");
  EXPECT_EQ(connecting.connect_timeout_ms, 5000);
}

TEST(ZenohConfig, AcceptsJson5Forms) {
  // One text mixes the JSON5 forms: line and block comments, single-quoted values and keys,
  // trailing commas in lists and objects, a hex and a plus-signed number, and an unknown section
  // holding Infinity, .5 and null that must be skipped without complaint.
  auto c = config_from_json5(
      "// leading comment\n"
      "{ /* block */ mode: 'peer', 'listen': { endpoints: ['tcp/127.0.0.1:7447',], },\n"
      "  transport: { unicast: { lease: 0x7d0, keep_alive: +4, }, },\n"
      "  unknown_section: { anything: [1, 2.5e3, .5, Infinity, null, true] }, }\n");
  EXPECT_EQ(c.listen_endpoints, std::vector<std::string>{"tcp/127.0.0.1:7447"});
  // 0x7d0 is 7*256 + 13*16 = 2000, so the hex lease is read as 2000 ms.
  EXPECT_EQ(c.lease_ms, 2000);
  EXPECT_EQ(c.keep_alive, 4);
}

// zenoh keeps the lease under transport.link.tx; transport.unicast is still
// read, and the zenoh key wins when both are there.
TEST(ZenohConfig, LeaseAndKeepAliveFromEitherSection) {
  struct Case {
    const char* what;
    const char* text;
    int64_t lease_ms;
    int64_t keep_alive;
  };
  // The "neither" row shows the defaults, lease 10000 and keep_alive 4. In "both", only the lease
  // appears in each section, so link.tx's 3000 beats unicast's 2500 while keep_alive falls back to
  // 4.
  const Case cases[] = {
      {"zenoh key", "{ transport: { link: { tx: { lease: 3000, keep_alive: 3 } } } }", 3000, 3},
      {"older key", "{ transport: { unicast: { lease: 2500, keep_alive: 5 } } }", 2500, 5},
      {"both", "{ transport: { unicast: { lease: 2500 }, link: { tx: { lease: 3000 } } } }", 3000, 4},
      {"neither", "{ transport: { link: { tls: {} } } }", 10000, 4},
  };
  for (const Case& c : cases) {
    auto cfg = config_from_json5(c.text);
    EXPECT_EQ(cfg.lease_ms, c.lease_ms) << c.what;
    EXPECT_EQ(cfg.keep_alive, c.keep_alive) << c.what;
  }
  // A lease given as text must throw ConfigError naming the full dotted path of the key it came
  // from.
  try {
    config_from_json5("{ transport: { link: { tx: { lease: 'long' } } } }");
    ADD_FAILURE() << "a text lease was accepted";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("transport.link.tx.lease: a whole number"), std::string::npos) << e.what();
  }
}

TEST(ZenohConfig, RefusesMalformedTextsWithThePlace) {
  struct Case {
    const char* what;
    const char* text;
    const char* error;
  };
  // Line and column count from 1: "{ mode: 'peer'" is 14 characters, so the missing '}' is
  // reported at column 15, and in "{} x" the stray x sits at column 4. The deep-nesting row must
  // hit the depth limit before the unclosed brackets are reported.
  const Case cases[] = {
      {"empty", "", "line 1, column 1: unexpected end of text, a value was expected"},
      {"unterminated object", "{ mode: 'peer'", "line 1, column 15: unterminated object, '}' expected"},
      {"missing colon", "{ mode 'peer' }", "line 1, column 8: ':' expected after the key 'mode'"},
      {"missing comma", "{\n a: 1\n b: 2 }", "line 3, column 2: ',' or '}' expected"},
      {"text after the value", "{} x", "line 1, column 4: unexpected text after the end of the value"},
      {"unterminated string", "{ mode: 'peer }", "unterminated string"},
      {"line break in string", "{ mode: 'pe\ner' }", "line break inside a string"},
      {"unterminated comment", "{ /* }", "unterminated comment"},
      {"bare word", "{ mode: peer }", "unexpected word 'peer'"},
      {"bad number", "{ a: 12abc }", "bad number"},
      {"deep nesting", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "nesting too deep"},
      {"mode of the wrong type", "{ mode: 5 }", "mode: a text was expected"},
      {"unknown mode", "{ mode: 'server' }", "mode: \"peer\", \"client\" or \"router\" was expected, not \"server\""},
      {"negative lease", "{ transport: { unicast: { lease: -1 } } }",
       "transport.unicast.lease: a whole number from 10 to 86400000 was expected"},
      {"fractional timeout", "{ connect: { timeout_ms: 1.5 } }", "connect.timeout_ms: a whole number"},
      {"endpoints not a list", "{ listen: { endpoints: 'tcp/1.2.3.4:1' } }",
       "listen.endpoints: a list of endpoints was expected"},
      {"endpoint without port", "{ connect: { endpoints: ['tcp/1.2.3.4'] } }",
       "connect.endpoints: invalid endpoint 'tcp/1.2.3.4': 'host:port' expected"},
      {"mtls flag as text", "{ transport: { link: { tls: { enable_mtls: 'yes' } } } }",
       "transport.link.tls.enable_mtls: a boolean was expected"},
      {"not an object", "[1]", "the configuration must be an object"},
  };
  // Each expected message is matched as a substring, so rows may omit the line and column prefix.
  for (const Case& c : cases) {
    try {
      config_from_json5(c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The throwing form of from_str puts the offending text into its message and carries Z_EPARSE as
// the code.
TEST(ZenohConfig, FromStrReportsTheTextInItsError) {
  const std::string text = "{ mode: 'peer', ";
  try {
    zenoh::Config::from_str(text);
    FAIL() << "accepted";
  } catch (const zenoh::ZException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create config from: " + text, 0), 0u) << e.what();
    EXPECT_EQ(e.e, zenoh::Z_EPARSE);
  }
  // err starts at Z_OK, so the check below proves the failing call wrote Z_EPARSE. The later call
  // on "{}" then proves a success writes Z_OK back over an earlier error.
  zenoh::ZResult err = zenoh::Z_OK;
  zenoh::Config::from_str(text, &err);
  EXPECT_EQ(err, zenoh::Z_EPARSE);
  zenoh::Config::from_str("{}", &err);
  EXPECT_EQ(err, zenoh::Z_OK);
}

TEST(ZenohLocator, ParsesEndpointTexts) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* host;
    int port;
    const char* iface;
  };
  // IPv6 hosts come without their brackets, and options after ? or # do not disturb host and port.
  // An endpoint with no #iface gives an empty interface.
  const Case good[] = {
      {"tcp/0.0.0.0:7447", "tcp", "0.0.0.0", 7447, ""},
      {"tcp/203.0.113.10:7447#iface=eth0", "tcp", "203.0.113.10", 7447, "eth0"},
      {"quic/router-eu.example.net:7449", "quic", "router-eu.example.net", 7449, ""},
      {"quic/10.0.0.5:7449?multistream=0;rel=1#iface=eth0", "quic", "10.0.0.5", 7449, "eth0"},
      {"tls/[::1]:7447?prio=1-7;rel=1", "tls", "::1", 7447, ""},
  };
  for (const Case& c : good) {
    Locator l;
    std::string why;
    // why is only filled on failure, so it is printed here to show the reason when a case that
    // should parse does not.
    ASSERT_TRUE(Locator::parse(c.text, &l, &why)) << c.text << ": " << why;
    EXPECT_EQ(l.protocol, c.protocol);
    EXPECT_EQ(l.host, c.host);
    EXPECT_EQ(l.port, c.port);
    EXPECT_EQ(l.iface, c.iface);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // The port must be a whole number from the text up to 65535, an empty iface is refused, and
  // iface cannot be combined with bind. The quic rows refuse rel=0, multistream=1 and
  // mixed_rel=auto.
  const Bad bad[] = {
      {"1.2.3.4:7447", "'<protocol>/<address>' expected"},
      {"udpx/1.2.3.4:7447", "unknown protocol 'udpx'"},
      {"tcp/1.2.3.4:70000", "port out of range '70000'"},
      {"tcp/1.2.3.4:", "bad port ''"},
      {"tcp/1.2.3.4:7447#iface=eth0;bind=1.2.3.4:1", "'iface' and 'bind' cannot be combined"},
      {"tcp/1.2.3.4:7447#iface=", "bad interface name ''"},
      {"tcp/[::1:7447", "'[IPv6]:port' expected"},
      {"tcp/a b:1", "bad host name 'a b'"},
      {"quic/1.2.3.4:7447?rel=0", "rel=0 (datagram links) is not supported"},
      {"quic/1.2.3.4:7447?multistream=1", "multistream=1 is not supported"},
      {"quic/1.2.3.4:7447?mixed_rel=auto", "mixed_rel=auto is not supported"},
  };
  for (const Bad& b : bad) {
    std::string why;
    // parse is given a null Locator here, so a refusal has to come back through why alone.
    EXPECT_FALSE(Locator::parse(b.text, nullptr, &why)) << b.text;
    EXPECT_NE(why.find(b.error), std::string::npos) << b.text << ": " << why;
  }
}

TEST(ZenohOpen, RefusesUnsupportedOrUnusableEndpoints) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // These texts all parse as configurations; the refusals come only when a session is opened, from
  // the endpoint's protocol, certificates, interface or reachability.
  const Case cases[] = {
      {"udp", "{ mode: 'client', connect: { endpoints: ['udp/127.0.0.1:7449'], timeout_ms: 100 } }",
       "Failed to open session: udp/ links are not supported by this build (endpoint udp/127.0.0.1:7449)"},
      {"quic listener without certificate", "{ mode: 'peer', listen: { endpoints: ['quic/127.0.0.1:0'] } }",
       "a quic/ listener needs listen_certificate and listen_private_key"},
      {"protocol outside the allowed list",
       "{ mode: 'peer', listen: { endpoints: ['tls/127.0.0.1:0'] }, transport: { link: { protocols: ['tcp'] } } }",
       "uses a protocol outside transport.link.protocols"},
      {"missing interface", "{ mode: 'peer', listen: { endpoints: ['tcp/127.0.0.1:0#iface=nosuchif0'] } }",
       "cannot bind the socket to interface 'nosuchif0'"},
      {"client without endpoints", "{ mode: 'client' }", "a client needs at least one connect endpoint"},
      {"tls listener without certificate", "{ mode: 'peer', listen: { endpoints: ['tls/127.0.0.1:0'] } }",
       "a tls/ listener needs listen_certificate and listen_private_key"},
      {"client that reaches nobody",
       "{ mode: 'client', connect: { endpoints: ['tcp/127.0.0.1:1'], timeout_ms: 300 } }",
       "no endpoint could be reached within 300 ms"},
  };
  for (const Case& c : cases) {
    try {
      zenoh::Session::open(zenoh::Config::from_str(c.text));
      ADD_FAILURE() << c.what << ": opened";
    } catch (const zenoh::ZException& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
      // Whatever the cause, the message must begin with "Failed to open session" so callers can
      // tell an open failure from a configuration error.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to open session", 0), 0u) << e.what();
    }
  }
}

TEST(ZenohOpen, InterfaceBindingCarriesTraffic) {
  // Both sockets bound to the loopback interface still reach 127.0.0.1.
  int port = zenoh_test::free_port();
  // Both sessions bind their sockets to the loopback interface through #iface=lo, and the listener
  // uses a free port from the helper.
  std::string ep = zenoh_test::endpoint(port) + "#iface=lo";
  auto listener = zenoh::Session::open(zenoh::Config::from_str("{ mode: 'peer', listen: { endpoints: ['" + ep + "'] } }"));
  std::atomic<int> got{0};
  auto sub = listener.declare_subscriber(
      zenoh::KeyExpr("test/iface"), [&](const zenoh::Sample&) { got++; }, zenoh::closures::none);
  auto client = zenoh::Session::open(
      zenoh::Config::from_str("{ mode: 'client', connect: { endpoints: ['" + ep + "'], timeout_ms: 2000 } }"));
  // The put is repeated because the listener's subscriber may reach the client a moment after it
  // opens; one sample arriving within 3000 ms proves the bound link carries traffic.
  EXPECT_TRUE(zenoh_test::wait_for(
      [&] {
        client.put(zenoh::KeyExpr("test/iface"), zenoh::Bytes("x"));
        return got.load() > 0;
      },
      3000));
}

}  // namespace
