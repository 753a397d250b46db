// Assertions on errors: the error texts are part of the interface.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace tavrel {
namespace test {

// Expects `fn` to throw E (or a class derived from it) with exactly `text`.
template <typename E, typename Fn>
void ExpectThrowText(Fn&& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, text: " << e.what() << "; expected: " << text;
  }
}

}  // namespace test
}  // namespace tavrel
