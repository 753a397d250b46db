// Text form of primitive parameters and global variables, as the robot
// controller reads and reports them.
#pragma once

#include <string>
#include <utility>

#include <tavrel/mox/robot.h>

namespace tavrel {
namespace mox {

// Number of reply tokens that make one Coord: 3 + 3 + 2 + 7 + 6.
constexpr size_t kElementsPerCoord = 21;

// Writer. Numbers are written as a default output string stream writes them
// (six significant digits); the controller relies on that format.
std::string ParamValueToString(const ParamValue& value);
// "name = value, name = value" in map order; empty map gives "".
std::string ParamListToString(const ParamMap& params);

// Reader. Splits "name = value" at the first "=" (the character before it is
// dropped) and returns {name, value text}.
std::pair<std::string, std::string> ParseParamEntry(const std::string& entry);
// Guesses the kind of a reported value from its white-space separated tokens.
ParamValue ParseParamValue(const std::string& value_text);

// Checks that a parameter map can travel as command text without changing the
// command's structure: every number finite, and no name, text value or frame
// name holding "," "=" "(" ")" ":" or a control character (blanks are item
// separators, so list texts and frame names may not hold them either).
// Throws std::invalid_argument with tag + " Input map [" + map_name + "] ...".
void CheckParamMap(const ParamMap& params, const std::string& tag, const std::string& map_name);

// True when text holds a character that would change a command's structure.
bool HoldsReservedCharacter(const std::string& text);

}  // namespace mox
}  // namespace tavrel
