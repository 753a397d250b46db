// Reads every line of the input as one reported entry ("name = value"), the
// way the robot client reads primitive states and global variables, then
// writes the value back and reads that again. Only the reader's documented
// exceptions may leave a step; anything else (a crash, an out-of-bounds read
// under the sanitizers, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "robot/primitive_codec.h"

namespace {

bool ReadValue(const std::string& text, tavrel::mox::ParamValue& out) {
  try {
    out = tavrel::mox::ParseParamValue(text);
    return true;
  } catch (const std::invalid_argument&) {  // "stoi", the Coord writer rule
  } catch (const std::out_of_range&) {      // "stoi", "stod", "map::at"
  } catch (const std::logic_error&) {       // the two ValuesToCoord texts
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const auto [name, value_text] = tavrel::mox::ParseParamEntry(input.substr(start, end - start));
    tavrel::mox::ParamValue value;
    if (ReadValue(value_text, value)) {
      tavrel::mox::ParamMap map{{name.empty() ? std::string("x") : name, value}};
      try {
        tavrel::mox::CheckParamMap(map, "[fuzz]", "values");
      } catch (const std::invalid_argument&) {
      }
      try {
        const std::string written = tavrel::mox::ParamValueToString(value);
        tavrel::mox::ParamListToString(map);
        tavrel::mox::ParamValue again;
        ReadValue(written, again);
      } catch (const std::invalid_argument&) {  // a Coord with only external references
      }
    }
    start = end + 1;
  }
  return 0;
}
