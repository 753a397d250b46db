/*
 * Turns parameter values into the space-separated text the robot controller reads, reads reported
 * text back into a ParamValue, and checks parameter maps before they travel. ParamValue is handled
 * by its variant index, as used here: 0 int, 1 double, 2 string, 3 JPos, 4 Coord, 5 to 9 vectors
 * of those five in the same order. Writing goes through one classic-locale stream, and a shared
 * first flag lets several containers form one blank-separated run. Reading splits at white space,
 * sorts each token by position into int, real or text maps, then picks the variant from which maps
 * are filled. CheckParamMap rejects values whose text would alter a command's structure.
 */
#include "robot/primitive_codec.h"

#include <cmath>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace tavrel {
namespace mox {
namespace {

template <typename T>
void WriteNumber(std::ostringstream& os, T value) {
  os << value;
}

// Classic locale keeps '.' as the decimal point and no digit grouping, whatever the global locale
// is.
std::ostringstream MakeStream() {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  return os;
}

// Every element followed by one blank, the last blank removed.
template <typename Container>
void WriteItems(std::ostringstream& os, const Container& items, bool& first) {
  // first is shared across calls, so two containers written in a row still get exactly one blank
  // between them.
  for (const auto& item : items) {
    if (!first) os << ' ';
    first = false;
    os << item;
  }
}

bool AllZero(const double* begin, const double* end) {
  for (const double* p = begin; p != end; ++p) {
    // Written as !(== 0.0) so a NaN counts as a value, while -0.0 still counts as zero.
    if (!(*p == 0.0)) return false;
  }
  return true;
}

void WriteJPos(std::ostringstream& os, const JPos& jpos) {
  bool first = true;
  WriteItems(os, jpos.q_m, first);
  WriteItems(os, jpos.q_e, first);
}

void WriteCoord(std::ostringstream& os, const Coord& coord) {
  // An all-zero reference block is left out of the text, so a Coord with both blocks zero writes
  // only its 8 position, orientation and frame items.
  const bool ref_m_zero = AllZero(coord.ref_q_m.data(), coord.ref_q_m.data() + coord.ref_q_m.size());
  const bool ref_e_zero = AllZero(coord.ref_q_e.data(), coord.ref_q_e.data() + coord.ref_q_e.size());
  if (ref_m_zero && !ref_e_zero) {
    throw std::invalid_argument(
        "[tavrel::mox::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
  }
  bool first = true;
  WriteItems(os, coord.position, first);
  WriteItems(os, coord.orientation, first);
  WriteItems(os, coord.ref_frame, first);
  if (!ref_m_zero) WriteItems(os, coord.ref_q_m, first);
  if (!ref_e_zero) WriteItems(os, coord.ref_q_e, first);
}

template <typename T, typename WriteOne>
void WriteJoined(std::ostringstream& os, const std::vector<T>& items, WriteOne write_one) {
  bool first = true;
  for (const T& item : items) {
    // " : " separates whole JPos or Coord groups, while single blanks separate the items inside
    // one group.
    if (!first) os << " : ";
    first = false;
    write_one(os, item);
  }
}

bool IsIntegerToken(const std::string& token) {
  // An optional leading minus, then digits only; "1e3" and "+5" fall through to the real test.
  size_t i = (!token.empty() && token[0] == '-') ? 1 : 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  return true;
}

bool IsRealToken(const std::string& token) {
  std::istringstream is(token);
  is.imbue(std::locale::classic());
  double value = 0.0;
  is >> value;
  if (is.fail()) return false;
  // The whole token must be consumed, so "1.5x" is not real and becomes text.
  return is.peek() == std::char_traits<char>::eof();
}

std::vector<std::string> SplitAtWhiteSpace(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

ParamValue ValuesToCoord(const std::map<size_t, int>& ints, const std::map<size_t, double>& reals,
                         const std::map<size_t, std::string>& texts, size_t token_count) {
  // Token positions are unique across the three maps, so ints and reals merge without clashes and
  // the size check holds whenever the maps come from ParseParamValue.
  std::map<size_t, double> numbers(reals.begin(), reals.end());
  for (const auto& [index, value] : ints) numbers.emplace(index, static_cast<double>(value));
  if (numbers.size() + texts.size() != token_count) {
    throw std::logic_error("[tavrel::mox::Robot::ValuesToCoord] Duplicate index keys exist");
  }
  if (token_count % kElementsPerCoord != 0) {
    throw std::logic_error(
        "[tavrel::mox::Robot::ValuesToCoord] Number of elements is not a mutiple of "
        "kElementsPerCoord");
  }
  std::vector<Coord> coords;
  // Each group of 21 tokens is laid out as position 0-2, orientation 3-5, frame names 6-7, ref_q_m
  // 8-14, ref_q_e 15-20; 42 tokens give two Coords. A number at 6 or 7, or text elsewhere, makes
  // at() throw std::out_of_range.
  for (size_t g = 0; g < token_count; g += kElementsPerCoord) {
    Coord coord;
    for (size_t i = 0; i < 3; ++i) coord.position[i] = numbers.at(g + i);
    for (size_t i = 0; i < 3; ++i) coord.orientation[i] = numbers.at(g + 3 + i);
    coord.ref_frame[0] = texts.at(g + 6);
    coord.ref_frame[1] = texts.at(g + 7);
    for (size_t i = 0; i < 7; ++i) coord.ref_q_m[i] = numbers.at(g + 8 + i);
    for (size_t i = 0; i < 6; ++i) coord.ref_q_e[i] = numbers.at(g + 15 + i);
    coords.push_back(std::move(coord));
  }
  // A single group becomes a lone Coord (index 4), several become a vector (index 9).
  if (coords.size() == 1) return ParamValue(std::in_place_index<4>, std::move(coords.front()));
  return ParamValue(std::in_place_index<9>, std::move(coords));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool HoldsReservedOrBlank(const std::string& text) {
  for (char c : text) {
    if (IsBlank(c)) return true;
  }
  // Blanks are checked first because HoldsReservedCharacter lets a space through.
  return HoldsReservedCharacter(text);
}

// Name as it may appear inside an error text: control characters shown as "?".
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

template <size_t N>
bool AllFinite(const std::array<double, N>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Returns an empty text when the value may travel, else what is wrong with it.
std::string ValueProblem(const ParamValue& value) {
  // Problems are checked per variant index; int variants (0 and 5) cannot hold a non-finite value,
  // so they always pass.
  static const std::string kNonFinite = "holds a non-finite number";
  static const std::string kReserved = "holds a character that would change the command's structure";
  auto jpos_ok = [](const JPos& j) { return AllFinite(j.q_m) && AllFinite(j.q_e); };
  auto coord_problem = [&](const Coord& c) -> std::string {
    if (!AllFinite(c.position) || !AllFinite(c.orientation) || !AllFinite(c.ref_q_m) ||
        !AllFinite(c.ref_q_e)) {
      return kNonFinite;
    }
    if (HoldsReservedOrBlank(c.ref_frame[0]) || HoldsReservedOrBlank(c.ref_frame[1])) {
      return kReserved;
    }
    return {};
  };
  switch (value.index()) {
    case 0:
      return {};
    case 1:
      return std::isfinite(std::get<1>(value)) ? std::string() : kNonFinite;
    case 2:
      // A single text value may hold blanks, unlike list items and frame names, where a blank
      // would split one item in two.
      return HoldsReservedCharacter(std::get<2>(value)) ? kReserved : std::string();
    case 3:
      return jpos_ok(std::get<3>(value)) ? std::string() : kNonFinite;
    case 4:
      return coord_problem(std::get<4>(value));
    case 5:
      return {};
    case 6:
      for (double v : std::get<6>(value)) {
        if (!std::isfinite(v)) return kNonFinite;
      }
      return {};
    case 7:
      for (const auto& s : std::get<7>(value)) {
        if (HoldsReservedOrBlank(s)) return kReserved;
      }
      return {};
    case 8:
      for (const auto& j : std::get<8>(value)) {
        if (!jpos_ok(j)) return kNonFinite;
      }
      return {};
    case 9:
      for (const auto& c : std::get<9>(value)) {
        std::string problem = coord_problem(c);
        if (!problem.empty()) return problem;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

// Each case writes one variant; lists use single blanks, and JPos or Coord lists use " : " between
// groups. WriteCoord may throw std::invalid_argument.
std::string ParamValueToString(const ParamValue& value) {
  std::ostringstream os = MakeStream();
  switch (value.index()) {
    case 0:
      WriteNumber(os, std::get<0>(value));
      break;
    case 1:
      WriteNumber(os, std::get<1>(value));
      break;
    case 2:
      os << std::get<2>(value);
      break;
    case 3:
      WriteJPos(os, std::get<3>(value));
      break;
    case 4:
      WriteCoord(os, std::get<4>(value));
      break;
    case 5: {
      bool first = true;
      WriteItems(os, std::get<5>(value), first);
      break;
    }
    case 6: {
      bool first = true;
      WriteItems(os, std::get<6>(value), first);
      break;
    }
    case 7: {
      bool first = true;
      WriteItems(os, std::get<7>(value), first);
      break;
    }
    case 8:
      WriteJoined(os, std::get<8>(value), WriteJPos);
      break;
    case 9:
      WriteJoined(os, std::get<9>(value), WriteCoord);
      break;
    default:
      break;
  }
  return os.str();
}

// Entries follow the map's iteration order, for example "a = 1, b = 2.5".
std::string ParamListToString(const ParamMap& params) {
  std::string text;
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) text += ", ";
    first = false;
    text += name;
    text += " = ";
    text += ParamValueToString(value);
  }
  return text;
}

std::pair<std::string, std::string> ParseParamEntry(const std::string& entry) {
  const size_t p = entry.find('=');
  // No "=" gives the whole entry as the name and an empty value; a leading "=" gives an empty
  // name.
  if (p == std::string::npos) return {entry, std::string()};
  if (p == 0) return {std::string(), entry.substr(1)};
  return {entry.substr(0, p - 1), entry.substr(p + 1)};
}

ParamValue ParseParamValue(const std::string& value_text) {
  const std::vector<std::string> tokens = SplitAtWhiteSpace(value_text);
  std::map<size_t, int> ints;
  std::map<size_t, double> reals;
  std::map<size_t, std::string> texts;
  // Each token is tested as integer first, then real, then kept as text, keyed by its position so
  // the original order can be rebuilt.
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (IsIntegerToken(token)) {
      ints.emplace(i, std::stoi(token, nullptr, 10));
    } else if (IsRealToken(token)) {
      reals.emplace(i, std::stod(token));
    } else {
      texts.emplace(i, token);
    }
  }

  // No numbers: one token gives a string, any other count (including zero for empty or blank
  // input) gives a string list.
  if (ints.empty() && reals.empty()) {
    if (texts.size() == 1) return ParamValue(std::in_place_index<2>, texts.begin()->second);
    std::vector<std::string> list;
    list.reserve(texts.size());
    for (auto& [index, text] : texts) list.push_back(text);
    return ParamValue(std::in_place_index<7>, std::move(list));
  }
  if (texts.empty()) {
    // Ints and reals mixed: every token is a number, so filling by position gives a double list in
    // input order, e.g. "1 2.5" gives {1.0, 2.5}.
    if (!ints.empty() && !reals.empty()) {
      std::vector<double> list(tokens.size());
      for (const auto& [index, v] : ints) list[index] = v;
      for (const auto& [index, v] : reals) list[index] = v;
      return ParamValue(std::in_place_index<6>, std::move(list));
    }
    if (!ints.empty()) {
      // One integer gives an int, several give an int list; the same rule follows for reals.
      if (ints.size() == 1) return ParamValue(std::in_place_index<0>, ints.begin()->second);
      std::vector<int> list;
      for (const auto& [index, v] : ints) list.push_back(v);
      return ParamValue(std::in_place_index<5>, std::move(list));
    }
    if (reals.size() == 1) return ParamValue(std::in_place_index<1>, reals.begin()->second);
    std::vector<double> list;
    for (const auto& [index, v] : reals) list.push_back(v);
    return ParamValue(std::in_place_index<6>, std::move(list));
  }
  // Numbers mixed with text can only be Coord groups.
  return ValuesToCoord(ints, reals, texts, tokens.size());
}

bool HoldsReservedCharacter(const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Space (0x20) is not reserved here; callers that treat blanks as separators add that check
    // themselves.
    if (c == ',' || c == '=' || c == '(' || c == ')' || c == ':' || u < 0x20 || u == 0x7f) {
      // Blank-like white space below 0x20 (tab, line end) counts as a control character.
      return true;
    }
  }
  return false;
}

void CheckParamMap(const ParamMap& params, const std::string& tag, const std::string& map_name) {
  for (const auto& [name, value] : params) {
    // Names may hold neither blanks nor reserved characters, and Printable keeps control bytes out
    // of the error text.
    if (name.empty() || HoldsReservedOrBlank(name)) {
      throw std::invalid_argument(tag + " Input map [" + map_name + "] holds an invalid name [" +
                                  Printable(name) + "]");
    }
    const std::string problem = ValueProblem(value);
    if (!problem.empty()) {
      // The name passed the check above, so it is written as it stands.
      throw std::invalid_argument(tag + " Input map [" + map_name + "] " + problem + " in [" +
                                  name + "]");
    }
  }
}

}  // namespace mox
}  // namespace tavrel
