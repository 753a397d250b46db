// An index of key expressions by their chunks: finding the stored keys that
// intersect a key expression looks only at the branches that can meet it, so
// the cost of matching does not grow with keys that do not match.
//
// Stored keys and queries may hold wildcards ("*", "**", "$*") and are
// matched exactly as keyexpr::Intersects matches them, chunk for chunk, for
// any text (a non-canonical key matches by its chunks there too).
#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zenoh/keyexpr.h"

namespace zenoh::detail {

namespace key_index {

inline bool verbatim(std::string_view chunk) { return !chunk.empty() && chunk.front() == '@'; }
inline bool has_star(std::string_view chunk) { return chunk.find('*') != std::string_view::npos; }
inline bool is_glob(std::string_view chunk) { return chunk.find("$*") != std::string_view::npos; }
// Every text a chunk matches starts with this and ends with that (the whole
// chunk when it has no "$*"; "$*" never overlaps itself, so find and rfind
// cut it as keyexpr's left-to-right reading does).
inline std::string_view glob_start(std::string_view chunk) { return chunk.substr(0, chunk.find("$*")); }
inline std::string_view glob_end(std::string_view chunk) {
  const size_t last = chunk.rfind("$*");
  return last == std::string_view::npos ? chunk : chunk.substr(last + 2);
}
// A glob with text between two of its "$*": what it needs of a chunk lies
// anywhere in it, so no lookup by the chunk's ends finds it alone.
inline bool glob_has_middle(std::string_view chunk) {
  size_t at = chunk.find("$*");
  if (at == std::string_view::npos) return false;
  for (at += 2;; at += 2) {
    const size_t next = chunk.find("$*", at);
    if (next == std::string_view::npos) return false;
    if (next > at) return true;
    at = next;
  }
}

// The pieces between the "$*"s of `glob` (one that is not verbatim) follow
// in order in literal[from, to): the leftmost fit of each leaves the most
// room to the next. Long texts go to memmem, which is linear, so a long
// chunk from a peer costs its length; short ones are quicker by find.
inline bool middles_fit(std::string_view literal, size_t from, size_t to, std::string_view glob) {
  const size_t last = glob.rfind("$*");
  for (size_t at = glob.find("$*") + 2; at < last;) {
    const size_t next = glob.find("$*", at);
    if (next > at) {
      const std::string_view piece = glob.substr(at, next - at);
      size_t hit;
      if (to - from <= 64) {
        hit = literal.substr(0, to).find(piece, from);
        if (hit == std::string_view::npos) return false;
      } else {
        const void* p = ::memmem(literal.data() + from, to - from, piece.data(), piece.size());
        if (p == nullptr) return false;
        hit = static_cast<size_t>(static_cast<const char*>(p) - literal.data());
      }
      from = hit + piece.size();
    }
    at = next + 2;
  }
  return true;
}

// Two chunks, neither of them "**", intersect (the rule of keyexpr::Intersects).
inline bool chunks_meet(std::string_view x, std::string_view y) {
  if (x == y) return true;
  if (verbatim(x) || verbatim(y)) return false;
  if (x == "*" || y == "*") return true;
  if (x.find("$*") == std::string_view::npos && y.find("$*") == std::string_view::npos) return false;
  // What both match starts with both starts and ends with both ends: a
  // cheap refusal before the full rule.
  const std::string_view xs = glob_start(x), ys = glob_start(y), xe = glob_end(x), ye = glob_end(y);
  const size_t s = std::min(xs.size(), ys.size()), e = std::min(xe.size(), ye.size());
  if (xs.substr(0, s) != ys.substr(0, s) || xe.substr(xe.size() - e) != ye.substr(ye.size() - e)) return false;
  return keyexpr::Intersects(x, y);  // one chunk each: the glob rule
}

}  // namespace key_index

// Working memory of index walks, kept between walks so that a walk allocates
// nothing once it has met its working size. One walk at a time uses it.
class KeyWalkScratch {
 public:
  struct State {
    const void* node;
    uint32_t chunk;  // position in the query's chunks
    bool open;       // a stored "**" ending at node may take more chunks
  };

  std::vector<std::string_view> chunks;  // the query's chunks
  std::vector<State> stack;

  // Starts a walk: forgets the states of the last one.
  void begin(std::string_view query) {
    chunks.clear();
    size_t start = 0;
    for (;;) {
      const size_t slash = query.find('/', start);
      if (slash == std::string_view::npos) {
        chunks.push_back(query.substr(start));
        break;
      }
      chunks.push_back(query.substr(start, slash - start));
      start = slash + 1;
    }
    stack.clear();
    if (++generation_ == 0) {  // wrapped: stamps of old walks could read as current
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
    used_ = 0;
  }

  // Records a state; false when this walk has met it already (a "**" on
  // either side lets several paths reach one state).
  bool first_visit(const State& s) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash(s) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.generation != generation_) {
        slot = Slot{s.node, s.chunk, s.open, generation_};
        ++used_;
        return true;
      }
      if (slot.node == s.node && slot.chunk == s.chunk && slot.open == s.open) return false;
    }
  }

  // Gives back memory a very wide walk took.
  void trim() {
    constexpr size_t kKeep = 4096;
    if (slots_.size() > kKeep) {
      slots_ = std::vector<Slot>(kKeep);
      generation_ = 0;
    }
    if (stack.capacity() > kKeep) std::vector<State>().swap(stack);
    if (chunks.capacity() > kKeep) std::vector<std::string_view>().swap(chunks);
  }

 private:
  struct Slot {
    const void* node = nullptr;
    uint32_t chunk = 0;
    bool open = false;
    uint32_t generation = 0;
  };
  static size_t hash(const State& s) {
    uint64_t h = reinterpret_cast<uintptr_t>(s.node) * 0x9e3779b97f4a7c15ull;
    h ^= (static_cast<uint64_t>(s.chunk) << 1 | (s.open ? 1 : 0)) * 0xc2b2ae3d27d4eb4full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.generation != generation_) continue;
      size_t at = hash(State{slot.node, slot.chunk, slot.open}) & mask;
      while (slots_[at].generation == generation_) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // open addressing; a slot is in use when stamped with this walk's generation
  size_t used_ = 0;
  uint32_t generation_ = 0;
};

// Payload: what is kept at one key; needs `bool empty() const`, true when the
// key's node may go.
template <class Payload>
class KeyIndex {
 public:
  KeyIndex() : root_(std::make_unique<Node>()) {}
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  KeyIndex(KeyIndex&&) = default;
  KeyIndex& operator=(KeyIndex&&) = default;

  // The payload of `key`, made (empty) if the key is new.
  Payload& at(std::string_view key) {
    Node* n = root_.get();
    for_each_chunk(key, [&](std::string_view chunk) {
      auto it = n->children.find(chunk);
      if (it == n->children.end()) {
        it = n->children.emplace(std::string(chunk), std::make_unique<Node>()).first;
        Node* child = it->second.get();
        child->parent = n;
        child->chunk = it->first;
        if (chunk == "**") {
          n->double_star = child;
        } else if (key_index::has_star(chunk)) {
          if (!n->wild) n->wild = std::make_unique<Wild>();
          Wild& w = *n->wild;
          child->wild_slot = w.all.size();
          w.all.push_back(child);
          if (chunk == "*") w.single_star = child;
          if (key_index::is_glob(chunk)) {
            child->middle = key_index::glob_has_middle(chunk);
            middle_globs_ += child->middle;
            if (!key_index::verbatim(chunk)) w.globs.add(child);
          }
        }
        ++nodes_;
      }
      n = it->second.get();
    });
    return n->value;
  }

  // The payload of `key`, or null when the key has none.
  Payload* find(std::string_view key) {
    Node* n = find_node(key);
    return n ? &n->value : nullptr;
  }

  // Drops the node of `key` and its ancestors that no longer hold anything,
  // once its payload is empty.
  void prune(std::string_view key) {
    Node* n = find_node(key);
    while (n && n != root_.get() && n->value.empty() && n->children.empty()) {
      Node* parent = n->parent;
      if (parent->double_star == n) parent->double_star = nullptr;
      if (parent->wild && n->chunk != "**" && key_index::has_star(n->chunk)) {
        Wild& w = *parent->wild;
        if (w.single_star == n) w.single_star = nullptr;
        // The last wildcard child takes its place.
        w.all[n->wild_slot] = w.all.back();
        w.all[n->wild_slot]->wild_slot = n->wild_slot;
        w.all.pop_back();
        if (key_index::is_glob(n->chunk)) {
          middle_globs_ -= n->middle;
          if (!key_index::verbatim(n->chunk)) w.globs.remove(n);
        }
        if (w.all.empty()) parent->wild.reset();
      }
      parent->children.erase(parent->children.find(n->chunk));
      --nodes_;
      n = parent;
    }
  }

  void clear() {
    root_ = std::make_unique<Node>();
    nodes_ = 0;
    middle_globs_ = 0;
  }

  size_t nodes() const { return nodes_; }

  // Glob chunks with text between two "$*" that the index holds (each node
  // once, however many keys share it), and how many more `key` would add.
  size_t middle_globs() const { return middle_globs_; }
  size_t new_middle_globs(std::string_view key) const {
    const Node* n = root_.get();
    size_t more = 0;
    for_each_chunk(key, [&](std::string_view chunk) {
      if (n) {
        auto it = n->children.find(chunk);
        n = it == n->children.end() ? nullptr : it->second.get();
      }
      if (!n) more += key_index::glob_has_middle(chunk);
    });
    return more;
  }

  // Calls f(payload) for every stored key that intersects `query` (once
  // each, in no particular order) until f returns true; returns whether it
  // did. f must not change the index's keys (it may change payloads).
  template <class F>
  bool visit(std::string_view query, KeyWalkScratch& s, F&& f) {
    using State = KeyWalkScratch::State;
    s.begin(query);
    const auto& q = s.chunks;
    const uint32_t n = static_cast<uint32_t>(q.size());
    s.stack.push_back(State{root_.get(), 0, false});
    bool stopped = false;
    while (!s.stack.empty() && !stopped) {
      const State st = s.stack.back();
      s.stack.pop_back();
      if (!s.first_visit(st)) continue;
      Node* node = static_cast<Node*>(const_cast<void*>(st.node));
      const uint32_t i = st.chunk;
      if (st.open) {
        // A stored "**" takes no more chunks, or the next one.
        s.stack.push_back(State{node, i, false});
        if (i < n && !key_index::verbatim(q[i])) s.stack.push_back(State{node, i + 1, true});
        continue;
      }
      if (node->double_star) s.stack.push_back(State{node->double_star, i, true});
      if (i == n) {
        if (!node->value.empty() && f(node->value)) stopped = true;
        continue;
      }
      const std::string_view c = q[i];
      if (c == "**") {
        // The query's "**" takes no chunk, or each stored chunk in turn.
        s.stack.push_back(State{node, i + 1, false});
        for (auto& [chunk, child] : node->children) {
          if (child.get() != node->double_star && !key_index::verbatim(chunk)) {
            s.stack.push_back(State{child.get(), i, false});
          }
        }
      } else if (key_index::has_star(c)) {
        // A wildcard chunk: literal children sharing its start (all of
        // them for "*"), and every wildcard child.
        const std::string_view prefix = c == "*" ? std::string_view() : key_index::glob_start(c);
        for (auto it = node->children.lower_bound(prefix);
             it != node->children.end() && std::string_view(it->first).substr(0, prefix.size()) == prefix; ++it) {
          Node* child = it->second.get();
          if (child == node->double_star || key_index::has_star(it->first)) continue;
          if (key_index::chunks_meet(it->first, c)) s.stack.push_back(State{child, i + 1, false});
        }
        if (node->wild) {
          for (Node* child : node->wild->all) {
            if (key_index::chunks_meet(child->chunk, c)) s.stack.push_back(State{child, i + 1, false});
          }
        }
      } else {
        // A literal chunk: its own child, "*", and the globs that begin
        // and end as it does.
        auto it = node->children.find(c);
        if (it != node->children.end()) s.stack.push_back(State{it->second.get(), i + 1, false});
        const Wild* w = node->wild.get();
        if (w && !key_index::verbatim(c)) {
          if (w->single_star) s.stack.push_back(State{w->single_star, i + 1, false});
          w->globs.meeting(c, [&](Node* g) { s.stack.push_back(State{g, i + 1, false}); });
        }
      }
    }
    s.stack.clear();
    s.trim();
    return stopped;
  }

 private:
  struct Node;
  // Globs (chunks holding "$*", not verbatim) by the text before their
  // first "$*" and after their last, for literal chunks: a literal chunk
  // looks up each of its starts among the lengths held, then with each
  // start found each of its ends that leaves room, so it makes at most its
  // length squared lookups whatever is held. A glob found so meets it,
  // unless it has text between two "$*" (a middle), which is checked.
  class GlobsByEnds {
   public:
    using Ends = std::pair<std::string_view, std::string_view>;  // views into the glob's own chunk
    struct ByEnds {
      bool operator()(const Ends& a, const Ends& b) const {
        const int start = a.first.compare(b.first);
        return start != 0 ? start < 0 : a.second < b.second;
      }
    };
    using Entries = std::multimap<Ends, Node*, ByEnds>;

    void add(Node* g) {
      const std::string_view start = key_index::glob_start(g->chunk), end = key_index::glob_end(g->chunk);
      g->glob_entry = entries_.emplace(std::make_pair(start, end), g);
      ++start_lengths_[start.size()];
      ++end_lengths_[end.size()];
    }
    void remove(Node* g) {
      forget_length(start_lengths_, g->glob_entry->first.first.size());
      forget_length(end_lengths_, g->glob_entry->first.second.size());
      entries_.erase(g->glob_entry);
    }
    // Calls f(glob) for each glob that meets `literal`, a chunk with no
    // '*' that is not verbatim.
    template <class F>
    void meeting(std::string_view literal, F&& f) const {
      for (const auto& [start_length, n] : start_lengths_) {
        if (start_length > literal.size()) break;
        const std::string_view start = literal.substr(0, start_length);
        const auto first = entries_.lower_bound(Ends{start, std::string_view()});
        if (first == entries_.end() || first->first.first != start) continue;
        for (const auto& [end_length, m] : end_lengths_) {
          if (start_length + end_length > literal.size()) break;
          const size_t end_at = literal.size() - end_length;
          const Ends ends{start, literal.substr(end_at)};
          for (auto it = entries_.lower_bound(ends); it != entries_.end() && it->first == ends; ++it) {
            Node* g = it->second;
            if (!g->middle || key_index::middles_fit(literal, start_length, end_at, g->chunk)) f(g);
          }
        }
      }
    }

   private:
    using Lengths = std::map<size_t, uint32_t>;  // how many globs have a start (an end) of each length
    static void forget_length(Lengths& lengths, size_t length) {
      auto it = lengths.find(length);
      if (--it->second == 0) lengths.erase(it);
    }
    Entries entries_;
    Lengths start_lengths_;
    Lengths end_lengths_;
  };
  // A node's children with a '*' in their chunk, other than "**" (made
  // when it has one: most nodes have none).
  struct Wild {
    std::vector<Node*> all;
    Node* single_star = nullptr;  // the "*" child
    GlobsByEnds globs;
  };
  struct Node {
    Payload value{};
    Node* parent = nullptr;
    std::string_view chunk;  // its key in the parent's children
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    Node* double_star = nullptr;  // the "**" child
    std::unique_ptr<Wild> wild;
    size_t wild_slot = 0;  // its place in the parent's Wild::all, if there
    typename GlobsByEnds::Entries::iterator glob_entry;  // its entry in the parent's Wild::globs, if there
    bool middle = false;                                 // a glob with text between two "$*"
  };

  template <class F>
  static void for_each_chunk(std::string_view key, F&& f) {
    size_t start = 0;
    for (;;) {
      const size_t slash = key.find('/', start);
      if (slash == std::string_view::npos) {
        f(key.substr(start));
        return;
      }
      f(key.substr(start, slash - start));
      start = slash + 1;
    }
  }

  Node* find_node(std::string_view key) {
    Node* n = root_.get();
    for_each_chunk(key, [&](std::string_view chunk) {
      if (!n) return;
      auto it = n->children.find(chunk);
      n = it == n->children.end() ? nullptr : it->second.get();
    });
    return n;
  }

  std::unique_ptr<Node> root_;
  size_t nodes_ = 0;
  size_t middle_globs_ = 0;
};

}  // namespace zenoh::detail
