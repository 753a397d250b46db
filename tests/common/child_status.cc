#include "common/child_status.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tavrel {
namespace test {

namespace {

void SayOnStandardError(const std::string& what) { std::fprintf(stderr, "child program: %s\n", what.c_str()); }

// Set once by the test main, before any child starts; read by whichever
// thread ends a child.
std::atomic<ChildEndHandler> g_handler{&SayOnStandardError};

}  // namespace

std::string AbnormalEnd(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = strsignal(signal);
    return "ended by signal " + std::to_string(signal) + (name != nullptr ? " (" + std::string(name) + ")" : "");
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kSanitizerExitStatus) {
    return "ended with a sanitizer report (exit status " + std::to_string(kSanitizerExitStatus) + ")";
  }
  return "";
}

void ReportChildEnd(const std::string& what) { g_handler.load()(what); }

void SetChildEndHandler(ChildEndHandler handler) {
  g_handler.store(handler != nullptr ? handler : &SayOnStandardError);
}

}  // namespace test
}  // namespace tavrel
