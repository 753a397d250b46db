/*
 * Checks, rewrites and compares '/'-separated key expression texts; KeyExpr holds one text and
 * forwards each operation to the keyexpr functions. Canonize() rewrites each chunk, reorders runs
 * of star chunks, then passes the result to Validate(), and it stores the result back only when
 * Validate() accepts it. Intersects() and Includes() fill a table over chunk positions and hand
 * each pair of ordinary chunks to ChunkIntersects() or ChunkIncludes(), which fill a similar table
 * over "$*" tokens. Every table keeps two rows and fills them from the ends backwards, so nothing
 * recurses.
 */
#include "zenoh/keyexpr.h"

#include <vector>

#include "zenoh/wire/codec.h"

namespace zenoh {

namespace keyexpr {

namespace {

// Always yields at least one chunk: "" gives one empty chunk, and "a//b" or "a/" give an empty
// chunk, which Validate() refuses.
std::vector<std::string_view> SplitChunks(std::string_view key) {
  std::vector<std::string_view> chunks;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      chunks.push_back(key.substr(start));
      return chunks;
    }
    chunks.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
}

bool IsVerbatim(std::string_view chunk) { return !chunk.empty() && chunk.front() == '@'; }

// One chunk as a sequence of tokens: a literal byte, or kStar for "$*".
constexpr int kStar = -1;
// Bytes are stored as unsigned char (0 to 255), so no literal byte can equal kStar; "a$*b" becomes
// {'a', kStar, 'b'}.
std::vector<int> Tokens(std::string_view chunk) {
  std::vector<int> t;
  t.reserve(chunk.size());
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] == '$' && i + 1 < chunk.size() && chunk[i + 1] == '*') {
      t.push_back(kStar);
      ++i;
    } else {
      t.push_back(static_cast<unsigned char>(chunk[i]));
    }
  }
  return t;
}

// Bottom-up over token positions with two rows, so neither long chunks nor
// hostile keys from the wire can exhaust the stack.
bool GlobIntersects(const std::vector<int>& p, const std::vector<int>& q) {
  // Cell jj of a row says whether p[ii..] and q[jj..] can match one common text; the only true
  // base case is both ends reached.
  const size_t P = p.size(), Q = q.size();
  std::vector<char> next(Q + 1, 0), cur(Q + 1, 0);  // next = row i+1
  for (size_t ii = P + 1; ii-- > 0;) {
    for (size_t jj = Q + 1; jj-- > 0;) {
      bool v = ii == P && jj == Q;
      // A star of p either matches nothing (row ii+1) or swallows q[jj] and stays (same row,
      // column jj+1, already filled because jj runs downwards).
      if (!v && ii < P && p[ii] == kStar) v = next[jj] || (jj < Q && cur[jj + 1]);
      if (!v && jj < Q && q[jj] == kStar) v = cur[jj + 1] || (ii < P && next[jj]);
      if (!v && ii < P && jj < Q && p[ii] != kStar && p[ii] == q[jj]) v = next[jj + 1];
      cur[jj] = v;
    }
    std::swap(cur, next);
  }
  // After the last swap, row 0 sits in next. Example: "a$*" and "$*b" give true through the common
  // text "ab".
  return next[0];
}

// Every text matched by q is matched by p: a star of q must meet a star of p.
bool GlobIncludes(const std::vector<int>& p, const std::vector<int>& q) {
  const size_t P = p.size(), Q = q.size();
  std::vector<char> next(Q + 1, 0), cur(Q + 1, 0);
  for (size_t ii = P + 1; ii-- > 0;) {
    for (size_t jj = Q + 1; jj-- > 0;) {
      bool v = ii == P && jj == Q;
      if (!v && ii < P && p[ii] == kStar) v = next[jj] || (jj < Q && cur[jj + 1]);
      // A star of q can only be swallowed by a star of p, never matched by a literal, so "$*"
      // includes "a$*" but "a$*" does not include "$*".
      if (!v && ii < P && jj < Q && p[ii] != kStar && q[jj] != kStar && p[ii] == q[jj]) v = next[jj + 1];
      cur[jj] = v;
    }
    std::swap(cur, next);
  }
  return next[0];
}

bool ChunkIntersects(std::string_view x, std::string_view y) {
  if (x == y) return true;
  // A verbatim chunk meets only an identical one, which the test above has already handled.
  if (IsVerbatim(x) || IsVerbatim(y)) return false;
  if (x == "*" || y == "*") return true;
  // Two different chunks without "$*" are plain literals and cannot meet.
  if (x.find("$*") == std::string_view::npos && y.find("$*") == std::string_view::npos) return false;
  return GlobIntersects(Tokens(x), Tokens(y));
}

bool ChunkIncludes(std::string_view x, std::string_view y) {
  if (x == y) return true;
  if (IsVerbatim(x) || IsVerbatim(y)) return false;
  // "*" covers any single non-verbatim chunk, but not "**", which can also stand for several
  // chunks.
  if (x == "*") return y != "**";
  if (y == "*" || y == "**") return false;
  // When x differs from y, only a chunk containing "$*" can cover y.
  if (x.find("$*") == std::string_view::npos) return false;
  return GlobIncludes(Tokens(x), Tokens(y));
}

}  // namespace

// Returns a fixed reason for the first rule broken, or nullptr when the text is valid and
// canonical.
const char* Validate(std::string_view key) {
  if (key.empty()) return "empty key expression";
  if (!wire::IsValidUtf8(key)) return "key expression is not UTF-8";
  if (key.find_first_of("#?") != std::string_view::npos) return "'#' and '?' are forbidden";
  const std::vector<std::string_view> chunks = SplitChunks(key);
  for (size_t c = 0; c < chunks.size(); ++c) {
    const std::string_view chunk = chunks[c];
    if (chunk.empty()) return "empty chunk";
    if (chunk == "*") continue;
    if (chunk == "**") {
      if (c + 1 < chunks.size() && (chunks[c + 1] == "**" || chunks[c + 1] == "*")) {
        return "'**' followed by a star chunk is not canonical";
      }
      continue;
    }
    if (chunk == "$*") return "'$*' alone is not canonical (use '*')";
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] == '*') {
        if (i == 0 || chunk[i - 1] != '$') return "'*' inside a chunk must be part of '$*'";
      } else if (chunk[i] == '$') {
        if (i + 1 >= chunk.size() || chunk[i + 1] != '*') return "'$' must be followed by '*'";
        // Refuses "$*$*", which Canonize() collapses into one "$*".
        if (i + 2 < chunk.size() && chunk[i + 2] == '$') return "'$*' followed by '$' is not canonical";
      }
    }
  }
  return nullptr;
}

const char* Canonize(std::string& key) {
  if (key.empty()) return "empty key expression";
  std::vector<std::string> chunks;
  for (std::string_view raw : SplitChunks(key)) {
    // "$*$*" -> "$*" inside the chunk.
    std::string chunk;
    chunk.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // Keeps the first "$*" and skips each "$*" that directly follows it, so "a$*$*$*b" becomes
      // "a$*b".
      if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '*') {
        chunk += "$*";
        ++i;
        while (i + 2 < raw.size() && raw[i + 1] == '$' && raw[i + 2] == '*') i += 2;
      } else {
        chunk += raw[i];
      }
    }
    // A chunk of only "$*" matches exactly what "*" matches, and Validate() refuses it.
    if (chunk == "$*") chunk = "*";
    chunks.push_back(std::move(chunk));
  }
  // Within a run of "*" and "**" chunks: all "*" first, then one "**".
  std::vector<std::string> canon;
  canon.reserve(chunks.size());
  size_t c = 0;
  while (c < chunks.size()) {
    if (chunks[c] != "*" && chunks[c] != "**") {
      canon.push_back(std::move(chunks[c++]));
      continue;
    }
    bool dbl = false;
    for (; c < chunks.size() && (chunks[c] == "*" || chunks[c] == "**"); ++c) {
      if (chunks[c] == "*") {
        canon.emplace_back("*");
      } else {
        dbl = true;
      }
    }
    if (dbl) canon.emplace_back("**");
  }
  std::string out;
  out.reserve(key.size());
  for (size_t k = 0; k < canon.size(); ++k) {
    if (k > 0) out += '/';
    out += canon[k];
  }
  // A '#', a '?', a stray '$' or an empty chunk survives the rewrite, so the result is checked. On
  // failure, key is left as it came.
  if (const char* why = Validate(out)) return why;
  key = std::move(out);
  return nullptr;
}

bool Intersects(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::vector<std::string_view> A = SplitChunks(a), B = SplitChunks(b);
  const size_t n = A.size(), m = B.size();
  // f(i, j) = A[i..] and B[j..] intersect; rows i+1 (next) and i (cur).
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      bool v;
      if (i == n && j == m) {
        v = true;
      } else if (i < n && A[i] == "**") {
        v = (j < m && !IsVerbatim(B[j]) && cur[j + 1]) || next[j];
      } else if (j < m && B[j] == "**") {
        // The same rule applies to a "**" of B; this case is reached only when A[i] is not "**".
        v = (i < n && !IsVerbatim(A[i]) && next[j]) || cur[j + 1];
      } else if (i == n || j == m) {
        v = false;
      } else {
        v = ChunkIntersects(A[i], B[j]) && next[j + 1];
      }
      cur[j] = v;
    }
    std::swap(cur, next);
  }
  return next[0];
}

bool Includes(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::vector<std::string_view> A = SplitChunks(a), B = SplitChunks(b);
  const size_t n = A.size(), m = B.size();
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      bool v;
      // Once A is used up, it covers the rest of B only if B is used up too.
      if (i == n) {
        v = j == m;
      } else if (A[i] == "**") {
        // A "**" of A may take any non-verbatim chunk of B, including a "**" of B.
        v = next[j] || (j < m && !IsVerbatim(B[j]) && cur[j + 1]);
      } else if (j == m || B[j] == "**") {
        v = false;
      } else {
        v = ChunkIncludes(A[i], B[j]) && next[j + 1];
      }
      cur[j] = v;
    }
    std::swap(cur, next);
  }
  return next[0];
}

}  // namespace keyexpr

KeyExpr::KeyExpr(std::string_view key_expr, bool autocanonize, ZResult* err) : text_(key_expr) {
  const char* why = autocanonize ? keyexpr::Canonize(text_) : keyexpr::Validate(text_);
  // With err given, the constructor never throws, so the object may keep a text that failed; *err
  // tells which case occurred.
  if (err != nullptr) *err = why == nullptr ? Z_OK : Z_EINVAL;
  if (why != nullptr && err == nullptr) {
    throw ZException("Failed to construct KeyExpr from: " + std::string(key_expr), Z_EINVAL);
  }
}

KeyExpr KeyExpr::join(const KeyExpr& other) const { return KeyExpr(text_ + "/" + other.text_, true); }

// The suffix is appended with no separator, so "a" concat "/b" gives "a/b".
KeyExpr KeyExpr::concat(std::string_view suffix) const {
  std::string s = text_;
  s.append(suffix);
  return KeyExpr(s, true);
}

// The reason text is dropped; s is changed only when Z_OK is returned.
ZResult KeyExpr::canonize(std::string& s) { return keyexpr::Canonize(s) == nullptr ? Z_OK : Z_EINVAL; }
bool KeyExpr::is_canon(std::string_view s) { return keyexpr::IsCanon(s); }
bool KeyExpr::intersects(const KeyExpr& other) const { return keyexpr::Intersects(text_, other.text_); }
bool KeyExpr::includes(const KeyExpr& other) const { return keyexpr::Includes(text_, other.text_); }

}  // namespace zenoh
