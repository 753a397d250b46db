// Small text helpers for tests and test tools.
#pragma once

#include <string>
#include <vector>

namespace tavrel {
namespace test {

// Every field between separators, empty ones included: "a,,b" gives three.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string field;
  for (char c : text) {
    if (c == separator) {
      out.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  out.push_back(field);
  return out;
}

inline bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace test
}  // namespace tavrel
