// Router probe with a scripted `ping` first on PATH: the command it is
// given, how its output is read, and how the fastest candidate is picked.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "teleop_service/router_probe.h"
#include "teleop_service/session_config.h"
#include "teleop_service/support.h"

namespace tavrel::teleop_service {
namespace {

using wan_test::ScratchDir;
namespace fs = std::filesystem;

// Logs "<arguments>|LC_ALL=<value>" and then runs reply/<host>@<interface>
// if it exists; without one it fails like a ping that got no answer.
constexpr const char* kFakePing = R"(#!/bin/sh
iface=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-I" ]; then iface="$a"; fi
  prev="$a"
  host="$a"
done
printf '%s|LC_ALL=%s\n' "$*" "$LC_ALL" >> "$FAKE_PING_DIR/calls.log"
reply="$FAKE_PING_DIR/reply/$host@$iface"
[ -f "$reply" ] || exit 1
. "$reply"
)";

class FakePing : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path ping = dir_.Write("bin/ping", kFakePing);
    ::chmod(ping.c_str(), 0755);
    fs::create_directories(dir_.path() / "reply");
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_PING_DIR", dir_.path().c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);  // must not reach ping
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAKE_PING_DIR");
    ::unsetenv("LC_ALL");
  }

  // A reply: the shell lines run by the fake for this host and interface.
  void Reply(const std::string& host, const std::string& iface, const std::string& lines) {
    dir_.Write("reply/" + host + "@" + iface, lines + "\n");
  }
  void Answer(const std::string& host, const std::string& iface, const std::string& time_text) {
    Reply(host, iface,
          "echo 'PING " + host + " 56(84) bytes of data.'\necho '64 bytes from " + host +
              ": icmp_seq=1 ttl=64 time=" + time_text + "'\nexit 0");
  }

  std::vector<std::string> Calls() const {
    std::ifstream in(dir_.path() / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  ScratchDir dir_;
  std::string saved_path_;
};

TEST_F(FakePing, ArgumentVectorOptionsAndLocale) {
  Answer("10.0.0.5", "eth1", "12.9 ms");
  EXPECT_EQ(detail::IcmpProbeRttMs("10.0.0.5", 500, "eth1"), 12);
  Answer("10.0.0.6", "", "3 ms");
  EXPECT_EQ(detail::IcmpProbeRttMs("10.0.0.6", 1001, ""), 3);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"-c 1 -W 1 -I eth1 10.0.0.5|LC_ALL=C", "-c 1 -W 2 10.0.0.6|LC_ALL=C"}));
}

TEST(PingWaitSeconds, RoundsUpToWholeSecondsAtLeastOne) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {500, 1}, {1000, 1}, {1001, 2}, {2500, 3},
                                                 {4294967295u, 4294968u}};
  for (const auto& [ms, s] : cases) {
    EXPECT_EQ(detail::PingWaitSeconds(ms), s) << ms;
  }
}

TEST_F(FakePing, ReadsTheFirstTimeOfASuccessfulRun) {
  const struct {
    const char* what;
    std::string lines;
    int64_t rtt;
  } cases[] = {
      {"fraction truncated", "echo 'time=12.9 ms'", 12},
      {"below one millisecond", "echo 'time=0.4 ms'", 0},
      {"no blank before ms", "echo 'x time=7ms y'", 7},
      {"first of two", "echo 'time=5 ms'; echo 'time=1 ms'", 5},
      {"no time printed", "echo 'PING 10.0.0.5'", -1},
      {"not a number", "echo 'time=abc ms'", -1},
      {"time printed but failed", "echo 'time=3 ms'; exit 1", -1},
      {"killed by a signal", "echo 'time=3 ms'; kill -9 $$", -1},
      {"a long report", "i=0; while [ $i -lt 2000 ]; do echo 'padding padding padding'; i=$((i+1)); done; "
                        "echo 'time=9.1 ms'", 9},
  };
  for (const auto& c : cases) {
    Reply("10.0.0.5", "", c.lines);
    EXPECT_EQ(detail::IcmpProbeRttMs("10.0.0.5", 500, ""), c.rtt) << c.what;
  }
}

// The host and interface reach ping only in allowed forms, so no text from
// the settings can become another option or another command.
TEST_F(FakePing, RefusedHostsAndInterfacesNeverRunPing) {
  const struct {
    std::string host;
    std::string iface;
  } refused[] = {
      {"10.0.0.5;touch x", ""}, {"-f", ""}, {"$(id)", ""}, {"router.example", ""}, {"", ""}, {"10.0.0.05", ""},
      {"10.0.0.5", "eth0 -f"}, {"10.0.0.5", "eth0;id"}, {"10.0.0.5", "abcdefghijklmnop"}, {"10.0.0.5", "../x"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(detail::IcmpProbeRttMs(r.host, 500, r.iface), -1) << r.host << " / " << r.iface;
  }
  EXPECT_TRUE(Calls().empty());
  // A built-in router's host name is probed.
  const std::string builtin = detail::CandidateHost(kDefaultRouters.front());
  Answer(builtin, "", "4 ms");
  EXPECT_EQ(detail::IcmpProbeRttMs(builtin, 500, ""), 4);
}

TEST_F(FakePing, APingThatHangsIsEnded) {
  Reply("10.0.0.5", "", "exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::IcmpProbeRttMs("10.0.0.5", 500, "", 200), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(CandidateHost, OnlyTheHostIsProbed) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5", "10.0.0.5"}, {"quic/10.0.0.5:7449", "10.0.0.5"}, {"10.0.0.5:7449", "10.0.0.5"},
      {"quic/router-1.tavrel.invalid:7449", "router-1.tavrel.invalid"}, {"a/b/c:1:2", "b/c:1"}};
  for (const auto& [candidate, host] : cases) {
    EXPECT_EQ(detail::CandidateHost(candidate), host) << candidate;
  }
}

TEST_F(FakePing, FewerThanTwoCandidatesNeedNoProbe) {
  EXPECT_EQ(ProbeFastestRouter({}, 500, {}), "");
  EXPECT_EQ(ProbeFastestRouter({"quic/10.0.0.9:7449"}, 500, {}), "quic/10.0.0.9:7449");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(FakePing, FastestCandidateAsGiven) {
  Answer("10.0.0.5", "", "30.2 ms");
  Answer("10.0.0.6", "", "0.4 ms");
  Answer("10.0.0.7", "", "5 ms");
  EXPECT_EQ(ProbeFastestRouter({"10.0.0.5", "quic/10.0.0.6:7449", "10.0.0.7:7449"}, 500, {}), "quic/10.0.0.6:7449");
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(FakePing, NoAnswerGivesTheFirstCandidate) {
  EXPECT_EQ(ProbeFastestRouter({"quic/10.0.0.5:7449", "10.0.0.6:7449"}, 500, {}), "quic/10.0.0.5:7449");
  EXPECT_EQ(Calls().size(), 2u);
}

// The second candidate answers at once. The first answers the same time only
// once the second's probe thread has ended, that is after that thread has
// had its turn at the result, so the order is certain however late either
// process starts. The fakes use shell built-ins where they can (a loaded
// machine starts processes slowly) and give up waiting well inside the
// probe's time-out.
TEST_F(FakePing, EqualTimesKeepTheOneThatAnsweredFirst) {
  {
    std::ofstream before(dir_.path() / "threads.before");
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      before << task.path().filename().string() << " ";
    }
  }
  Reply("10.0.0.5", "", R"(read up rest < /proc/uptime
end=$((${up%.*} + 15))
read before < "$FAKE_PING_DIR/threads.before"
while :; do
  if [ -f "$FAKE_PING_DIR/quick.answered" ]; then
    probe_threads=0
    for t in /proc/$PPID/task/*; do
      case " $before " in *" ${t##*/} "*) ;; *) probe_threads=$((probe_threads + 1)) ;; esac
    done
    [ $probe_threads -eq 1 ] && break
  fi
  read up rest < /proc/uptime
  [ ${up%.*} -lt $end ] || break
  sleep 0.01
done
: > "$FAKE_PING_DIR/slow.answered"
echo 'time=2 ms')");
  Reply("10.0.0.6", "", R"(: > "$FAKE_PING_DIR/quick.answered"
echo 'time=2 ms')");
  EXPECT_EQ(ProbeFastestRouter({"10.0.0.5:7449", "10.0.0.6:7449"}, 20000, {}), "10.0.0.6:7449");
  // Both answered: the choice was between equal times.
  EXPECT_TRUE(fs::exists(dir_.path() / "slow.answered"));
}

TEST_F(FakePing, EachInterfaceInTurnAndTheSmallestTime) {
  Answer("10.0.0.5", "ifb", "5 ms");  // answers only through ifb
  Answer("10.0.0.6", "ifa", "9 ms");
  Answer("10.0.0.6", "ifb", "6 ms");
  EXPECT_EQ(ProbeFastestRouter({"10.0.0.5:7449", "10.0.0.6:7449"}, 500, {"ifa", "ifb"}), "10.0.0.5:7449");
  Answer("10.0.0.6", "ifb", "3 ms");
  EXPECT_EQ(ProbeFastestRouter({"10.0.0.5:7449", "10.0.0.6:7449"}, 500, {"ifa", "ifb"}), "10.0.0.6:7449");
  // Per candidate the interfaces run one after another in list order.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 8u);
  for (const char* host : {"10.0.0.5", "10.0.0.6"}) {
    std::vector<std::string> mine;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(mine),
                 [&](const std::string& l) { return l.find(std::string(" ") + host + "|") != std::string::npos; });
    EXPECT_EQ(mine, (std::vector<std::string>{
                        std::string("-c 1 -W 1 -I ifa ") + host + "|LC_ALL=C",
                        std::string("-c 1 -W 1 -I ifb ") + host + "|LC_ALL=C",
                        std::string("-c 1 -W 1 -I ifa ") + host + "|LC_ALL=C",
                        std::string("-c 1 -W 1 -I ifb ") + host + "|LC_ALL=C",
                    }));
  }
}

// Candidates are probed at the same time: every ping has started before the
// first one ends. Each ping ends once all four have started (or after a bound
// well inside the probe's time-out), so probes run one after another would
// end before the next starts, however slowly processes start.
TEST_F(FakePing, CandidatesInParallel) {
  for (const char* host : {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}) {
    Reply(host, "", R"(echo start >> "$FAKE_PING_DIR/order.log"
read up rest < /proc/uptime
end=$((${up%.*} + 15))
while :; do
  started=0
  while read line; do [ "$line" = start ] && started=$((started + 1)); done < "$FAKE_PING_DIR/order.log"
  [ $started -ge 4 ] && break
  read up rest < /proc/uptime
  [ ${up%.*} -lt $end ] || break
  sleep 0.01
done
echo end >> "$FAKE_PING_DIR/order.log"
echo 'time=1 ms')");
  }
  ProbeFastestRouter({"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}, 20000, {});
  std::ifstream in(dir_.path() / "order.log");
  std::stringstream order;
  order << in.rdbuf();
  EXPECT_EQ(order.str(), "start\nstart\nstart\nstart\nend\nend\nend\nend\n");
}

// With auto-selection the configuration names the probe's winner alone.
TEST_F(FakePing, ConfigurationKeepsOnlyTheFastestRouter) {
  NetworkCfgPro cfg;
  cfg.root_ca_certificate = "ca.pem";
  cfg.client_certificate = "client.pem";
  cfg.client_private_key = "client.key";
  cfg.servers = {"quic/10.0.0.5:7449", "10.0.0.6:7449"};
  cfg.wan_interface_whitelist = {"ifa", "ifb"};
  cfg.probe_timeout_ms = 2500;
  Answer("10.0.0.5", "ifa", "20 ms");
  Answer("10.0.0.6", "ifb", "8 ms");
  EXPECT_NE(BuildQuicConfig(cfg).find("    endpoints: [\"quic/10.0.0.6:7449#iface=ifa\",\"quic/10.0.0.6:7449#iface=ifb\"],\n"),
            std::string::npos);
  EXPECT_EQ(Calls().front().rfind("-c 1 -W 3 -I ", 0), 0u);

  cfg.servers = {"tavrel"};
  cfg.wan_interface_whitelist.clear();
  const std::string third = detail::CandidateHost(kDefaultRouters[2]);
  Answer(third, "", "11 ms");
  EXPECT_NE(BuildQuicConfig(cfg).find("    endpoints: [\"" + kDefaultRouters[2] + "\"],\n"), std::string::npos);
}

// The host's own ping, where installed, against the loopback address.
TEST(HostPing, MeasuresTheLoopbackAddress) {
  if (!fs::exists("/usr/bin/ping") && !fs::exists("/bin/ping")) {
    GTEST_SKIP() << "no ping on this host";
  }
  EXPECT_GE(detail::IcmpProbeRttMs("127.0.0.1", 1000, ""), 0);
  EXPECT_GE(detail::IcmpProbeRttMs("127.0.0.1", 1000, "lo"), 0);
}

}  // namespace
}  // namespace tavrel::teleop_service
