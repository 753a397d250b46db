/*
 * Turns JSON5 text into a Json tree, then copies known settings from that tree into a
 * SessionConfig. The Parser is recursive descent over one string_view and a single cursor: each
 * parse_* method starts at the current character and leaves the cursor just past its value. Every
 * error throws ConfigError, prefixed with a line and column computed from the cursor. The read_*
 * helpers look up a dotted path, keep the caller's default when the value is missing or null, and
 * throw with the dotted path when the type or range is wrong. Reads happen in a fixed order, so a
 * later read of the same field overrides an earlier one.
 */
#include "zenoh/config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zenoh/link/locator.h"

namespace zenoh::detail {

// Returns null for non-objects, so a path lookup that reaches a scalar simply stops instead of
// failing.
const Json* Json::find(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

// A value reached through more than 64 nested objects or arrays raises "nesting too deep", which
// keeps the recursion bounded.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The whole text must be exactly one value, with only spaces and comments around it. Empty text
  // fails with "a value was expected".
  Json parse_document() {
    skip_space();
    Json v = parse_value(0);
    skip_space();
    if (pos_ != s_.size()) fail("unexpected text after the end of the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ConfigError("line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + what);
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Returns '\0' past the end, so lookahead comparisons never index out of range.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  void skip_space() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (static_cast<unsigned char>(c) == 0xC2 && static_cast<unsigned char>(peek(1)) == 0xA0) {
        pos_ += 2;  // no-break space
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  Json parse_value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    if (at_end()) fail("unexpected end of text, a value was expected");
    // The first character chooses the kind of value; a leading sign or dot means a number.
    // Anything else must be one of the words true, false, null, Infinity or NaN.
    char c = peek();
    if (c == '{') return parse_object(depth + 1);
    if (c == '[') return parse_array(depth + 1);
    if (c == '"' || c == '\'') {
      Json v;
      v.kind = Json::Kind::String;
      v.text = parse_string();
      return v;
    }
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return parse_number();
    std::string word = parse_identifier_word();
    Json v;
    if (word == "true" || word == "false") {
      v.kind = Json::Kind::Bool;
      v.boolean = word == "true";
    } else if (word == "null") {
      v.kind = Json::Kind::Null;
    } else if (word == "Infinity" || word == "NaN") {
      v.kind = Json::Kind::Number;
      v.number = word == "NaN" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
      // An empty word means the character cannot start an identifier. For example, a stray '}'
      // reports "unexpected character '}'".
      fail(word.empty() ? std::string("unexpected character '") + c + "'" : "unexpected word '" + word + "'");
    }
    return v;
  }

  static bool ident_start(char c) {
    // Every byte at or above 0x80 counts as a letter, so UTF-8 text passes in bare keys and words
    // byte by byte without being validated.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool ident_part(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

  std::string parse_identifier_word() {
    size_t start = pos_;
    // Leaves the cursor unmoved and returns an empty word when the current character cannot start
    // an identifier.
    if (!at_end() && ident_start(peek())) {
      ++pos_;
      while (!at_end() && ident_part(peek())) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  Json parse_object(int depth) {
    Json v;
    v.kind = Json::Kind::Object;
    ++pos_;  // '{'
    // A trailing comma works because, after the comma, the loop finds '}' first. A bare key must
    // start like an identifier, so 1abc fails.
    for (;;) {
      skip_space();
      if (at_end()) fail("unterminated object, '}' expected");
      if (peek() == '}') {
        ++pos_;
        return v;
      }
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        key = parse_string();
      } else {
        key = parse_identifier_word();
        if (key.empty()) fail(std::string("unexpected character '") + peek() + "', a key was expected");
      }
      skip_space();
      if (peek() != ':') fail("':' expected after the key '" + key + "'");
      ++pos_;
      skip_space();
      // The depth was already raised when this object was entered, so members are parsed at the
      // object's own depth. Assigning through members[key] lets a repeated key overwrite the
      // earlier value.
      v.members[key] = parse_value(depth);
      skip_space();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        fail(at_end() ? "unterminated object, '}' expected" : "',' or '}' expected");
      }
    }
  }

  Json parse_array(int depth) {
    Json v;
    v.kind = Json::Kind::Array;
    ++pos_;  // '['
    for (;;) {
      skip_space();
      // [,] fails: the comma reaches parse_value, which reports "unexpected character ','".
      if (at_end()) fail("unterminated array, ']' expected");
      if (peek() == ']') {
        ++pos_;
        return v;
      }
      v.items.push_back(parse_value(depth));
      skip_space();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        fail(at_end() ? "unterminated array, ']' expected" : "',' or ']' expected");
      }
    }
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    // Encodes one code point as 1 to 4 UTF-8 bytes. Example: 0xE9 has 0xE9 >> 6 = 3 and 0xE9 &
    // 0x3F = 0x29, giving the bytes C3 A9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  uint32_t parse_hex(int digits) {
    // Reads exactly `digits` hex digits. Too few fails, including at the end of the text, where
    // peek returns '\0'.
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("bad hexadecimal escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  std::string parse_string() {
    // Only the opening quote character closes the string, so the other quote may appear unescaped
    // inside it. A raw line break fails, but a backslash before LF or CRLF is dropped as a line
    // continuation. \x reads two hex digits as a code point, so \xE9 becomes two bytes.
    char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string");
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c == '\n' || c == '\r') fail("line break inside a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0': out += '\0'; break;
        case '\n': break;  // line continuation
        case '\r':
          if (peek() == '\n') ++pos_;
          break;
        case 'x': append_utf8(out, parse_hex(2)); break;
        case 'u': {
          uint32_t cp = parse_hex(4);
          if (cp >= 0xD800 && cp < 0xDC00 && peek() == '\\' && peek(1) == 'u') {
            pos_ += 2;
            uint32_t lo = parse_hex(4);
            if (lo < 0xDC00 || lo > 0xDFFF) fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: out += e; break;  // \" \' \\ \/ and any other character stand for themselves
      }
    }
  }

  Json parse_number() {
    size_t start = pos_;
    double sign = 1.0;
    // The sign is read separately and multiplied in at the end. For example, -0x10 gives -16, and
    // -Infinity gives negative infinity.
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') sign = -1.0;
      ++pos_;
    }
    Json v;
    v.kind = Json::Kind::Number;
    // After an optional sign, the only words allowed are Infinity and NaN; any other word fails.
    if (ident_start(peek())) {
      std::string word = parse_identifier_word();
      if (word == "Infinity") {
        v.number = sign * std::numeric_limits<double>::infinity();
      } else if (word == "NaN") {
        v.number = std::numeric_limits<double>::quiet_NaN();
      } else {
        fail("bad number");
      }
      return v;
    }
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      // Hex digits accumulate into a double, so the value is not limited to a machine integer's
      // width.
      pos_ += 2;
      size_t hs = pos_;
      double value = 0;
      while (std::isxdigit(static_cast<unsigned char>(peek()))) {
        char c = peek();
        int d = (c >= '0' && c <= '9') ? c - '0' : (std::tolower(c) - 'a' + 10);
        value = value * 16 + d;
        ++pos_;
      }
      if (pos_ == hs) fail("bad hexadecimal number");
      v.number = sign * value;
      return v;
    }
    size_t digits_start = pos_;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      ++pos_;
      digits = true;
    }
    if (peek() == '.') {
      ++pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        ++pos_;
        digits = true;
      }
    }
    // Either a leading or a trailing dot is accepted (.5 and 5. both parse), but a dot with no
    // digits on either side fails.
    if (!digits) fail("bad number");
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("bad number exponent");
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    }
    // A letter or digit directly after the number fails, so 12px is rejected rather than read as
    // 12.
    if (ident_part(peek())) fail("bad number");
    std::string text(s_.substr(digits_start, pos_ - digits_start));
    // strtod receives only the unsigned span already checked above; the sign is applied
    // afterwards.
    v.number = sign * std::strtod(text.c_str(), nullptr);
    (void)start;
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Typed access to one setting; the path is used in error texts.
const Json* at(const Json& root, std::initializer_list<const char*> path) {
  // Returns null at the first key that is missing or whose parent is not an object.
  const Json* cur = &root;
  for (const char* p : path) {
    cur = cur->find(p);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string join(std::initializer_list<const char*> path) {
  // Builds dotted names such as transport.link.tls, used only in error texts.
  std::string out;
  for (const char* p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

void read_bool(const Json& root, std::initializer_list<const char*> path, bool& out) {
  const Json* v = at(root, path);
  // A missing or null value leaves out unchanged, so the caller's default stays in place.
  if (!v || v->kind == Json::Kind::Null) return;
  if (v->kind != Json::Kind::Bool) throw ConfigError(join(path) + ": a boolean was expected");
  out = v->boolean;
}

void read_string(const Json& root, std::initializer_list<const char*> path, std::string& out) {
  const Json* v = at(root, path);
  if (!v || v->kind == Json::Kind::Null) return;
  if (v->kind != Json::Kind::String) throw ConfigError(join(path) + ": a text was expected");
  out = v->text;
}

// Durations and counts: whole numbers in [min, max].
bool read_int(const Json& root, std::initializer_list<const char*> path, int64_t& out, int64_t min,
              int64_t max) {
  const Json* v = at(root, path);
  // Returns false when the value is missing or null. Exponent notation is accepted when the result
  // is whole, so 1e3 reads as 1000, while 2.5, NaN and Infinity all fail.
  if (!v || v->kind == Json::Kind::Null) return false;
  if (v->kind != Json::Kind::Number || !std::isfinite(v->number) || std::floor(v->number) != v->number ||
      v->number < static_cast<double>(min) || v->number > static_cast<double>(max)) {
    throw ConfigError(join(path) + ": a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + " was expected");
  }
  out = static_cast<int64_t>(v->number);
  return true;
}

// Endpoint lists are either a list, or an object giving one list per mode.
void read_endpoints(const Json& root, std::initializer_list<const char*> path, const char* mode,
                    std::vector<std::string>& out) {
  const Json* v = at(root, path);
  if (!v || v->kind == Json::Kind::Null) return;
  // In the per-mode form, e.g. {router: [...], peer: [...]}, only the list under the current mode
  // is read. If that mode's key is missing, nothing is added.
  if (v->kind == Json::Kind::Object) {
    v = v->find(mode);
    if (!v || v->kind == Json::Kind::Null) return;
  }
  if (v->kind != Json::Kind::Array) throw ConfigError(join(path) + ": a list of endpoints was expected");
  for (const Json& item : v->items) {
    if (item.kind != Json::Kind::String) throw ConfigError(join(path) + ": every endpoint must be a text");
    std::string why;
    // Every endpoint must pass Locator::parse. Valid endpoints are appended to out, not assigned,
    // so earlier entries are kept.
    if (!Locator::parse(item.text, nullptr, &why)) throw ConfigError(join(path) + ": " + why);
    out.push_back(item.text);
  }
}

}  // namespace

Json parse_json5(std::string_view text) { return Parser(text).parse_document(); }

SessionConfig config_from_json5(std::string_view text) {
  // Re-parses the text itself, so callers that already hold a parsed tree parse it twice. When
  // mode is absent, it defaults to "peer".
  Json root = parse_json5(text);
  if (root.kind != Json::Kind::Object) throw ConfigError("the configuration must be an object");
  SessionConfig c;
  std::string mode = "peer";
  read_string(root, {"mode"}, mode);
  if (mode == "peer") {
    c.mode = Mode::Peer;
  } else if (mode == "client") {
    c.mode = Mode::Client;
  } else if (mode == "router") {
    c.mode = Mode::Router;
  } else {
    throw ConfigError("mode: \"peer\", \"client\" or \"router\" was expected, not \"" + mode + "\"");
  }
  // One day, 24 × 3600 × 1000 = 86,400,000 ms, is the upper bound for every duration read below.
  constexpr int64_t kMaxMs = 24LL * 3600 * 1000;
  read_endpoints(root, {"listen", "endpoints"}, mode.c_str(), c.listen_endpoints);
  // -1 is accepted here, unlike the retry periods below, whose minimum is 1.
  read_int(root, {"listen", "timeout_ms"}, c.listen_timeout_ms, -1, kMaxMs);
  read_endpoints(root, {"connect", "endpoints"}, mode.c_str(), c.connect_endpoints);
  read_int(root, {"connect", "timeout_ms"}, c.connect_timeout_ms, -1, kMaxMs);
  if (const Json* v = at(root, {"connect", "exit_on_failure"}); v && v->kind != Json::Kind::Null) {
    // Accepts a boolean or a per-mode object. The _set flag records that a value was given, so an
    // absent setting can be told apart from false.
    const Json* b = v->kind == Json::Kind::Object ? v->find(mode) : v;
    if (b && b->kind != Json::Kind::Null) {
      if (b->kind != Json::Kind::Bool) throw ConfigError("connect.exit_on_failure: a boolean was expected");
      c.connect_exit_on_failure_set = true;
      c.connect_exit_on_failure = b->boolean;
    }
  }
  read_int(root, {"connect", "retry", "period_init_ms"}, c.connect_retry_init_ms, 1, kMaxMs);
  read_int(root, {"connect", "retry", "period_max_ms"}, c.connect_retry_max_ms, 1, kMaxMs);
  // Keeps the backoff range ordered. Example: init 5000 with max 2000 makes max 5000.
  if (c.connect_retry_max_ms < c.connect_retry_init_ms) c.connect_retry_max_ms = c.connect_retry_init_ms;
  read_bool(root, {"scouting", "multicast", "enabled"}, c.multicast_scouting);
  read_bool(root, {"scouting", "gossip", "enabled"}, c.gossip);
  read_int(root, {"scouting", "timeout"}, c.scouting_timeout_ms, 0, kMaxMs);
  read_int(root, {"transport", "unicast", "open_timeout"}, c.open_timeout_ms, 1, kMaxMs);
  read_int(root, {"transport", "unicast", "accept_timeout"}, c.accept_timeout_ms, 1, kMaxMs);
  // transport.link.tx is where zenoh keeps the lease and keep-alive count;
  // transport.unicast is read too, as earlier configurations put them there.
  // When both are given, transport.link.tx wins.
  read_int(root, {"transport", "unicast", "lease"}, c.lease_ms, 10, kMaxMs);
  read_int(root, {"transport", "unicast", "keep_alive"}, c.keep_alive, 1, 1000);
  // A lease of at least 10 ms and a keep_alive count of 1 to 1000 are enforced for both paths.
  read_int(root, {"transport", "link", "tx", "lease"}, c.lease_ms, 10, kMaxMs);
  read_int(root, {"transport", "link", "tx", "keep_alive"}, c.keep_alive, 1, 1000);
  read_bool(root, {"transport", "unicast", "qos", "enabled"}, c.qos_enabled);
  read_bool(root, {"transport", "unicast", "compression", "enabled"}, c.compression_enabled);
  if (const Json* p = at(root, {"transport", "link", "protocols"}); p && p->kind != Json::Kind::Null) {
    // Protocol names must be texts but are not checked here against any known protocol.
    if (p->kind != Json::Kind::Array) throw ConfigError("transport.link.protocols: a list of texts was expected");
    for (const Json& item : p->items) {
      if (item.kind != Json::Kind::String) throw ConfigError("transport.link.protocols: a list of texts was expected");
      c.protocols.push_back(item.text);
    }
  }
  TlsSettings& t = c.tls;
  read_string(root, {"transport", "link", "tls", "root_ca_certificate"}, t.root_ca_certificate);
  read_string(root, {"transport", "link", "tls", "connect_certificate"}, t.connect_certificate);
  read_string(root, {"transport", "link", "tls", "connect_private_key"}, t.connect_private_key);
  read_string(root, {"transport", "link", "tls", "listen_certificate"}, t.listen_certificate);
  read_string(root, {"transport", "link", "tls", "listen_private_key"}, t.listen_private_key);
  read_bool(root, {"transport", "link", "tls", "enable_mtls"}, t.enable_mtls);
  read_bool(root, {"transport", "link", "tls", "verify_name_on_connect"}, t.verify_name_on_connect);
  // Read last; when absent, name_space keeps its default.
  read_string(root, {"namespace"}, c.name_space);
  return c;
}

}  // namespace zenoh::detail
