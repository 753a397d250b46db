// Encodings in wire form, for the layer's own code.
#pragma once

#include "zenoh/include/zenoh/encoding.hxx"
#include "zenoh/wire/messages.h"

namespace zenoh::detail {

// The view points into `e`, which must outlive the field.
wire::EncodingField encoding_to_wire(const Encoding& e);
Encoding encoding_from_wire(const wire::EncodingField& field);

}  // namespace zenoh::detail
