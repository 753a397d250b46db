// Key expressions: validation, canonical form and intersection, plus the
// public zenoh::KeyExpr value type.
//
// A key expression is a non-empty UTF-8 text of '/'-separated chunks: no
// empty chunk, no '#' or '?', '*' only as a whole chunk "*" or "**" or inside
// "$*", '$' only as "$*". A chunk starting with '@' is verbatim: only an
// identical chunk matches it.
#ifndef TAVREL_ZENOH_KEYEXPR_H_
#define TAVREL_ZENOH_KEYEXPR_H_

#include <string>
#include <string_view>

#include "zenoh/include/zenoh/exception.hxx"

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

class KeyExpr {
 public:
  // Throws ZException "Failed to construct KeyExpr from: <text>" for an
  // invalid text (with autocanonize false: also for a non-canonical one),
  // unless `err` is given, which then receives the result code.
  KeyExpr(std::string_view key_expr, bool autocanonize = true, ZResult* err = nullptr);
  KeyExpr(const std::string& key_expr, bool autocanonize = true, ZResult* err = nullptr)
      : KeyExpr(std::string_view(key_expr), autocanonize, err) {}
  KeyExpr(const char* key_expr, bool autocanonize = true, ZResult* err = nullptr)
      : KeyExpr(std::string_view(key_expr), autocanonize, err) {}

  std::string_view as_string_view() const { return text_; }
  const std::string& as_string() const { return text_; }

  bool intersects(const KeyExpr& other) const { return keyexpr::Intersects(text_, other.text_); }
  bool includes(const KeyExpr& other) const { return keyexpr::Includes(text_, other.text_); }
  // "a" join "b" = "a/b"; "a" concat "bc" = "abc". Both canonize the result
  // and throw like the constructor when it is invalid.
  KeyExpr join(const KeyExpr& other) const;
  KeyExpr concat(std::string_view suffix) const;

  bool operator==(const KeyExpr& other) const { return text_ == other.text_; }
  bool operator!=(const KeyExpr& other) const { return text_ != other.text_; }
  bool operator==(std::string_view other) const { return text_ == other; }
  bool operator!=(std::string_view other) const { return text_ != other; }
  bool operator==(const char* other) const { return text_ == other; }
  bool operator!=(const char* other) const { return text_ != other; }
  bool operator==(const std::string& other) const { return text_ == other; }
  bool operator!=(const std::string& other) const { return text_ != other; }

  // Canonizes `s` in place; Z_OK or Z_EINVAL.
  static ZResult canonize(std::string& s);
  static bool is_canon(std::string_view s) { return keyexpr::IsCanon(s); }

 private:
  std::string text_;
};

}  // namespace zenoh

#endif  // TAVREL_ZENOH_KEYEXPR_H_
