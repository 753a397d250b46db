/*
 * Builds a robot pair's key prefix from two serial numbers, each normalized first; a serial that
 * does not normalize throws std::invalid_argument.
 */
#include "teleop_service/pair_keys.h"

#include <stdexcept>

#include "teleop/config_checks.h"

namespace tavrel::teleop_service {

namespace {

bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string NormalizeSerialForKey(const std::string& serial_number) {
  std::string out;
  for (char c : serial_number) {
    if (c == ' ' || c == '\t') {
      continue;
    }
    out.push_back(c == '_' ? '-' : c);
  }
  const size_t sep = out.find('-');
  // E.g. " a_1" becomes "a-1" with sep 1, past index 0 and before the last character; "-1" and
  // "a-" fail here.
  bool valid = sep != std::string::npos && sep > 0 && sep + 1 < out.size();
  for (size_t i = 0; valid && i < out.size(); ++i) {
    valid = i == sep || IsAlnum(out[i]);
  }
  if (!valid) {
    throw std::invalid_argument("[tavrel::teleop_service::PairKeyBase] Invalid robot serial number: [" +
                                PrintableText(serial_number) + "]");
  }
  return out;
}

std::string PairKeyBase(const std::string& leader_serial, const std::string& follower_serial) {
  return "tavrel_qov/" + NormalizeSerialForKey(leader_serial) + "-" + NormalizeSerialForKey(follower_serial);
}

}  // namespace tavrel::teleop_service
