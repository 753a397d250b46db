#include "tools/demo/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel {
namespace demo {

namespace {

[[noreturn]] void Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "tavrel_demo: %s\n", problem);
  std::fprintf(stderr, "usage: tavrel_demo [--seconds N] [--simulator PATH] [--plot FILE.png]\n");
  std::exit(2);
}

// This build tree's folder of the demo: <build>/tools/demo.
std::string OwnFolder() {
  char exe[4096] = {0};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  const std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--seconds") == 0 && has_value) {
      char* end = nullptr;
      errno = 0;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || errno != 0 || v < 2 || v > 600) {
        Usage("--seconds needs a whole number from 2 to 600");
      }
      o.seconds = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--simulator") == 0 && has_value) {
      o.simulator = argv[++i];
      if (o.simulator.empty()) Usage("--simulator needs a path");
    } else if (std::strcmp(argv[i], "--plot") == 0 && has_value) {
      o.plot = argv[++i];
      if (o.plot.empty()) Usage("--plot needs a file name");
    } else {
      Usage(nullptr);
    }
  }
  const std::string here = OwnFolder();
  if (o.simulator.empty()) o.simulator = here.substr(0, here.rfind('/')) + "/robot_sim/tavrel_robot_sim";
  if (o.plot.empty()) o.plot = here + "/tavrel_demo.png";
  return o;
}

}  // namespace demo
}  // namespace tavrel
