// Fuzz target: arbitrary text as a client.conf, then the configuration text
// built from what it read (without the router probe).
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include <zenoh.hxx>

#include "teleop_service/session_config.h"

namespace {

// Printable ASCII only: such values must always give a text zenoh reads.
bool Plain(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::teleop_service;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  NetworkCfgPro cfg;
  try {
    cfg = detail::ParseNetworkCfgPro(in, "/etc/app");
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  for (const std::string& item : cfg.servers) {
    if (item.empty() || item.find(',') != std::string::npos) std::abort();
  }
  cfg.auto_select_router = false;
  std::string text;
  try {
    text = BuildQuicConfig(cfg);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const bool plain = cfg.namespace_prefix.empty() && Plain(cfg.root_ca_certificate) &&
                     Plain(cfg.client_certificate) && Plain(cfg.client_private_key);
  try {
    zenoh::Config::from_str(text);
  } catch (const zenoh::ZException&) {
    if (plain) std::abort();
  }
  return 0;
}
