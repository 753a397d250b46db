// The key index the session routes by: it must find exactly the stored keys
// that keyexpr::Intersects finds, wildcards on either side included, each
// once, and forget keys as they go.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zenoh/keyexpr.h"
#include "zenoh/session/key_index.h"

namespace {

using zenoh::detail::KeyIndex;
using zenoh::detail::KeyWalkScratch;

struct Count {
  int n = 0;
  std::string key;
  bool empty() const { return n == 0; }
};

// The stored keys `query` meets, as the index finds them; each must come once.
std::multiset<std::string> found(KeyIndex<Count>& index, KeyWalkScratch& s, const std::string& query) {
  std::multiset<std::string> out;
  index.visit(query, s, [&](const Count& c) {
    out.insert(c.key);
    return false;
  });
  return out;
}

std::multiset<std::string> expected(const std::map<std::string, int>& stored, const std::string& query) {
  std::multiset<std::string> out;
  for (const auto& [key, n] : stored) {
    if (n > 0 && zenoh::keyexpr::Intersects(key, query)) out.insert(key);
  }
  return out;
}

TEST(ZenohKeyIndex, FindsWhatIntersectsFindsForWildcardsOnEitherSide) {
  struct Case {
    const char* stored;
    const char* query;
    bool meet;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},         {"a/b", "a/c", false},       {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},      {"a/**", "a", true},         {"a/**", "a/b/c", true},
      {"**", "@/x", false},         {"a/b$*", "a/bcd", true},    {"a/$*c", "a/bc", true},
      {"a/*/c", "a/**", true},      {"x$*y", "x$*z", false},     {"a/b", "a/*", true},
      {"a/b/c", "**/c", true},      {"a/@b/c", "a/**/c", false}, {"a/@b/c", "a/@b/*", true},
      {"**/x/**", "x/x/x", true},   {"**", "**/@x", false},      {"a/**/b/**/c", "a/b/b/c/c", true},
      {"a/**/b", "a/b/c", false},   {"foo$*", "fo$*", true},     {"foo", "bar$*", false},
  };
  for (const Case& c : cases) {
    KeyIndex<Count> index;
    KeyWalkScratch s;
    Count& at = index.at(c.stored);
    at.n = 1;
    at.key = c.stored;
    EXPECT_EQ(found(index, s, c.query).size(), c.meet ? 1u : 0u) << c.stored << " with " << c.query;
    EXPECT_EQ(zenoh::keyexpr::Intersects(c.stored, c.query), c.meet) << "the reference disagrees";
  }
}

// Random keys from chunks that exercise every rule (literal, verbatim,
// "*", "**", "$*" at the start, middle or end of a chunk, several "$*",
// an empty chunk, and random texts of 'a', 'b' and "$*" that share starts
// and ends), stored and taken out again in random order.
TEST(ZenohKeyIndex, AgreesWithIntersectsOnRandomKeysAsTheyComeAndGo) {
  const std::vector<std::string> chunks = {"a",     "b",      "ab",      "ba",      "aab",     "@a",  "*",
                                           "**",    "a$*",    "$*b",     "a$*b",    "$*a$*",   "a$*b$*a",
                                           "$*ab$*b", "a$*$*b", "ab$*ba", "@a$*",  "a*b",     ""};
  std::mt19937 rng(20240601);
  auto random_chunk = [&] {
    if (rng() % 2 == 0) return chunks[rng() % chunks.size()];
    std::string chunk;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) chunk += rng() % 4 == 0 ? "$*" : rng() % 2 ? "a" : "b";
    return chunk;
  };
  auto random_key = [&] {
    std::string key;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) key += '/';
      key += random_chunk();
    }
    return key;
  };
  KeyIndex<Count> index;
  KeyWalkScratch s;
  std::map<std::string, int> stored;
  std::vector<std::string> order;
  for (int i = 0; i < 1500; ++i) {
    const std::string key = random_key();
    Count& at = index.at(key);
    ++at.n;
    at.key = key;
    ++stored[key];
    order.push_back(key);
  }
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::string> queries;
  for (int i = 0; i < 600; ++i) queries.push_back(random_key());
  constexpr size_t kRounds = 3;
  for (size_t round = 0; round < kRounds; ++round) {
    for (const std::string& q : queries) {
      ASSERT_EQ(found(index, s, q), expected(stored, q)) << "query " << q << ", round " << round;
    }
    // Take out a third of the declarations; nodes of keys no longer held go.
    for (size_t i = round; i < order.size(); i += kRounds) {
      Count* at = index.find(order[i]);
      ASSERT_NE(at, nullptr) << order[i];
      --at->n;
      --stored[order[i]];
      index.prune(order[i]);
    }
  }
  for (const auto& [key, n] : stored) EXPECT_EQ(n, 0);
  EXPECT_EQ(index.nodes(), 0u) << "nodes outlived their keys";
  EXPECT_EQ(index.middle_globs(), 0u);
}

// Globs with text between two "$*" are what the node limits by number: the
// index counts each node of one once, and tells how many a key would add.
TEST(ZenohKeyIndex, CountsGlobsWithAMiddleOncePerNode) {
  KeyIndex<Count> index;
  for (const char* key : {"r/$*a$*", "r/$*a$*/x", "r/a$*b", "r/$*a$*b$*c/$*d$*", "@v$*a$*"}) index.at(key).n = 1;
  EXPECT_EQ(index.middle_globs(), 4u) << "r/$*a$*, r/$*a$*b$*c, its $*d$* and @v$*a$*";
  struct Case {
    const char* key;
    size_t more;
  };
  const Case cases[] = {
      {"r/$*a$*", 0},      {"r/$*a$*/y$*z$*", 1}, {"q$*r$*s/$*a$*", 2}, {"r/a$*$*b", 0},
      {"r/a$*b/c$*", 0},   {"x/**/*/$*", 0},      {"r/$*b$*", 1},       {"r/$*a$*b$*c/$*d$*/e$*f$*g", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(index.new_middle_globs(c.key), c.more) << c.key;
  index.at("r/$*b$*").n = 1;
  EXPECT_EQ(index.middle_globs(), 5u);
  for (const char* key : {"r/$*a$*", "r/$*b$*", "r/$*a$*b$*c/$*d$*"}) {
    index.find(key)->n = 0;
    index.prune(key);
  }
  EXPECT_EQ(index.middle_globs(), 2u) << "r/$*a$* stays for r/$*a$*/x";
}

// A walk stops when told to, and the scratch it leaves serves the next one.
TEST(ZenohKeyIndex, StopsAtTheFirstMatchWhenAsked) {
  KeyIndex<Count> index;
  KeyWalkScratch s;
  for (const char* key : {"r/a", "r/*", "r/**", "r/a$*"}) {
    Count& at = index.at(key);
    at.n = 1;
    at.key = key;
  }
  int calls = 0;
  EXPECT_TRUE(index.visit("r/a", s, [&](const Count&) { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(found(index, s, "r/a").size(), 4u);
  EXPECT_FALSE(index.visit("q/a", s, [](const Count&) { return true; }));
}

}  // namespace
