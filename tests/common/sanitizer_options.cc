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

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// Fast DDS 2.9 (built without the sanitizer) destroys its writers and readers
// with sized deletes whose size is not the object's (RTPSWriter::~RTPSWriter,
// RTPSReader::~RTPSReader, WLP::~WLP), which the address sanitizer reports as
// new-delete-type-mismatch and aborts. Its suppression files cannot name that
// report, and its only switch (new_delete_type_mismatch=0) would stop the
// check for our own code as well. So the sized delete is taken over here:
// calls made from inside that library lose their size, every other call goes
// to the sanitizer's own sized delete and is checked as usual.
namespace {

struct TextRange {
  std::uintptr_t begin = 0, end = 0;
};

// The executable segments of the DDS library, found once.
const TextRange& DdsLibraryText() {
  static const TextRange range = [] {
    TextRange r;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libfastrtps.so") == nullptr) return 0;
          auto* out = static_cast<TextRange*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
            const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            if (out->begin == 0 || begin < out->begin) out->begin = begin;
            if (begin + ph.p_memsz > out->end) out->end = begin + ph.p_memsz;
          }
          return 1;
        },
        &r);
    return r;
  }();
  return range;
}

using SizedDelete = void (*)(void*, std::size_t) noexcept;

SizedDelete SanitizerSizedDelete() {
  static const auto next = reinterpret_cast<SizedDelete>(dlsym(RTLD_NEXT, "_ZdlPvm"));
  return next;
}

}  // namespace

// Weak: a program that replaces the allocation functions itself (some
// benchmarks count allocations so) keeps its own. The unsized delete stays the
// sanitizer's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsized-deallocation"
__attribute__((weak)) void operator delete(void* p, std::size_t size) noexcept {
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const TextRange& dds = DdsLibraryText();
  const SizedDelete checked = SanitizerSizedDelete();
  if ((caller >= dds.begin && caller < dds.end) || checked == nullptr) {
    ::operator delete(p);
  } else {
    checked(p, size);
  }
}
#pragma GCC diagnostic pop
#endif
