// Network-setting checks, robot-model lookup and error re-tagging.
#include "teleop/config_checks.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "common/capture.h"
#include "common/expect.h"

namespace tavrel::qov_client {
namespace {

namespace fs = std::filesystem;
using teleop_service::validateWanInterfaceWhitelist;
using teleop_service::validateWanInterfaceWhitelistIn;
using teleop_service::CheckInterfaceNames;
using teleop_service::IsAllowedInterfaceName;

using test::LogCapture;

// Runs fn, expects std::invalid_argument with exactly `message`.
template <typename Fn>
void ExpectInvalid(Fn&& fn, const std::string& message) {
  // The callable is forwarded unchanged to the shared helper, so both the thrown type,
  // std::invalid_argument, and its what() text are checked.
  test::ExpectThrowText<std::invalid_argument>(std::forward<Fn>(fn), message);
}

// Tests that need a real interface use "lo" and call this first, so they are skipped, not failed,
// on hosts whose sysfs has no loopback entry.
bool HaveLoopback() { return fs::exists("/sys/class/net/lo"); }

TEST(Ipv4Check, AcceptsOnlyPlainDottedQuads) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.2.102", true}, {"10.42.0.1", true},     {"0.0.0.0", true},
      {"255.255.255.255", true}, {"199.99.9.0", true},  {"249.200.100.10", true},
      {"256.1.1.1", false},    {"1.2.3.256", false},    {"01.2.3.4", false},
      {"1.2.3.00", false},     {"1.2.3", false},        {"1.2.3.4.5", false},
      {" 1.2.3.4", false},     {"1.2.3.4 ", false},     {"enp3s0", false},
      {"", false},             {"-1.2.3.4", false},     {"+1.2.3.4", false},
      {"1..2.3", false},       {"1.2.3.", false},       {"1,2,3,4", false},
      {"1.2.3.4\n", false},    {"1a2.3.4.5", false},    {"1000.1.1.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIpv4Address(c.text), c.ok) << "'" << c.text << "'";
  }
  EXPECT_FALSE(IsIpv4Address(std::string("1.2.3.4\0", 8)));
}

// Only "bad" shows up in the log and "worse" never does, so the list check throws at the first
// invalid entry.
TEST(ValidateNetworkConfigWhitelist, StopsAtTheFirstBadAddress) {
  EXPECT_NO_THROW(validateNetworkConfig(std::vector<std::string>{}));
  EXPECT_NO_THROW(validateNetworkConfig(std::vector<std::string>{"10.42.0.1", "192.168.2.102"}));
  // The capture is made before the failing call so the error line that the check logs lands in it.
  LogCapture log;
  ExpectInvalid(
      [] { validateNetworkConfig(std::vector<std::string>{"10.42.0.1", "bad", "worse"}); },
      "[tavrel::qov::NetworkConfig] Invalid IPv4 address in network_interface_whitelist.");
  EXPECT_EQ(log.text(), "error|Invalid IPv4 address:[bad]\n");
}

// This baseline passes every check. Each case below edits only what it needs, so a failure points
// at that edit.
qov::NetworkCfgStd GoodCfg() {
  qov::NetworkCfgStd cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "203.0.113.7";
  cfg.listening_port = 7447;
  cfg.lan_interface_whitelist = {"10.42.0.1"};
  return cfg;
}

// Each failing case also breaks every field checked after it, so the expected message proves the
// order: WAN names, then LAN addresses, then the public address, then the port.
TEST(ValidateNetworkConfigStd, ChecksInOrderAndStopsAtTheFirstFailure) {
  const struct {
    const char* name;
    std::function<void(qov::NetworkCfgStd&)> edit;
    const char* message;  // empty: accepted
    const char* log;
  } cases[] = {
      {"good", [](qov::NetworkCfgStd&) {}, "", ""},
      {"client side, same checks", [](qov::NetworkCfgStd& c) { c.is_tcp_server = false; }, "", ""},
      {"empty whitelists", [](qov::NetworkCfgStd& c) { c.lan_interface_whitelist.clear(); }, "",
       ""},
      {"default record fails at the public address",
       [](qov::NetworkCfgStd& c) { c = qov::NetworkCfgStd{}; },
       "[tavrel::qov::NetworkConfig] Invalid public IPv4 address.",
       "error|Invalid IPv4 address:[]\n"},
      {"WAN names come first",
       [](qov::NetworkCfgStd& c) {
         // The empty WAN name is reported even though the LAN list, public address and port are
         // bad too. The expected log is empty, so this failure throws without logging.
         c.wan_interface_whitelist = {""};
         c.lan_interface_whitelist = {"bad"};
         c.public_ipv4_address = "bad";
         c.listening_port = 0;
       },
       "[tavrel::qov::NetworkConfig] WAN interface name is empty.", ""},
      {"then LAN addresses",
       [](qov::NetworkCfgStd& c) {
         // The first address is valid. Only the second, whose last octet is 256, is named in the
         // log.
         c.lan_interface_whitelist = {"10.42.0.1", "10.42.0.256"};
         c.public_ipv4_address = "bad";
         c.listening_port = 0;
       },
       "[tavrel::qov::NetworkConfig] Invalid IPv4 address in lan_interface_whitelist.",
       "error|Invalid IPv4 address:[10.42.0.256]\n"},
      {"then the public address",
       [](qov::NetworkCfgStd& c) {
         c.public_ipv4_address = "203.0.113";
         c.listening_port = 0;
       },
       "[tavrel::qov::NetworkConfig] Invalid public IPv4 address.",
       "error|Invalid IPv4 address:[203.0.113]\n"},
      {"then the port", [](qov::NetworkCfgStd& c) { c.listening_port = 0; },
       "[tavrel::qov::NetworkConfig] Invalid listening_port.",
       "error|Invalid listening_port:[0], expected port range: [1,65535]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config and a fresh capture on each pass keep one case's edits and log lines out of
    // the next.
    qov::NetworkCfgStd cfg = GoodCfg();
    c.edit(cfg);
    LogCapture log;
    // An empty expected message means the case must be accepted and, through the expected log of
    // "", must log nothing.
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(validateNetworkConfig(cfg));
    } else {
      ExpectInvalid([&] { validateNetworkConfig(cfg); }, c.message);
    }
    EXPECT_EQ(log.text(), c.log);
  }
}

// Both ends of 1..65535 are inclusive. The refused 4294967295 is logged in full, so the log shows
// the raw 32-bit value.
TEST(ValidateNetworkConfigStd, PortBounds) {
  const struct {
    std::uint32_t port;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {80, true}, {65535, true}, {65536, false}, {4294967295u, false}};
  for (const auto& c : cases) {
    qov::NetworkCfgStd cfg = GoodCfg();
    cfg.listening_port = c.port;
    LogCapture log;
    if (c.ok) {
      EXPECT_NO_THROW(validateNetworkConfig(cfg)) << c.port;
      EXPECT_EQ(log.text(), "");
    } else {
      ExpectInvalid([&] { validateNetworkConfig(cfg); },
                    "[tavrel::qov::NetworkConfig] Invalid listening_port.");
      EXPECT_EQ(log.text(), "error|Invalid listening_port:[" + std::to_string(c.port) +
                                "], expected port range: [1,65535]\n");
    }
  }
}

// With "lo" first, the missing second name still fails, so every entry is checked for existence,
// not just the first.
TEST(ValidateNetworkConfigStd, ExistingWanInterfacePasses) {
  if (!HaveLoopback()) GTEST_SKIP() << "no loopback entry in /sys/class/net";
  qov::NetworkCfgStd cfg = GoodCfg();
  cfg.wan_interface_whitelist = {"lo"};
  EXPECT_NO_THROW(validateNetworkConfig(cfg));
  cfg.wan_interface_whitelist = {"lo", "tavrelnone0"};
  ExpectInvalid([&] { validateNetworkConfig(cfg); },
                "[tavrel::qov::NetworkConfig] WAN interface does not exist: tavrelnone0.");
}

// The message appends "." after the name, so ".." reads "...". Control bytes are shown as
// lower-case \xNN ("lo\n" gives "lo\x0a"), while the UTF-8 bytes of "eth\xc3\xa9" appear
// unescaped. Sixteen characters is one too many.
TEST(ValidateWanInterfaceWhitelist, RefusesEmptyForeignAndMissingNames) {
  const std::string tag = "[tavrel::qov::NetworkConfigStd]";
  EXPECT_NO_THROW(validateWanInterfaceWhitelist({}, tag));
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"", tag + " WAN interface name is empty."},
      {"tavrelnone0", tag + " WAN interface does not exist: tavrelnone0."},
      {"..", tag + " Invalid WAN interface name: ..."},
      {".", tag + " Invalid WAN interface name: .."},
      {"../net/lo", tag + " Invalid WAN interface name: ../net/lo."},
      {"lo/..", tag + " Invalid WAN interface name: lo/..."},
      {"/sys/class/net/lo", tag + " Invalid WAN interface name: /sys/class/net/lo."},
      {"lo/", tag + " Invalid WAN interface name: lo/."},
      {"x..y", tag + " Invalid WAN interface name: x..y."},
      {"l o", tag + " Invalid WAN interface name: l o."},
      {"lo\n", tag + " Invalid WAN interface name: lo\\x0a."},
      {std::string("lo\0x", 4), tag + " Invalid WAN interface name: lo\\x00x."},
      // Only letters, digits, "_", "." and "-", at most 15 of them.
      {"abcdefghijklmnop", tag + " Invalid WAN interface name: abcdefghijklmnop."},
      {"eth0;reboot", tag + " Invalid WAN interface name: eth0;reboot."},
      {"eth0#x", tag + " Invalid WAN interface name: eth0#x."},
      {"$(id)", tag + " Invalid WAN interface name: $(id)."},
      {"eth\"0", tag + " Invalid WAN interface name: eth\"0."},
      {"eth\xc3\xa9", tag + " Invalid WAN interface name: eth\xc3\xa9."},
  };
  // Each name is tested alone in a one-element list, so its message is not masked by another
  // entry.
  for (const auto& c : cases) {
    ExpectInvalid([&] { validateWanInterfaceWhitelist({c.name}, tag); }, c.message);
  }
}

TEST(IsAllowedInterfaceName, AcceptsUsualKernelNames) {
  // "enp3s0f1.100" shows that dots, and "abcdefghijklmno" shows that exactly 15 characters, are
  // allowed.
  for (const char* name : {"lo", "eth0", "enp3s0f1.100", "wan_1", "br-lan", "abcdefghijklmno"}) {
    EXPECT_TRUE(IsAllowedInterfaceName(name)) << name;
  }
  // The form alone: the name need not exist here.
  EXPECT_NO_THROW(CheckInterfaceNames({"eth7", "wlan0"}, "[T]"));
  // "eth7" passes the form check, so the error names the second entry.
  ExpectInvalid([] { CheckInterfaceNames({"eth7", "eth 7"}, "[T]"); }, "[T] Invalid WAN interface name: eth 7.");
}

// Duplicates are accepted. In the second list the existence failure of "nope9" comes before the
// later empty name, so each name is fully checked before the next one is looked at.
TEST(ValidateWanInterfaceWhitelist, ChecksNamesInListOrder) {
  if (!HaveLoopback()) GTEST_SKIP() << "no loopback entry in /sys/class/net";
  const std::string tag = "[T]";
  EXPECT_NO_THROW(validateWanInterfaceWhitelist({"lo", "lo"}, tag));
  ExpectInvalid([&] { validateWanInterfaceWhitelist({"lo", "", "../lo"}, tag); },
                "[T] WAN interface name is empty.");
  ExpectInvalid([&] { validateWanInterfaceWhitelist({"lo", "nope9", ""}, tag); },
                "[T] WAN interface does not exist: nope9.");
}

// In a folder the test controls: links are followed, and an entry reached
// by leaving the folder is refused even though it exists.
TEST(ValidateWanInterfaceWhitelist, FollowsLinksAndStaysInTheFolder) {
  // The pid in the folder name keeps concurrent test processes apart, and the first remove_all
  // clears anything left under the same name.
  const fs::path root = fs::temp_directory_path() / ("tavrel-teleop-net-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "net");
  fs::create_directories(root / "devices" / "eth7");
  fs::create_directories(root / "outside");
  // net/eth7 is a directory link leading outside net and is accepted. dangling0 points at a
  // missing target, so it counts as not existing.
  fs::create_directory_symlink(root / "devices" / "eth7", root / "net" / "eth7");
  fs::create_symlink(root / "devices" / "gone", root / "net" / "dangling0");
  const std::string folder = (root / "net").string();

  EXPECT_NO_THROW(validateWanInterfaceWhitelistIn({"eth7"}, "[T]", folder));
  ExpectInvalid([&] { validateWanInterfaceWhitelistIn({"dangling0"}, "[T]", folder); },
                "[T] WAN interface does not exist: dangling0.");
  // root/outside exists, but "../outside" is refused on its form, before any existence check.
  ExpectInvalid([&] { validateWanInterfaceWhitelistIn({"../outside"}, "[T]", folder); },
                "[T] Invalid WAN interface name: ../outside.");
  fs::remove_all(root);
}

// Lookup is an exact, case-sensitive match with no trimming. Every unmatched name, including
// "Kappa9" and the empty string, gives 0.
TEST(GetRobotModel, ExactNamesOnly) {
  const struct {
    const char* name;
    int index;
  } cases[] = {{"Kappa1", 1}, {"Kappa4", 4}, {"Kappa8", 8}, {"Unknown", 0}, {"", 0},
               {"kappa1", 0}, {"KAPPA1", 0}, {"Kappa9", 0}, {"Kappa1 ", 0}, {"Kappa", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(getRobotModel(c.name), c.index) << "'" << c.name << "'";
  }
}

// Holding std::type_info by reference is fine, because typeid results live for the whole program.
struct RetagCase {
  const char* name;
  std::function<void()> raise;
  const std::type_info& type;
  const char* message;
};

// The rule traced here: everything up to and including the first ']' is replaced by the tag and
// the rest is kept verbatim. "[x]d" becomes tag + "d". Text with no ']' is kept whole after the
// tag. Other logic_error and runtime_error subclasses collapse to their base.
TEST(RethrowWithTag, EachExceptionKind) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN]";
  const RetagCase cases[] = {
      {"invalid argument", [] { throw std::invalid_argument("[tavrel::mox::Robot] Bad size"); },
       typeid(std::invalid_argument), "[tavrel::qov::TransparentCartesianTeleopLAN] Bad size"},
      {"logic error", [] { throw std::logic_error("[tavrel::mox::Robot::Stop] Wrong mode"); },
       typeid(std::logic_error), "[tavrel::qov::TransparentCartesianTeleopLAN] Wrong mode"},
      {"length error becomes a plain logic error",
       [] { throw std::length_error("[tavrel::mox::Robot] Too long"); }, typeid(std::logic_error),
       "[tavrel::qov::TransparentCartesianTeleopLAN] Too long"},
      {"out of range becomes a plain logic error",
       [] { throw std::out_of_range("[x] Index"); }, typeid(std::logic_error),
       "[tavrel::qov::TransparentCartesianTeleopLAN] Index"},
      {"domain error becomes a plain logic error", [] { throw std::domain_error("[x]d"); },
       typeid(std::logic_error), "[tavrel::qov::TransparentCartesianTeleopLAN]d"},
      {"runtime error",
       [] { throw std::runtime_error("[tavrel::mox::Robot] Failed to obtain robot information"); },
       typeid(std::runtime_error),
       "[tavrel::qov::TransparentCartesianTeleopLAN] Failed to obtain robot information"},
      {"overflow error becomes a plain runtime error",
       [] { throw std::overflow_error("[a] b"); }, typeid(std::runtime_error),
       "[tavrel::qov::TransparentCartesianTeleopLAN] b"},
      {"text without a bracket keeps all of it",
       [] { throw std::runtime_error("No reply from the robot"); }, typeid(std::runtime_error),
       "[tavrel::qov::TransparentCartesianTeleopLAN]No reply from the robot"},
      {"only the first bracket counts",
       [] { throw std::invalid_argument("[a] value [3] out of range]"); },
       typeid(std::invalid_argument),
       "[tavrel::qov::TransparentCartesianTeleopLAN] value [3] out of range]"},
      {"empty text", [] { throw std::logic_error(""); }, typeid(std::logic_error),
       "[tavrel::qov::TransparentCartesianTeleopLAN]"},
      {"bracket at the end", [] { throw std::runtime_error("[only a tag]"); },
       typeid(std::runtime_error), "[tavrel::qov::TransparentCartesianTeleopLAN]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      RethrowWithTag(tag, c.raise);
      // Reached only if RethrowWithTag returned normally, which every case here must not do.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      // typeid on a polymorphic reference yields the dynamic type, so a length_error left as is
      // would fail here although it is a logic_error.
      EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// std::system_error derives from runtime_error and is re-thrown as a plain one.
TEST(RethrowWithTag, SystemErrorIsARuntimeError) {
  try {
    RethrowWithTag("[T]", [] { throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), "[x] lock"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    // The library may append the error code's own text to what(), so only the prefix is compared,
    // through rfind at position 0.
    EXPECT_EQ(std::string(e.what()).rfind("[T] lock", 0), 0u) << e.what();
  }
}

TEST(RethrowWithTag, OtherExceptionsPassUnchanged) {
  // Exceptions outside the std::logic_error and std::runtime_error families, and non-class throws
  // such as an int, leave unchanged.
  EXPECT_THROW(RethrowWithTag("[T]", [] { throw std::bad_alloc(); }), std::bad_alloc);
  try {
    RethrowWithTag("[T]", [] { throw 42; });
    ADD_FAILURE() << "nothing thrown";
  } catch (int v) {
    EXPECT_EQ(v, 42);
  }
}

TEST(RethrowWithTag, ReturnsTheResult) {
  EXPECT_EQ(RethrowWithTag("[T]", [] { return 7; }), 7);
  EXPECT_EQ(RethrowWithTag("[T]", [] { return std::string("ok"); }), "ok");
  int target = 1;
  // The result is forwarded as the callable's own type, so a returned int& still refers to target
  // and writing through it changes target.
  int& ref = RethrowWithTag("[T]", [&]() -> int& { return target; });
  ref = 5;
  EXPECT_EQ(target, 5);
  int calls = 0;
  // A void callable is allowed and runs exactly once.
  RethrowWithTag("[T]", [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavrel::qov_client
