// Run-time options of the sanitizer builds, linked into every program of the
// build (tests, the programs they start, tools, benchmarks). Each hook is read
// only by its own sanitizer. The texts come from tests/common/CMakeLists.txt,
// which gives the Python tests the same through the environment.

extern "C" const char* __asan_default_options() { return TAVREL_ASAN_OPTIONS; }
extern "C" const char* __ubsan_default_options() { return TAVREL_UBSAN_OPTIONS; }
extern "C" const char* __tsan_default_options() { return TAVREL_TSAN_OPTIONS; }

// Leaks inside libraries built without the sanitizer; each entry of the file
// says why it is there.
extern "C" const char* __lsan_default_options() { return "suppressions=" TAVREL_LSAN_SUPPRESSIONS; }
