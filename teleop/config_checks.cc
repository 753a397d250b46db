// GCC 12 reports a false maybe-uninitialized inside <regex>'s std::function
// state when building with AddressSanitizer; nothing in this file is affected.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "teleop/config_checks.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <filesystem>
#include <regex>

#include "teleop/client_types.h"

namespace tavrel {

namespace {

// Each interface has an entry named after it in this folder; the check only looks for that entry.
constexpr const char* kInterfaceFolder = "/sys/class/net";

}  // namespace

namespace teleop_service {

// Copies byte by byte. Bytes 0x00 to 0x1f and 0x7f become four characters, so a newline becomes
// "\x0a". Bytes from 0x80 up pass unchanged, so UTF-8 text keeps its form.
std::string PrintableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "." alone is refused because it names the folder itself. For example "eth0" and "br-lan.1" pass,
// "eth 0" fails on the blank and "a..b" fails on "..".
bool IsAllowedInterfaceName(const std::string& name) {
  // The kernel keeps names below 16 bytes; ".." would leave the folder.
  if (name.empty() || name.size() > 15 || name == "." || name.find("..") != std::string::npos) {
    return false;
  }
  for (unsigned char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '.' || c == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

void CheckInterfaceNames(const std::vector<std::string>& names, const std::string& tag) {
  for (const std::string& name : names) {
    // An empty name gets its own message before the general form check.
    if (name.empty()) {
      throw std::invalid_argument(tag + " WAN interface name is empty.");
    }
    if (!IsAllowedInterfaceName(name)) {
      throw std::invalid_argument(tag + " Invalid WAN interface name: " + PrintableText(name) + ".");
    }
  }
}

void validateWanInterfaceWhitelistIn(const std::vector<std::string>& names, const std::string& tag,
                                     const std::string& interface_folder) {
  namespace fs = std::filesystem;
  for (const std::string& name : names) {
    // A name's form is checked before it is joined to the folder, so something like "../x" never
    // reaches the file system. Only allowed characters can then appear unescaped in the message
    // below.
    CheckInterfaceNames({name}, tag);
    const fs::path entry = fs::path(interface_folder) / name;
    // Follows the link each entry is, so a dangling one counts as absent;
    // errors other than absence throw filesystem_error.
    if (!fs::exists(fs::status(entry))) {
      throw std::invalid_argument(tag + " WAN interface does not exist: " + name + ".");
    }
  }
}

void validateWanInterfaceWhitelist(const std::vector<std::string>& names, const std::string& tag) {
  validateWanInterfaceWhitelistIn(names, tag, kInterfaceFolder);
}

}  // namespace teleop_service

namespace qov_client {

namespace {

constexpr const char* kNetworkTag = "[tavrel::qov::NetworkConfig]";

const std::regex& Ipv4Pattern() {
  // Compiled once; matching through a const regex is safe from any thread.
  static const std::regex pattern(
      R"((25[0-5]|2[0-4][0-9]|1[0-9]{1,2}|[1-9][0-9]?|0)(\.(25[0-5]|2[0-4][0-9]|1[0-9]{1,2}|[1-9][0-9]?|0)){3})",
      std::regex::ECMAScript);
  return pattern;
}

void CheckAddresses(const std::vector<std::string>& entries, const char* list_name) {
  for (const std::string& entry : entries) {
    if (!IsIpv4Address(entry)) {
      // The bad entry goes only to the log, escaped; the exception names just the list.
      spdlog::error("Invalid IPv4 address:[{}]", teleop_service::PrintableText(entry));
      throw std::invalid_argument(std::string(kNetworkTag) + " Invalid IPv4 address in " +
                                  list_name + ".");
    }
  }
}

}  // namespace

bool IsIpv4Address(const std::string& text) { return std::regex_match(text, Ipv4Pattern()); }

void validateNetworkConfig(const std::vector<std::string>& whitelist) {
  CheckAddresses(whitelist, "network_interface_whitelist");
}

void validateNetworkConfig(const qov::NetworkCfgStd& cfg) {
  teleop_service::validateWanInterfaceWhitelist(cfg.wan_interface_whitelist, kNetworkTag);
  CheckAddresses(cfg.lan_interface_whitelist, "lan_interface_whitelist");
  if (!IsIpv4Address(cfg.public_ipv4_address)) {
    spdlog::error("Invalid IPv4 address:[{}]", teleop_service::PrintableText(cfg.public_ipv4_address));
    throw std::invalid_argument(std::string(kNetworkTag) + " Invalid public IPv4 address.");
  }
  // Rejects 0 and anything above 65535.
  if (cfg.listening_port < 1 || cfg.listening_port > 65535) {
    spdlog::error("Invalid listening_port:[{}], expected port range: [1,65535]",
                  cfg.listening_port);
    throw std::invalid_argument(std::string(kNetworkTag) + " Invalid listening_port.");
  }
}

// Drops spaces and tabs and turns underscores into dashes; for example "AB_12 3" becomes "AB-123".
std::string ComparableSerial(const std::string& serial_number) {
  std::string out;
  out.reserve(serial_number.size());
  for (char c : serial_number) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

void CheckDistinctSerials(const std::vector<std::string>& serials, const std::string& list_name,
                          const std::string& tag) {
  std::set<std::string> seen;
  for (const std::string& serial : serials) {
    const std::string robot = ComparableSerial(serial);
    // insert reports false when an equal form is already in the set. The message shows the
    // compared form, so "X_1" and "X-1" collide and are reported as "X-1".
    if (!seen.insert(robot).second) {
      throw std::invalid_argument(tag + " Robot [" + teleop_service::PrintableText(robot) +
                                  "] appears more than once in " + list_name +
                                  ", one robot cannot take two places");
    }
  }
}

void CheckDistinctSerials(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::string& list_name, const std::string& tag) {
  std::vector<std::string> serials;
  // Both members of every pair go into one list, so {("A","B"),("B","C")} throws on B.
  for (const auto& [first, second] : pairs) {
    serials.push_back(first);
    serials.push_back(second);
  }
  CheckDistinctSerials(serials, list_name, tag);
}

void CheckMaxContactWrench(const std::array<double, 6>& max_wrench, const std::string& tag) {
  // Three separate passes give the errors a fixed priority: {-1, NaN, ...} reports the non-finite
  // value, not the negative one.
  for (double v : max_wrench) {
    if (!std::isfinite(v)) {
      throw std::invalid_argument(tag + " Input parameter [max_wrench] contains a non-finite value");
    }
  }
  for (double v : max_wrench) {
    if (v < 0.0) throw std::invalid_argument(tag + " Input parameter [max_wrench] contains negative value");
  }
  // The robot is sent 32-bit floats.
  for (double v : max_wrench) {
    // Largest float is about 3.4e38; a value above it could not be sent as a float.
    if (v > static_cast<double>(std::numeric_limits<float>::max())) {
      throw std::invalid_argument(tag + " Input parameter [max_wrench] contains value outside the valid range");
    }
  }
}

int getRobotModel(const std::string& model_name) {
  for (std::size_t i = 0; i < kRobotModelNames.size(); ++i) {
    // Exact, case-sensitive match, so "kappa1" maps to 0 just as "Unknown" does.
    if (model_name == kRobotModelNames[i]) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

std::string RetagMessage(const std::string& tag, const std::string& what) {
  // Only the first "]" counts, and the text after it keeps its leading blank. With tag "[T]", "[A]
  // bad" becomes "[T] bad" and "no tag" becomes "[T]no tag".
  const auto end_of_tag = what.find(']');
  return end_of_tag == std::string::npos ? tag + what : tag + what.substr(end_of_tag + 1);
}

}  // namespace qov_client
}  // namespace tavrel
