// How a test's child program ended. A child that died of a signal, or ended
// with the exit status every program of this build gives a sanitizer report,
// fails the test that started it, even when the test never asks how it ended:
// the helpers that start children (SimProcess, the zenoh tests' ChildProcess)
// hand such an end to ReportChildEnd.
#pragma once

#include <string>

namespace tavrel {
namespace test {

// The exit status of a program of this build after a sanitizer report (the
// sanitizer options linked into every program set it).
constexpr int kSanitizerExitStatus = TAVREL_SANITIZER_EXIT_STATUS;

// What was wrong with the end described by a waitpid() status: "" for a
// normal exit (whatever its status, which the caller may check), else e.g.
// "ended by signal 11 (Segmentation fault)" or "ended with a sanitizer report
// (exit status 66)".
std::string AbnormalEnd(int wait_status);

// Reports that `what` ended badly: the test main makes it a failure of the
// running test; elsewhere (benchmarks, the demo) it is said on standard error.
void ReportChildEnd(const std::string& what);

// Replaces what ReportChildEnd does; nullptr restores the default.
using ChildEndHandler = void (*)(const std::string& what);
void SetChildEndHandler(ChildEndHandler handler);

}  // namespace test
}  // namespace tavrel
