/*
 * Out-of-line helpers for the serializer templates: a failure is stored in *err when one is given
 * and otherwise throws ZException, and UTF-8 checks use the wire codec.
 */
#include "zenoh/include/zenoh/ext/serializer.hxx"

#include "zenoh/wire/codec.h"

namespace zenoh::ext::detail {

void Report(ZResult* err, const char* message, ZResult code) {
  if (err != nullptr) {
    *err = code;
    return;
  }
  throw ZException(message, code);
}

bool IsValidUtf8(const uint8_t* data, size_t n) { return wire::IsValidUtf8(data, n); }

}  // namespace zenoh::ext::detail
