// Sanitizer builds: the DDS library (built without the sanitizer) deletes one
// of its builtin readers through a base pointer whose size differs; that is
// the library's, not ours, and would abort every test that deletes a
// participant. Read only by the address sanitizer's runtime.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
