/*
 * Converts between an encoding's text form and its wire form, which is a 16-bit id plus an
 * optional schema of at most 255 bytes. The table's index is the wire id, so its order must not
 * change. The constructor splits the text at the first ';'. It maps a listed name to its index and
 * otherwise keeps the whole text as the schema of kCustomId, and as_string rebuilds the text from
 * the same table. The detail functions copy the id, schema flag and schema between Encoding and
 * the wire field.
 */
#include "zenoh/encoding.h"

#include <iterator>

namespace zenoh {

namespace {

// Predefined encodings, indexed by their wire id.
constexpr const char* kNames[] = {
    "zenoh/bytes",
    "zenoh/string",
    "zenoh/serialized",
    "application/octet-stream",
    "text/plain",
    "application/json",
    "text/json",
    "application/cdr",
    "application/cbor",
    "application/yaml",
    "text/yaml",
    "text/json5",
    "application/python-serialized-object",
    "application/protobuf",
    "application/java-serialized-object",
    "application/openmetrics-text",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/bmp",
    "image/webp",
    "application/xml",
    "application/x-www-form-urlencoded",
    "text/html",
    "text/xml",
    "text/css",
    "text/javascript",
    "text/markdown",
    "text/csv",
    "application/sql",
    "application/coap-payload",
    "application/json-patch+json",
    "application/json-seq",
    "application/jsonpath",
    "application/jwt",
    "application/mp4",
    "application/soap+xml",
    "application/yang",
    "audio/aac",
    "audio/flac",
    "audio/mp4",
    "audio/ogg",
    "audio/vorbis",
    "video/h261",
    "video/h263",
    "video/h264",
    "video/h265",
    "video/h266",
    "video/mp4",
    "video/ogg",
    "video/raw",
    "video/vp8",
    "video/vp9",
};

}  // namespace

const char* Encoding::PredefinedName(uint16_t id) {
  return id < std::size(kNames) ? kNames[id] : nullptr;
}

Encoding::Encoding(std::string_view text) {
  if (text.empty()) return;  // zenoh/bytes
  // With no ';', npos makes substr take the whole text as the name. For example,
  // "text/plain;utf-8" gives id 4 and schema "utf-8", and "text/plain;" sets an empty schema.
  const size_t semi = text.find(';');
  const std::string_view name = text.substr(0, semi);
  for (uint16_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) {
      id_ = i;
      if (semi != std::string_view::npos) set_schema(text.substr(semi + 1));
      return;
    }
  }
  // Not predefined: the whole text travels as the schema.
  id_ = kCustomId;
  // For example, "my/type;v2" is stored whole as the schema, so as_string returns it unchanged.
  set_schema(text);
}

Encoding& Encoding::set_schema(std::string_view schema) {
  has_schema_ = true;
  schema_.assign(schema.substr(0, 255));  // the wire carries at most 255 bytes
  return *this;
}

std::string Encoding::as_string() const {
  const char* name = PredefinedName(id_);
  if (name == nullptr) return has_schema_ ? schema_ : std::string();
  std::string s(name);
  if (has_schema_) {
    s += ';';
    s += schema_;
  }
  return s;
}

}  // namespace zenoh

namespace zenoh::detail {

wire::EncodingField encoding_to_wire(const Encoding& e) {
  wire::EncodingField f;
  f.id = e.id();
  f.has_schema = e.has_schema();
  f.schema = e.schema();
  return f;
}

Encoding encoding_from_wire(const wire::EncodingField& field) {
  // FromId accepts any id, including ones the table does not name, and for those as_string yields
  // only the schema.
  Encoding e = Encoding::FromId(field.id);
  if (field.has_schema) e.set_schema(field.schema);
  return e;
}

}  // namespace zenoh::detail
