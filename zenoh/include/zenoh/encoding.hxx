// Payload encodings: a predefined id and its text, or a custom name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zenoh {

class Encoding {
 public:
  // Id carried for a name outside the predefined table; the name travels as
  // the schema.
  static constexpr uint16_t kCustomId = 0xFFFF;

  Encoding() = default;  // zenoh/bytes
  // "name" or "name;schema". A predefined name maps to its id; any other
  // name is kept as the schema of the custom id.
  Encoding(std::string_view text);  // NOLINT: implicit like the C++ binding
  Encoding(const std::string& text) : Encoding(std::string_view(text)) {}
  Encoding(const char* text) : Encoding(std::string_view(text)) {}

  // Text form: "name" or "name;schema".
  std::string as_string() const;
  uint16_t id() const { return id_; }
  const std::string& schema() const { return schema_; }
  bool has_schema() const { return has_schema_; }
  Encoding& set_schema(std::string_view schema);

  bool operator==(const Encoding& o) const {
    return id_ == o.id_ && has_schema_ == o.has_schema_ && schema_ == o.schema_;
  }
  bool operator!=(const Encoding& o) const { return !(*this == o); }

  // Encoding of a wire id without schema.
  static Encoding FromId(uint16_t id) { return Encoding(IdTag{}, id); }
  // Name of a predefined id, or nullptr.
  static const char* PredefinedName(uint16_t id);

  struct Predefined {
    static Encoding zenoh_bytes() { return FromId(0); }
    static Encoding zenoh_string() { return FromId(1); }
    static Encoding zenoh_serialized() { return FromId(2); }
    static Encoding application_octet_stream() { return FromId(3); }
    static Encoding text_plain() { return FromId(4); }
    static Encoding application_json() { return FromId(5); }
  };

 private:
  struct IdTag {};
  Encoding(IdTag, uint16_t id) : id_(id) {}

  uint16_t id_ = 0;
  bool has_schema_ = false;
  std::string schema_;
};

}  // namespace zenoh
