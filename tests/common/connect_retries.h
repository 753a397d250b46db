// Construction of anything that connects to robots, tried again when only a
// wait on discovery or a first request ran out.
#pragma once

#include <stdexcept>
#include <string>

namespace tavrel {
namespace test {

// The link gives a robot about 2 s to appear and each set-up request 2 s to be
// answered. On a heavily loaded machine DDS discovery can take longer, so
// tests try a connection up to three times when one of those waits ran out;
// every other failure passes at once. A test that expects one of those
// texts as the robot's real answer names it as final, so a later attempt's
// unrelated time-out cannot stand in for it.
template <typename Make>
auto WithConnectRetries(Make make, const std::string& final_text = {}) -> decltype(make()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return make();
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      if (!final_text.empty() && what == final_text) throw;
      bool timed_out = false;
      for (const char* wait : {"] Failed to connect to [", "] Failed to sync MOX server version",
                               "] Failed to sync JEB server version", "] Failed to obtain robot information"}) {
        timed_out = timed_out || what.find(wait) != std::string::npos;
      }
      if (!timed_out || attempt >= 3) throw;
    }
  }
}

}  // namespace test
}  // namespace tavrel
