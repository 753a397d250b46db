// Compiled with only the public include folder on the path: the public
// header must stand alone, without the layer's wire or session internals.
#include <zenoh.hxx>

#ifdef TAVREL_ZENOH_WIRE_MESSAGES_H_
#error "zenoh.hxx pulls in the wire message definitions"
#endif

namespace {
[[maybe_unused]] bool uses_the_api() {
  zenoh::ext::Serializer s;
  s.serialize(uint32_t{7});
  zenoh::Encoding e = zenoh::Encoding::Predefined::zenoh_serialized();
  return zenoh::KeyExpr("a/b").intersects(zenoh::KeyExpr("a/*")) && !e.as_string().empty();
}
}  // namespace
