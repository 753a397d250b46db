// Checks of teleoperation network settings and robot models, and the helper
// that reports errors from below under the caller's tag.
#pragma once

#include <tavrel/qov/data.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrel {

namespace teleop_service {

// An interface name that may be handed to the network stack and to other
// programs: 1 to 15 of the characters A-Z a-z 0-9 _ . - and never a "..",
// so it stays one entry of /sys/class/net.
bool IsAllowedInterfaceName(const std::string& name);

// Checks only the form of every name, in list order: std::invalid_argument
// "<tag> WAN interface name is empty." or "<tag> Invalid WAN interface name:
// <name>." at the first bad one. For names that need not exist here.
void CheckInterfaceNames(const std::vector<std::string>& names, const std::string& tag);

// Control characters of `text` shown as \xNN, so that a hostile
// value cannot forge lines in a message.
std::string PrintableText(const std::string& text);

// Every name must pass IsAllowedInterfaceName and have an entry in
// /sys/class/net.
// Throws std::invalid_argument whose text starts with `tag` at the first bad
// name; a file-system error other than absence (for example a folder that may
// not be searched) propagates as std::filesystem::filesystem_error.
void validateWanInterfaceWhitelist(const std::vector<std::string>& names, const std::string& tag);

// Same check against another folder; lets tests use a folder they control.
void validateWanInterfaceWhitelistIn(const std::vector<std::string>& names, const std::string& tag,
                                     const std::string& interface_folder);

}  // namespace teleop_service

namespace qov_client {

// True when `text` is a dotted IPv4 address: four decimal fields 0..255, no
// leading zeros, nothing before or after.
bool IsIpv4Address(const std::string& text);

// Every entry must be an IPv4 address; logs and throws std::invalid_argument
// at the first one that is not. An empty list passes.
void validateNetworkConfig(const std::vector<std::string>& whitelist);

// WAN interface names, LAN whitelist addresses, public address and listening
// port, in that order; logs and throws std::invalid_argument at the first failure.
void validateNetworkConfig(const qov::NetworkCfgStd& cfg);

// A serial number in the form that tells robots apart: blanks dropped, "_"
// read as "-" (how the robot client reads it).
std::string ComparableSerial(const std::string& serial_number);

// One robot in two places of one object would get two command streams:
// std::invalid_argument "<tag> Robot [<serial>] appears more than once in
// <list_name>, one robot cannot take two places" at the first serial seen a
// second time (compared as ComparableSerial, named that way). Pairs are
// compared over both of their members.
void CheckDistinctSerials(const std::vector<std::string>& serials, const std::string& list_name,
                          const std::string& tag);
void CheckDistinctSerials(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::string& list_name, const std::string& tag);

// A maximum contact wrench the robot may be sent: std::invalid_argument
// "<tag> Input parameter [max_wrench] contains a non-finite value", "...
// contains negative value" or, above the largest float, "... contains value
// outside the valid range".
void CheckMaxContactWrench(const std::array<double, 6>& max_wrench, const std::string& tag);

// Index of `model_name` in kRobotModelNames; 0 (unsupported) when absent.
int getRobotModel(const std::string& model_name);

// `tag` followed by the text of `what` after its first "]" (all of `what`
// when it holds no "]").
std::string RetagMessage(const std::string& tag, const std::string& what);

// Runs `fn` and returns its result. A std::invalid_argument, any other
// std::logic_error or any std::runtime_error it raises is raised again as a
// new std::invalid_argument, plain std::logic_error or plain
// std::runtime_error whose text carries `tag` in place of the original tag.
// Any other exception passes unchanged.
template <typename Fn>
decltype(auto) RethrowWithTag(const std::string& tag, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(RetagMessage(tag, e.what()));
  } catch (const std::logic_error& e) {
    throw std::logic_error(RetagMessage(tag, e.what()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(RetagMessage(tag, e.what()));
  }
}

}  // namespace qov_client
}  // namespace tavrel
