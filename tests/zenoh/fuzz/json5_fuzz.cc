// The JSON5 configuration reader on arbitrary text: it either returns
// settings or raises ConfigError, never anything worse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zenoh/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    zenoh::detail::config_from_json5(text);
  } catch (const zenoh::detail::ConfigError&) {
  }
  return 0;
}
