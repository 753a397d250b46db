// The DDS library deletes its writers through a base of another size (a
// mismatch inside the library, not in this code); sized-delete checking would
// stop every test that tears a robot link down.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
