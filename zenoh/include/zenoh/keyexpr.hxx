// Key expressions: the public zenoh::KeyExpr value type.
//
// A key expression is a non-empty UTF-8 text of '/'-separated chunks: no
// empty chunk, no '#' or '?', '*' only as a whole chunk "*" or "**" or inside
// "$*", '$' only as "$*". A chunk starting with '@' is verbatim: only an
// identical chunk matches it.
#pragma once

#include <string>
#include <string_view>

#include "zenoh/exception.hxx"

namespace zenoh {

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

  // True when some key matches both / every key of `other` matches this one.
  bool intersects(const KeyExpr& other) const;
  bool includes(const KeyExpr& other) const;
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
  static bool is_canon(std::string_view s);

 private:
  std::string text_;
};

}  // namespace zenoh
