// Byte encoding of the WAN records: the fields one after another in the
// "zenoh/serialized" format, nothing before, between or after them.
//
// A record type lists its fields in wire order through a static member
// template that serves the const and the mutable record alike:
//
//   struct GripperCmd {
//     int32_t type = 0;       // an enumeration travels as its underlying integer
//     double width = 0.0;
//     template <class Self>
//     static auto RecordFields(Self& r) { return std::tie(r.type, r.width); }
//   };
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include <zenoh.hxx>

namespace tavrel::teleop_service {

namespace detail {

// A field as the serializer writes it: enumerations as their underlying integer.
template <class F>
decltype(auto) WireValue(const F& field) {
  if constexpr (std::is_enum_v<F>) {
    return static_cast<std::underlying_type_t<F>>(field);
  } else {
    return field;
  }
}

template <class F>
F ReadWireValue(zenoh::ext::Deserializer& reader, zenoh::ZResult* err) {
  if constexpr (std::is_enum_v<F>) {
    // Any value of the underlying type is kept: receivers judge it themselves.
    return static_cast<F>(reader.template deserialize<std::underlying_type_t<F>>(err));
  } else {
    return reader.template deserialize<F>(err);
  }
}

}  // namespace detail

// The payload encoding of every record.
inline zenoh::Encoding RecordEncoding() { return zenoh::Encoding::Predefined::zenoh_serialized(); }

// The record's bytes. Throws zenoh::ZException for a field the serializer
// refuses (text that is not UTF-8).
template <class T>
zenoh::Bytes EncodeRecord(const T& record) {
  zenoh::ext::Serializer serializer;
  std::apply([&](const auto&... field) { (serializer.serialize(detail::WireValue(field)), ...); },
             T::RecordFields(record));
  return std::move(serializer).finish();
}

// The record's bytes into `out`, replacing what it held and reusing its
// storage: once `out` has held one record of this size, no allocation.
// Throws like EncodeRecord; `out` is then left empty.
template <class T>
void EncodeRecordInto(const T& record, zenoh::Bytes& out) {
  zenoh::ext::Serializer serializer(std::move(out.vector()));
  out.vector().clear();
  std::apply([&](const auto&... field) { (serializer.serialize(detail::WireValue(field)), ...); },
             T::RecordFields(record));
  out = std::move(serializer).finish();
}

// Reads a whole payload into `out`. False, with `out` untouched, when a
// field cannot be read (too short, a bool byte other than 0 or 1, an array
// of another length, text that is not UTF-8) or bytes are left over.
template <class T>
bool DecodeRecord(const zenoh::Bytes& payload, T& out) noexcept {
  try {
    T record{};
    zenoh::ext::Deserializer reader(payload);
    zenoh::ZResult err = zenoh::Z_OK;
    const auto read_one = [&](auto& field) {
      field = detail::ReadWireValue<std::decay_t<decltype(field)>>(reader, &err);
      return err == zenoh::Z_OK;
    };
    const bool read_all = std::apply([&](auto&... field) { return (read_one(field) && ...); }, T::RecordFields(record));
    if (!read_all || !reader.is_done()) {
      return false;
    }
    out = std::move(record);
    return true;
  } catch (...) {  // out of memory: the record is lost like a malformed one
    return false;
  }
}

}  // namespace tavrel::teleop_service
