// Run-time options of the sanitizer builds, linked into every test program,
// the simulator and the demo. Each hook is read only by its own sanitizer.

// The DDS library (built without the sanitizer) deletes one of its builtin
// readers through a base pointer whose size differs; that is the library's,
// not ours, and would abort every program that deletes a participant.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

// Reports from inside libraries built without the thread sanitizer; each entry
// of the file says why it is there.
extern "C" const char* __tsan_default_options() { return "suppressions=" TAVREL_TSAN_SUPPRESSIONS; }

// libngtcp2 0.12 (the QUIC library, built without the sanitizer) loses a few
// hundred bytes of its own frame bookkeeping when packets carrying stream
// data are lost; the lossy-path QUIC tests would otherwise fail on exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libngtcp2.so\n"; }
