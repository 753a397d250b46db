// Key expressions of a WAN robot pair, built from the two serial numbers.
#pragma once

#include <string>

namespace tavrel::teleop_service {

// A robot serial number in the one form both sites use in keys: blanks
// removed, "_" read as "-", then letters and digits on both sides of exactly
// one "-". Anything else throws std::invalid_argument, so a serial can never
// bring a wildcard, an extra key level or a verbatim chunk into a key.
std::string NormalizeSerialForKey(const std::string& serial_number);

// "tavrel_qov/" + leader + "-" + follower, both normalized.
std::string PairKeyBase(const std::string& leader_serial, const std::string& follower_serial);

}  // namespace tavrel::teleop_service
