// Key expression canonical form, validation and intersection.
#include <gtest/gtest.h>

#include <string>

#include "zenoh/keyexpr.h"

namespace zenoh {
namespace {

TEST(ZenohKeyExpr, AutocanonizeRewritesRedundantForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a/**/**/b", "a/**/b"},
      {"a/**/**", "a/**"},
      {"a/**/*/b", "a/*/**/b"},
      {"demo/**/*/x", "demo/*/**/x"},
      {"**/*/**/*", "*/*/**"},
      {"a/$*/b", "a/*/b"},
      {"$*$*/x", "*/x"},
      {"foo$*$*", "foo$*"},
      {"a/b$*$*c$*", "a/b$*c$*"},
      {"tavrel_qov/Kappa4-123456-Kappa4-654321/leader_tx", "tavrel_qov/Kappa4-123456-Kappa4-654321/leader_tx"},
      {"@/router/**", "@/router/**"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyExpr(c.in).as_string_view(), c.out) << c.in;
    EXPECT_TRUE(KeyExpr::is_canon(c.out)) << c.out;
  }
}

TEST(ZenohKeyExpr, InvalidTextsAreRefusedWithTheLibraryMessage) {
  // The texts cover an empty key, empty chunks at the start, the end or the middle, `*` mixed into
  // a chunk, `#` and `?`, a `$` not followed by `*`, `***`, `*` leading a chunk, and bytes that
  // are not valid UTF-8.
  const char* bad[] = {
      "",  "a/b/", "/a", "a//b", "a/exam*ple", "a/#", "a?b", "a/$b", "a/b$", "a/***", "*a", "a/\xc0\xaf",
  };
  for (const char* text : bad) {
    try {
      KeyExpr k(text);
      ADD_FAILURE() << "accepted: " << text << " as " << k.as_string();
    } catch (const ZException& e) {
      // rfind with position 0 succeeds only at index 0, so this is a starts-with test: the message
      // must begin with the fixed prefix followed by the refused text.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("Failed to construct KeyExpr from: ") + text, 0), 0u)
          << e.what();
      EXPECT_EQ(e.e, Z_EINVAL);
    }
    // err starts as Z_OK, so the check below proves the quiet constructor actually wrote the error
    // code.
    ZResult err = Z_OK;
    KeyExpr quiet(text, true, &err);  // the error-code form never throws
    EXPECT_EQ(err, Z_EINVAL) << text;
  }
}

TEST(ZenohKeyExpr, WithoutAutocanonizeOnlyCanonicalFormsPass) {
  // With autocanonize off, each redundant form from the first test is refused rather than
  // rewritten; only the canonical spelling, as in the check below, is accepted.
  EXPECT_THROW(KeyExpr("a/**/**", false), ZException);
  EXPECT_THROW(KeyExpr("a/**/*", false), ZException);
  EXPECT_THROW(KeyExpr("a/$*", false), ZException);
  EXPECT_EQ(KeyExpr("a/*/**", false).as_string(), "a/*/**");
  std::string s = "x/**/**/*";
  EXPECT_EQ(KeyExpr::canonize(s), Z_OK);
  EXPECT_EQ(s, "x/*/**");
}

TEST(ZenohKeyExpr, JoinAndConcat) {
  const KeyExpr base("tavrel_qov/A-1-B-2/gripper");
  // join inserts the `/` itself, while concat appends its text as given, so the suffix must bring
  // its own slash.
  EXPECT_EQ(base.join(KeyExpr("cmd")), "tavrel_qov/A-1-B-2/gripper/cmd");
  EXPECT_EQ(base.concat("/states"), "tavrel_qov/A-1-B-2/gripper/states");
  // Appending a lone `/` would leave a trailing empty chunk, which is invalid, so concat throws
  // instead of returning a bad key.
  EXPECT_THROW(base.concat("/"), ZException);
}

TEST(ZenohKeyExpr, IntersectionTable) {
  struct Case {
    const char* a;
    const char* b;
    bool meet;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"**", "@/x", false},
      {"@/x", "@/x", true},
      {"a/*", "a/@b", false},
      {"a/b$*", "a/bcd", true},
      {"a/$*c", "a/bc", true},
      {"a/*/c", "a/**", true},
      {"x$*y", "x$*z", false},
      {"a/**/c", "a/b/d/c", true},
      {"a/**/c", "a/b/d", false},
      {"a/*/**", "a", false},
      {"**", "a/b/c", true},
      {"a$*", "$*b", true},
      {"tavrel_qov/L-F/leader_tx", "tavrel_qov/L-F/follower_tx", false},
      {"tavrel_qov/**", "tavrel_qov/L-F/gripper/rpc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyexpr::Intersects(c.a, c.b), c.meet) << c.a << " ^ " << c.b;
    // Intersection must be symmetric, so each pair is checked in both orders.
    EXPECT_EQ(keyexpr::Intersects(c.b, c.a), c.meet) << c.b << " ^ " << c.a;
  }
  EXPECT_TRUE(KeyExpr("demo/**").intersects(KeyExpr("demo/wire/a")));
}

TEST(ZenohKeyExpr, InclusionTable) {
  struct Case {
    const char* a;
    const char* b;
    bool includes;
  };
  const Case cases[] = {
      {"a/**", "a/b/c", true},  {"a/*", "a/b", true},        {"a/b", "a/*", false},
      {"a/**", "a/*/c", true},  {"a/b$*", "a/bc$*", true},   {"a/bc$*", "a/b$*", false},
      {"**", "@/x", false},     {"a/**", "a", true},         {"a/*", "a/**", false},
      {"**", "a/**", true},     {"a/*/c", "a/b/c", true},    {"a/b/c", "a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(keyexpr::Includes(c.a, c.b), c.includes) << c.a << " > " << c.b;
}

// Keys from the wire may be as long as a suffix can be; matching must not
// recurse per chunk.
TEST(ZenohKeyExpr, LongKeysMatchWithoutDeepRecursion) {
  // The key built here is `a` followed by 30000 `/a` chunks, 30001 chunks in all, and the glob is
  // one chunk of 60000 characters.
  std::string many = "a";
  for (int i = 0; i < 30000; ++i) many += "/a";
  EXPECT_TRUE(keyexpr::Intersects("**/a", many));
  EXPECT_FALSE(keyexpr::Intersects("**/b", many));
  std::string glob(60000, 'x');
  EXPECT_TRUE(keyexpr::Intersects("x$*x", glob));
  EXPECT_TRUE(keyexpr::IsCanon(many));
}

}  // namespace
}  // namespace zenoh
