/*
 * Tests the codec between parameter values and the robot's command text: exact writer output,
 * entry splitting, how the reader picks a kind from the tokens, which malformed texts it refuses,
 * and which values CheckParamMap keeps out of a command. The reader tests compare through the
 * writer because Coord has no equality, so they rely on the writer tests holding. Each refusal is
 * checked by exception type and by its exact what() text.
 */
#include "robot/primitive_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavrel {
namespace mox {
namespace {

// The reference joints keep their defaults, which the writer leaves out, so this Coord writes as
// eight tokens.
Coord MakeCoord() {
  Coord c;
  c.position = {0.5, 0, 0.3};
  c.orientation = {180, 0, 180};
  c.ref_frame = {"F1", "F2"};
  return c;
}

// One value with the exact text ParamValueToString must give; what only labels a failure.
struct WriterCase {
  const char* what;
  ParamValue value;
  const char* text;
};

// Doubles come out as printf %g does: six significant digits, with exponent form outside that
// range. A Coord writes ref_q_m only when it is set and ref_q_e only after it. Scalar lists are
// joined by one blank, JPos and Coord lists by " : ", and an empty list gives "".
TEST(PrimitiveCodecWriter, GoldenStrings) {
  Coord with_ref_m = MakeCoord();
  with_ref_m.ref_q_m = {1, 2, 3, 4, 5, 6, 7};
  Coord with_both = with_ref_m;
  with_both.ref_q_e = {0.1, 0, 0, 0, 0, 0};
  Coord empty_name = MakeCoord();
  empty_name.ref_frame = {"", "F2"};
  // JPos writes its seven q_m values and then its six q_e values, so a default JPos is thirteen
  // zeros.
  JPos j1;
  j1.q_m = {1, 2, 3, 4, 5, 6, 7};
  j1.q_e = {-1, 0, 0, 0, 0, 0.25};

  const std::vector<WriterCase> cases = {
      {"int", 42, "42"},
      {"negative int", -7, "-7"},
      {"double without fraction", 2.0, "2"},
      {"half", 0.5, "0.5"},
      {"six significant digits", 3.14159265, "3.14159"},
      {"large switches to exponent", 1234567.0, "1.23457e+06"},
      {"small switches to exponent", 0.00001, "1e-05"},
      {"negative zero", -0.0, "-0"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"text unchanged", std::string("hello world"), "hello world"},
      {"zero jpos", JPos{}, "0 0 0 0 0 0 0 0 0 0 0 0 0"},
      {"jpos", j1, "1 2 3 4 5 6 7 -1 0 0 0 0 0.25"},
      {"coord without reference joints", MakeCoord(), "0.5 0 0.3 180 0 180 F1 F2"},
      {"coord with arm reference", with_ref_m, "0.5 0 0.3 180 0 180 F1 F2 1 2 3 4 5 6 7"},
      {"coord with both references", with_both,
       "0.5 0 0.3 180 0 180 F1 F2 1 2 3 4 5 6 7 0.1 0 0 0 0 0"},
      {"coord with empty frame name", empty_name, "0.5 0 0.3 180 0 180  F2"},
      {"int list", std::vector<int>{1, 2, 3}, "1 2 3"},
      {"empty int list", std::vector<int>{}, ""},
      {"double list", std::vector<double>{1.5, -2, 1e-7}, "1.5 -2 1e-07"},
      {"text list", std::vector<std::string>{"a", "b"}, "a b"},
      {"two jpos", std::vector<JPos>{JPos{}, j1},
       "0 0 0 0 0 0 0 0 0 0 0 0 0 : 1 2 3 4 5 6 7 -1 0 0 0 0 0.25"},
      {"empty jpos list", std::vector<JPos>{}, ""},
      {"two coords", std::vector<Coord>{MakeCoord(), with_ref_m},
       "0.5 0 0.3 180 0 180 F1 F2 : 0.5 0 0.3 180 0 180 F1 F2 1 2 3 4 5 6 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParamValueToString(c.value), c.text) << c.what;
  }
}

// The same refusal text applies to a single Coord and to a list whose first element is valid, so
// the check runs on each element.
TEST(PrimitiveCodecWriter, CoordWithExternalReferenceOnlyIsRefused) {
  Coord c = MakeCoord();
  // One nonzero external reference joint is enough while ref_q_m keeps its default.
  c.ref_q_e[0] = 0.1;
  const char* expected =
      "[tavrel::mox::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values";
  for (const ParamValue& value : {ParamValue(c), ParamValue(std::vector<Coord>{MakeCoord(), c})}) {
    try {
      ParamValueToString(value);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), expected);
    }
  }
}

// Entries are written as "name = value", joined by ", ", in the map's key order.
TEST(PrimitiveCodecWriter, ParamListInNameOrder) {
  ParamMap params;
  params["b"] = 2;
  params["a"] = 1.5;
  EXPECT_EQ(ParamListToString(params), "a = 1.5, b = 2");
  EXPECT_EQ(ParamListToString({}), "");
  ParamMap one;
  one["target"] = JPos{};
  EXPECT_EQ(ParamListToString(one), "target = 0 0 0 0 0 0 0 0 0 0 0 0 0");
  // Byte-wise order: upper case before lower case.
  ParamMap order{{"b", 1}, {"B", 2}, {"a", 3}};
  // 'B' (0x42) sorts before 'a' (0x61).
  EXPECT_EQ(ParamListToString(order), "B = 2, a = 3, b = 1");
}

// The split is at the first "=". The value keeps everything after it, including its leading blank
// and any later "=".
TEST(PrimitiveCodecReader, ParseParamEntry) {
  EXPECT_EQ(ParseParamEntry("speed = 0.5"), std::make_pair(std::string("speed"), std::string(" 0.5")));
  // The one character before "=" is dropped whatever it is.
  EXPECT_EQ(ParseParamEntry("ab=1"), std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(ParseParamEntry("x = a = b"), std::make_pair(std::string("x"), std::string(" a = b")));
  // Without "=" the whole line is the name and the value is empty.
  EXPECT_EQ(ParseParamEntry("novalue"), std::make_pair(std::string("novalue"), std::string()));
  // With "=" first there is nothing to drop, and the name is empty.
  EXPECT_EQ(ParseParamEntry("=5"), std::make_pair(std::string(), std::string("5")));
}

struct ReaderCase {
  std::string text;
  ParamValue expected;
};

// One token reads as an int if it parses fully as one, else as a double, else as text. So "+5"
// gives a double and "nan", "inf" and "0x10" stay text. Several numeric tokens give an int list,
// or a double list as soon as any token is fractional. All-text tokens give a text list. Numbers
// mixed with names are read as Coord groups. Thirteen zeros come back as an int list, never as a
// JPos.
TEST(PrimitiveCodecReader, DecidesKindFromTokens) {
  Coord coord;
  coord.position = {1, 2, 3};
  coord.orientation = {4, 5, 6};
  coord.ref_frame = {"F1", "F2"};
  Coord coord2 = coord;
  coord2.ref_q_m = {0.5, 0, 0, 0, 0, 0, 0};
  // 21 tokens: three position and three orientation numbers, two frame names, then seven arm and
  // six external reference joints. All-zero references match the defaults, which the writer leaves
  // out.
  const std::string coord_text = "1 2 3 4 5 6 F1 F2 0 0 0 0 0 0 0 0 0 0 0 0 0";
  // "6.0" shows that a pose number written as a double is accepted. The 0.5 in ref_q_m makes the
  // writer include the arm reference.
  const std::string coord2_text = "1 2 3 4 5 6.0 F1 F2 0.5 0 0 0 0 0 0 0 0 0 0 0 0";

  const std::vector<ReaderCase> cases = {
      {"5", 5},
      {" 5", 5},
      {"-5", -5},
      {"5.0", 5.0},
      {"1e3", 1000.0},
      {"+5", 5.0},
      {"abc", std::string("abc")},
      {"nan", std::string("nan")},
      {"inf", std::string("inf")},
      {"0x10", std::string("0x10")},
      {"1.5x", std::string("1.5x")},
      {"a b", std::vector<std::string>{"a", "b"}},
      {"", std::vector<std::string>{}},
      {" \t\n ", std::vector<std::string>{}},
      {"1 2", std::vector<int>{1, 2}},
      {"1\t2\n3", std::vector<int>{1, 2, 3}},
      {"1 2.5", std::vector<double>{1, 2.5}},
      {"2.5 1", std::vector<double>{2.5, 1}},
      {"0.5 0.25", std::vector<double>{0.5, 0.25}},
      {"0 0 0 0 0 0 0 0 0 0 0 0 0", std::vector<int>(13, 0)},
      {coord_text, coord},
      {coord_text + "  " + coord2_text, std::vector<Coord>{coord, coord2}},
  };
  for (const auto& c : cases) {
    const ParamValue got = ParseParamValue(c.text);
    // The index is checked first because the writer alone cannot tell int 5 from double 5.0: both
    // write "5".
    ASSERT_EQ(got.index(), c.expected.index()) << "[" << c.text << "]";
    // Coord has no equality; compare through the writer, which is exact here.
    EXPECT_EQ(ParamValueToString(got), ParamValueToString(c.expected)) << "[" << c.text << "]";
  }
}

TEST(PrimitiveCodecReader, NanWrittenComesBackAsText) {
  const ParamValue back =
      ParseParamValue(ParamValueToString(std::numeric_limits<double>::quiet_NaN()));
  // Index 2 is the std::string alternative, the same one "abc" reads into.
  ASSERT_EQ(back.index(), 2u);
  EXPECT_EQ(std::get<std::string>(back), "nan");
}

TEST(PrimitiveCodecReader, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string what;
    int kind;  // 0 invalid_argument, 1 out_of_range, 2 logic_error
  };
  // A number stands where the first frame name belongs.
  std::string bad_name = "1 2 3 4 5 6 7 F2 0 0 0 0 0 0 0 0 0 0 0 0 0";
  // Text stands among the reference joints.
  std::string text_in_numbers = "1 2 3 4 5 6 F1 F2 0 0 x 0 0 0 0 0 0 0 0 0 0";
  // "2147483648" is one above the int maximum, and "1e-400" is below the smallest double, so both
  // are out_of_range. A lone "-" is no number at all. "a 1" mixes text with numbers but is not a
  // whole Coord group.
  const std::vector<Case> cases = {
      {"a 1", "[tavrel::mox::Robot::ValuesToCoord] Number of elements is not a mutiple of kElementsPerCoord", 2},
      {bad_name, "map::at", 1},
      {text_in_numbers, "map::at", 1},
      {"2147483648", "stoi", 1},
      {"-2147483649", "stoi", 1},
      {"-", "stoi", 0},
      {"1e-400", "stod", 1},
  };
  // out_of_range and invalid_argument derive from logic_error, so they are caught first. Otherwise
  // the kind 2 handler would take them.
  for (const auto& c : cases) {
    try {
      ParseParamValue(c.text);
      ADD_FAILURE() << "no exception for [" << c.text << "]";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.kind, 1) << c.text;
      EXPECT_EQ(e.what(), c.what) << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, 0) << c.text;
      EXPECT_EQ(e.what(), c.what) << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(c.kind, 2) << c.text;
      EXPECT_EQ(e.what(), c.what) << c.text;
    }
  }
}

// The leading blank that ParseParamEntry leaves on the value is skipped by the reader, as in the "
// 5" case.
TEST(PrimitiveCodecReader, RoundTripsWhatTheWriterWrites) {
  ParamMap params;
  params["speed"] = 0.25;
  params["count"] = 3;
  params["frame"] = std::string("WORLD");
  params["targets"] = std::vector<double>{0.1, -0.2, 0.3};
  for (const auto& [name, value] : params) {
    const std::string entry = name + " = " + ParamValueToString(value);
    const auto [parsed_name, value_text] = ParseParamEntry(entry);
    EXPECT_EQ(parsed_name, name);
    EXPECT_EQ(ParamValueToString(ParseParamValue(value_text)), ParamValueToString(value));
  }
}

// A single text may hold blanks. A blank inside a text-list element or a frame name is refused, as
// are ",", "=", parentheses, ":", a newline and NUL anywhere. Non-finite numbers are refused in
// doubles, double lists and JPos values. The message is the given tag followed by text that names
// the map and the offending entry.
TEST(PrimitiveCodecCheck, RefusesTextThatChangesTheCommand) {
  const std::string tag = "[tavrel::mox::Robot::ExecutePrimitive]";
  Coord blank_frame = MakeCoord();
  blank_frame.ref_frame[0] = "F 1";
  Coord colon_frame = MakeCoord();
  colon_frame.ref_frame[1] = "F:2";
  JPos nan_jpos;
  nan_jpos.q_e[5] = std::nan("");
  struct Case {
    ParamMap params;
    std::string error;  // empty: accepted
  };
  const std::string structure = " Input map [input_params] holds a character that would change "
                                "the command's structure in [p]";
  const std::string non_finite = " Input map [input_params] holds a non-finite number in [p]";
  // The length argument keeps the embedded NUL in "nul\0x".
  const std::vector<Case> cases = {
      {{{"p", std::string("plain text with blanks")}}, ""},
      {{{"p", MakeCoord()}}, ""},
      {{{"p", std::string("a,b")}}, structure},
      {{{"p", std::string("a=b")}}, structure},
      {{{"p", std::string("f(x)")}}, structure},
      {{{"p", std::string("a:b")}}, structure},
      {{{"p", std::string("line\nfeed")}}, structure},
      {{{"p", std::string("nul\0x", 5)}}, structure},
      {{{"p", std::vector<std::string>{"ok", "not ok"}}}, structure},
      {{{"p", blank_frame}}, structure},
      {{{"p", std::vector<Coord>{MakeCoord(), colon_frame}}}, structure},
      {{{"p", std::numeric_limits<double>::infinity()}}, non_finite},
      {{{"p", std::vector<double>{1, std::nan("")}}}, non_finite},
      {{{"p", nan_jpos}}, non_finite},
      {{{"p", std::vector<JPos>{JPos{}, nan_jpos}}}, non_finite},
      {{{"bad=name", 1}}, " Input map [input_params] holds an invalid name [bad=name]"},
      {{{"", 1}}, " Input map [input_params] holds an invalid name []"},
  };
  // An empty error means the map must be accepted.
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(CheckParamMap(c.params, tag, "input_params"));
      continue;
    }
    try {
      CheckParamMap(c.params, tag, "input_params");
      ADD_FAILURE() << "accepted, expected" << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), tag + c.error);
    }
  }
}

}  // namespace
}  // namespace mox
}  // namespace tavrel
