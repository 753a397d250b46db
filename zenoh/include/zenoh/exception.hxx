// Error type of the zenoh layer. Shaped like the error type of the C++ zenoh
// binding so code written against one compiles against the other.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zenoh {

// Result code of an operation; 0 is success, negative values are errors.
using ZResult = int8_t;

constexpr ZResult Z_OK = 0;
constexpr ZResult Z_EINVAL = -1;
constexpr ZResult Z_EPARSE = -2;
constexpr ZResult Z_EIO = -3;
constexpr ZResult Z_ENETWORK = -4;
constexpr ZResult Z_EGENERIC = -128;

class ZException : public std::runtime_error {
 public:
  // what() is the message followed by the result code, e.g.
  // "Failed to open session (error code: -3)".
  ZException(const std::string& message, ZResult code)
      : std::runtime_error(message + " (error code: " + std::to_string(static_cast<int>(code)) + ")"),
        e(code) {}

  ZResult e;
};

}  // namespace zenoh
