// Key expression texts: validation, canonical form and intersection (the
// rules are in <zenoh/keyexpr.hxx>).
#ifndef TAVREL_ZENOH_KEYEXPR_H_
#define TAVREL_ZENOH_KEYEXPR_H_

#include <string>
#include <string_view>

#include "zenoh/include/zenoh/keyexpr.hxx"

namespace zenoh {

namespace keyexpr {

// Why a text is not a valid canonical key expression, or nullptr when it is.
const char* Validate(std::string_view key);
inline bool IsCanon(std::string_view key) { return Validate(key) == nullptr; }

// Rewrites `key` into canonical form ("a/**/**" -> "a/**", "**/*" -> "*/**",
// "$*" chunk -> "*", "$*$*" -> "$*") and validates the result. Returns the
// reason of a failure, or nullptr on success (then `key` is canonical).
const char* Canonize(std::string& key);

// True when some literal key matches both (canonical) key expressions.
// Works on any text; an invalid expression simply matches by its chunks.
bool Intersects(std::string_view a, std::string_view b);
// True when every key matched by `b` is matched by `a`.
bool Includes(std::string_view a, std::string_view b);

}  // namespace keyexpr

}  // namespace zenoh

#endif  // TAVREL_ZENOH_KEYEXPR_H_
