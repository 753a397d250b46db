// Router settings: the client.conf reader, its record checks and the
// endpoint texts.
#include <gtest/gtest.h>

#include <sstream>

#include <zenoh.hxx>

#include "teleop_service/network_settings.h"
#include "teleop_service/session_config.h"
#include "teleop_service/support.h"

namespace tavrel::teleop_service {
namespace {

using tavrel::test::ExpectThrowText;
using wan_test::ScratchDir;
namespace fs = std::filesystem;

// Prefix of most reader errors; the expected messages below are built from it and compared as
// whole texts, so the tag here and the reader's must match exactly.
constexpr const char* kTag = "[tavrel::qov::NetworkConfigPro]";

// A folder with the three TLS files and a client.conf that names them.
class ClientConf : public ::testing::Test {
 protected:
  // Each test gets the three TLS files before it runs, so a record check fails only where a case
  // names an absent file or a folder; their short texts are enough for every load below that
  // succeeds.
  void SetUp() override {
    dir_.Write("certs/ca.pem", "ca");
    dir_.Write("certs/client.pem", "cert");
    dir_.Write("certs/client.key", "key");
  }
  // Relative paths, resolved by the reader against the folder holding client.conf, which makes
  // them point into dir_.
  static std::string TlsLines() {
    return "root_ca_certificate = certs/ca.pem\nclient_certificate = certs/client.pem\n"
           "client_private_key = certs/client.key\n";
  }
  // Every call overwrites the same client.conf, so loops reuse one file and its path stays the
  // same within a test.
  fs::path Conf(const std::string& text) { return dir_.Write("client.conf", text); }
  // Goes through a real file, not a stream, so the relative TLS paths resolve against dir_ and the
  // record checks run.
  NetworkCfgPro Load(const std::string& text) { return LoadNetworkCfgProFromFile(Conf(text)); }

  ScratchDir dir_;
};

// One file mixing CRLF endings, a blank and a whitespace-only line, a trailing comment, spaceless
// key=value, leading zeros and a repeated key; each must be read as the plain key/value it stands
// for.
TEST_F(ClientConf, ReadsEveryKeyWithCommentsBlanksAndRepeats) {
  const NetworkCfgPro cfg = Load("# credentials\r\n\n" + TlsLines() +
                                 "   \t\n"
                                 "namespace_prefix = team=a   # comment\n"
                                 "server = 10.0.0.5:7449\n"
                                 "servers = , quic/10.0.0.6:7449 ,,\n"
                                 "wan_interface_whitelist = lo\n"
                                 "scouting_timeout_ms = 3000\r\n"
                                 "max_retries=0\n"
                                 "auto_select_router = off\n"
                                 "probe_timeout_ms = 0750\n"
                                 "namespace_prefix = team-b");  // last line without a line feed
  // The resolved paths are the scratch folder plus "/" plus the relative text, so the folder part
  // is kept as given.
  const std::string base = dir_.path().string();
  EXPECT_EQ(cfg.root_ca_certificate, base + "/certs/ca.pem");
  EXPECT_EQ(cfg.client_certificate, base + "/certs/client.pem");
  EXPECT_EQ(cfg.client_private_key, base + "/certs/client.key");
  // namespace_prefix appears twice; the later line, "team-b", replaces the earlier "team=a".
  EXPECT_EQ(cfg.namespace_prefix, "team-b");
  EXPECT_EQ(cfg.servers, (std::vector<std::string>{"10.0.0.5:7449", "quic/10.0.0.6:7449"}));
  EXPECT_EQ(cfg.wan_interface_whitelist, (std::vector<std::string>{"lo"}));
  EXPECT_EQ(cfg.scouting_timeout_ms, 3000u);
  EXPECT_EQ(cfg.max_retries, 0u);
  EXPECT_FALSE(cfg.auto_select_router);
  // "0750" is read as decimal 750, not octal.
  EXPECT_EQ(cfg.probe_timeout_ms, 750u);
}

// servers is the only key needed beyond the TLS lines; every other field must keep its default:
// 5000, 1, true, 500 and empty texts and lists.
TEST_F(ClientConf, DefaultsWhenOnlyRequiredKeysAreGiven) {
  const NetworkCfgPro cfg = Load(TlsLines() + "servers = tavrel\n");
  EXPECT_EQ(cfg.namespace_prefix, "");
  EXPECT_EQ(cfg.servers, (std::vector<std::string>{"tavrel"}));
  EXPECT_TRUE(cfg.wan_interface_whitelist.empty());
  EXPECT_EQ(cfg.scouting_timeout_ms, 5000u);
  EXPECT_EQ(cfg.max_retries, 1u);
  EXPECT_TRUE(cfg.auto_select_router);
  EXPECT_EQ(cfg.probe_timeout_ms, 500u);
}

// Only these eight lowercase words are taken; "TRUE" is refused in the next test.
TEST_F(ClientConf, BooleanWords) {
  const struct {
    const char* word;
    bool value;
  } cases[] = {{"true", true}, {"1", true}, {"yes", true}, {"on", true},
               {"false", false}, {"0", false}, {"no", false}, {"off", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Load(TlsLines() + "servers = tavrel\nauto_select_router = " + c.word).auto_select_router, c.value)
        << c.word;
  }
}

// Line errors are raised while reading, before any record check, and the first bad line ends the
// read.
TEST_F(ClientConf, LineErrorsNameTheLineAndComeBeforeRecordChecks) {
  // No TLS lines in most cases: a line error must still be the one reported.
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"no equals sign", "# c\n\nservers 10.0.0.5:7449\n", std::string(kTag) + ": expected key=value at line 3"},
      {"empty key", "=x\n", std::string(kTag) + ": unknown key at line 1: "},
      {"unknown key", "a = 1\nServers = 10.0.0.5:7449\n", std::string(kTag) + ": unknown key at line 1: a"},
      {"keys are case-sensitive", "# a\nServers = 10.0.0.5:7449\n", std::string(kTag) + ": unknown key at line 2: Servers"},
      {"boolean in capitals", "auto_select_router = TRUE\n", "invalid boolean value: TRUE"},
      {"stops at the first bad line", "x\ny\n", std::string(kTag) + ": expected key=value at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectThrowText<std::invalid_argument>([&] { Load(c.text); }, c.message);
  }
}

// Digits only and within 32 bits: the library conversion would read "-1"
// as the largest value, skip a sign or blank, and keep only the low bits.
TEST_F(ClientConf, NumbersAreDigitsOnlyWithin32Bits) {
  const struct {
    const char* value;
    bool out_of_range;
  } refused[] = {{"-1", false}, {"+5", false}, {"fast", false}, {"3000ms", false}, {"0x10", false},
                 {"1 000", false}, {"99999999999", true}, {"4294967296", true}};
  // Each of the three numeric keys is checked with the same refused values.
  for (const char* key : {"scouting_timeout_ms", "max_retries", "probe_timeout_ms"}) {
    for (const auto& r : refused) {
      const std::string text = TlsLines() + "servers = tavrel\n" + key + " = " + r.value + "\n";
      SCOPED_TRACE(std::string(key) + "=" + r.value);
      // Both kinds of refusal carry "stoul" in their text, so the type of exception is what tells
      // them apart.
      if (r.out_of_range) {
        ExpectThrowText<std::out_of_range>([&] { Load(text); }, "stoul");
      } else {
        ExpectThrowText<std::invalid_argument>([&] { Load(text); }, "stoul");
      }
    }
  }
  // The largest 32-bit value, 4294967295, is accepted; one more, 4294967296, is refused above as
  // out of range.
  EXPECT_EQ(Load(TlsLines() + "servers = tavrel\nmax_retries = 4294967295\n").max_retries, 4294967295u);
}

// A time-out the session configuration would refuse must be refused when the
// file is read, naming key and line: otherwise the file loads and every open
// fails. An accepted one gives configuration text the session reader takes.
// The probe waits at least a second whatever it is given, so 0 is kept there.
TEST_F(ClientConf, TimeOutsWithinWhatTheSessionAndProbeAccept) {
  const struct {
    const char* key;
    const char* value;
    bool accepted;
  } cases[] = {
      {"scouting_timeout_ms", "0", false},        {"scouting_timeout_ms", "1", true},
      {"scouting_timeout_ms", "86400000", true},  {"scouting_timeout_ms", "86400001", false},
      {"scouting_timeout_ms", "4294967295", false},
      {"probe_timeout_ms", "0", true},            {"probe_timeout_ms", "86400000", true},
      {"probe_timeout_ms", "86400001", false},    {"probe_timeout_ms", "4294967295", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const std::string text = TlsLines() + "servers = 10.0.0.5:7449\n" + c.key + " = " + c.value + "\n";
    if (!c.accepted) {
      // The probe's range starts at 0, the scouting time-out's at 1; both end at 86400000.
      const char* range = std::string(c.key) == "probe_timeout_ms" ? "[0, 86400000]" : "[1, 86400000]";
      ExpectThrowText<std::invalid_argument>(
          [&] { Load(text); }, std::string(kTag) + ": " + c.key + " out of range " + range + " at line 5: " + c.value);
      continue;
    }
    const NetworkCfgPro cfg = Load(text);
    // Printing the stored value back must give the same text, e.g. "86400000", so nothing is
    // clamped or rounded.
    EXPECT_EQ(std::to_string(std::string(c.key) == "probe_timeout_ms" ? cfg.probe_timeout_ms : cfg.scouting_timeout_ms),
              c.value);
    // The configuration text built from an accepted record must be taken by zenoh's own reader.
    EXPECT_NO_THROW(zenoh::Config::from_str(BuildQuicConfig(cfg)));
  }
}

// The session refuses a namespace that is not a canonical key expression
// free of wildcards, at every open: such a prefix must be refused when the
// file is read. What the reader takes, a session opens with.
TEST_F(ClientConf, NamespacePrefixIsOneTheSessionOpensWith) {
  const struct {
    const char* prefix;
    bool accepted;
  } cases[] = {
      {"team-a", true},   {"a=b", true},      {"site/q_1", true}, {"@admin/x", true},
      {"a/*", false},     {"a/**/b", false},  {"a$*", false},     {"a//b", false},
      {"/a", false},      {"a/", false},      {"a?b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string text = TlsLines() + "servers = tavrel\nnamespace_prefix = " + c.prefix + "\n";
    bool session_opens = true;
    try {
      // Multicast scouting is off so that opening a session reaches out to no other peer;
      // JsonQuote embeds the prefix in the configuration text.
      zenoh::Session::open(zenoh::Config::from_str(
          "{ mode: 'peer', scouting: { multicast: { enabled: false } }, namespace: " + detail::JsonQuote(c.prefix) +
          " }"));
    } catch (const zenoh::ZException&) {
      session_opens = false;
    }
    // If zenoh's answer differs from the table, the table is wrong, not the reader.
    EXPECT_EQ(session_opens, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(Load(text).namespace_prefix, c.prefix);
    } else {
      ExpectThrowText<std::invalid_argument>(
          [&] { Load(text); }, std::string(kTag) +
                                   ": namespace_prefix is not a key expression without wildcards at line 5: " +
                                   c.prefix);
    }
  }
}

// Record checks run on the finished record; an empty expected message stands for the TLS error
// naming the file's path.
TEST_F(ClientConf, RecordChecksAfterTheWholeFile) {
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"only comments", "# nothing\n\n", ""},
      {"a TLS file missing", "root_ca_certificate = certs/ca.pem\nclient_certificate = certs/client.pem\n"
                             "client_private_key = certs/absent.key\nservers = tavrel\n", ""},
      {"a TLS path naming a folder", "root_ca_certificate = certs\nclient_certificate = certs/client.pem\n"
                                     "client_private_key = certs/client.key\nservers = tavrel\n", ""},
      {"no servers", TlsLines(), "NetworkCfgPro: servers= is required (IP:port, or reserved token)"},
      {"token beside an endpoint", TlsLines() + "servers = 10.0.0.5:7449\nserver = quic/tavrel\n",
       "invalid IP or port format: reserved token \"tavrel\" must be the only servers= value"},
      {"bad endpoint", TlsLines() + "servers = 10.0.0.5:7449, router.example:7449\n",
       "invalid IP or port format: \"router.example:7449\" (IP address is invalid)"},
      {"absent interface", TlsLines() + "servers = tavrel\nwan_interface_whitelist = lo, tavrelnone0\n",
       std::string(kTag) + " WAN interface does not exist: tavrelnone0."},
      {"interface name outside the allow-list", TlsLines() + "servers = tavrel\nwan_interface_whitelist = eth0;id\n",
       std::string(kTag) + " Invalid WAN interface name: eth0;id."},
  };
  const std::string tls_text = std::string(kTag) + ": TLS files are missing or invalid in ";
  for (const auto& c : cases) {
    const fs::path conf = Conf(c.text);
    // The TLS message ends with the path of client.conf, known only after Conf writes it.
    const std::string message = c.message.empty() ? tls_text + conf.string() : c.message;
    SCOPED_TRACE(c.what);
    ExpectThrowText<std::invalid_argument>([&] { LoadNetworkCfgProFromFile(conf); }, message);
  }
  // A file that cannot be opened fails with its path and no line number.
  ExpectThrowText<std::invalid_argument>([&] { LoadNetworkCfgProFromFile(dir_.path() / "absent.conf"); },
                                         std::string(kTag) + ": cannot open config file: " +
                                             (dir_.path() / "absent.conf").string());
}

// Values are joined to the base folder and normalised without touching the disk: "..", "." and
// "//" collapse, "~" stays literal, an absolute value ignores the base, and an empty base leaves
// the path relative.
TEST(ResolveRelativePath, AgainstTheFolderOfTheFile) {
  const struct {
    const char* base;
    const char* value;
    const char* resolved;
  } cases[] = {
      {"/etc/app", "certs/ca.pem", "/etc/app/certs/ca.pem"},
      {"/etc/app", "../ca.pem", "/etc/ca.pem"},
      {"/etc/app", "/opt//x/./ca.pem", "/opt/x/ca.pem"},
      {"/etc/app", "~/ca.pem", "/etc/app/~/ca.pem"},
      {"/etc/app", "", ""},
      {"", "certs/ca.pem", "certs/ca.pem"},
      {"", "./certs/../ca.pem", "ca.pem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ResolveRelativePath(c.base, c.value), c.resolved) << c.base << " + " << c.value;
  }
}

// The list already holds "a", which stays first; blanks and tabs are trimmed, empty items dropped,
// and an empty text appends nothing.
TEST(AppendCommaList, TrimsDropsEmptyItemsAndAppends) {
  std::vector<std::string> list = {"a"};
  detail::AppendCommaList(list, " 10.0.0.5:7449, ,quic/10.0.0.6:7449,\t");
  detail::AppendCommaList(list, "");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "10.0.0.5:7449", "quic/10.0.0.6:7449"}));
}

// Only an optional "quic/" scheme and dotted IPv4 are taken: "tcp/", host names, leading zeros and
// a leading blank all fail as an invalid IP.
TEST(ValidateIpv4HostPortEndpoint, EndpointForms) {
  const struct {
    const char* endpoint;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"10.0.0.1:7449", nullptr},
      {"quic/10.0.0.1:7449", nullptr},
      {"0.0.0.0:1", nullptr},
      {"255.255.255.255:65535", nullptr},
      {"10.0.0.1", "(expected IP:port, e.g. 203.0.113.10:7449)"},
      {"10.0.0.1:", "(expected IP:port, e.g. 203.0.113.10:7449)"},
      {":7449", "(expected IP:port, e.g. 203.0.113.10:7449)"},
      {"quic/", "(expected IP:port, e.g. 203.0.113.10:7449)"},
      {"192.168.001.1:7449", "(IP address is invalid)"},
      {"256.1.1.1:7449", "(IP address is invalid)"},
      {"router.example:7449", "(IP address is invalid)"},
      {"tcp/10.0.0.1:7449", "(IP address is invalid)"},
      {" 10.0.0.1:7449", "(IP address is invalid)"},
      {"10.0.0.1:7a49", "(port number is invalid)"},
      {"10.0.0.1:123456", "(port number is invalid)"},
      {"10.0.0.1:+744", "(port number is invalid)"},
      {"10.0.0.1:0", "(port number is out of range)"},
      {"10.0.0.1:65536", "(port number is out of range)"},
  };
  for (const auto& c : cases) {
    if (c.reason == nullptr) {
      EXPECT_NO_THROW(ValidateIpv4HostPortEndpoint(c.endpoint)) << c.endpoint;
    } else {
      SCOPED_TRACE(c.endpoint);
      ExpectThrowText<std::invalid_argument>([&] { ValidateIpv4HostPortEndpoint(c.endpoint); },
                                             std::string("invalid IP or port format: \"") + c.endpoint + "\" " + c.reason);
    }
  }
}

// The reserved token, bare or with "quic/", is valid only as the sole servers entry, and it is
// matched case-sensitively.
TEST(ValidateNetworkCfgProEndpoints, ReservedTokenAloneOnly) {
  NetworkCfgPro cfg;
  for (const char* token : {"tavrel", "quic/tavrel"}) {
    cfg.servers = {token};
    EXPECT_NO_THROW(ValidateNetworkCfgProEndpoints(cfg)) << token;
  }
  cfg.servers = {"10.0.0.5:7449", "tavrel"};
  ExpectThrowText<std::invalid_argument>(
      [&] { ValidateNetworkCfgProEndpoints(cfg); },
      "invalid IP or port format: reserved token \"tavrel\" must be the only servers= value");
  // "Tavrel" is not the token, so it is checked as an endpoint and fails for lacking a port.
  cfg.servers = {"Tavrel"};
  ExpectThrowText<std::invalid_argument>([&] { ValidateNetworkCfgProEndpoints(cfg); },
                                         "invalid IP or port format: \"Tavrel\" (expected IP:port, e.g. 203.0.113.10:7449)");
}

// The reader on a stream, as the fuzz target drives it: the line rules alone.
TEST(ParseNetworkCfgPro, KeepsTheValueAfterTheFirstEquals) {
  // A stream read runs no record checks: the TLS files do not exist, yet no error is raised.
  std::istringstream in("namespace_prefix = a=b\nclient_private_key = k.pem # the key\n");
  const NetworkCfgPro cfg = detail::ParseNetworkCfgPro(in, "/conf");
  // Only the first "=" splits key from value, so "a=b" survives, and the trailing comment is
  // stripped before "k.pem" is joined to "/conf".
  EXPECT_EQ(cfg.namespace_prefix, "a=b");
  EXPECT_EQ(cfg.client_private_key, "/conf/k.pem");
}

}  // namespace
}  // namespace tavrel::teleop_service
