/*
 * Locates, reads and checksums robot description files. ResolveUrdfPath turns a bare fixture name
 * into a path under the build-time fixture folder. LoadUrdfFile then reads the bytes as they are
 * and rejects a file that cannot be read, is over 4 MiB or does not parse as a tree. For an
 * accepted file it records the tree's velocity-coordinate count and the Crc32 of the bytes.
 */
#include "tools/robot_sim/files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "robot/rigid_body/urdf.h"

#ifndef TAVREL_SIM_FIXTURE_DIR
#error "TAVREL_SIM_FIXTURE_DIR must name the URDF fixture folder"
#endif

namespace tavrel {
namespace robot_sim {

namespace {

// 4 << 20 bytes is 4 MiB; the size is checked only after the whole file has been read.
constexpr size_t kMaxUrdfBytes = 4u << 20;

struct CrcTable {
  uint32_t entry[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      entry[i] = c;
    }
  }
};

}  // namespace

uint32_t Crc32(const unsigned char* data, size_t size) {
  // Built on the first call only; since C++11 the initialization of a function-local static is
  // thread-safe.
  static const CrcTable table;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table.entry[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string FixtureDir() { return TAVREL_SIM_FIXTURE_DIR; }

std::string DefaultUrdfPath() { return FixtureDir() + "/arm7.urdf"; }

std::string ResolveUrdfPath(const std::string& name_or_path) {
  // Example: "arm8_rail" and "arm8_rail.urdf" both become <fixture dir>/arm8_rail.urdf, while
  // "./arm.urdf" is returned unchanged.
  if (name_or_path.find('/') != std::string::npos) return name_or_path;
  const bool has_suffix =
      name_or_path.size() >= 5 && name_or_path.compare(name_or_path.size() - 5, 5, ".urdf") == 0;
  return FixtureDir() + "/" + name_or_path + (has_suffix ? "" : ".urdf");
}

UrdfFile LoadUrdfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open URDF file " + path);
  UrdfFile file;
  file.path = path;
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read URDF file " + path);
  if (file.bytes.size() > kMaxUrdfBytes) throw std::runtime_error("URDF file too large: " + path);
  try {
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    file.dof = rigid_body::TreeFromUrdf(text).nv();
  } catch (const std::exception& e) {
    throw std::runtime_error("URDF file " + path + " is not a robot description: " + e.what());
  }
  file.crc = Crc32(file.bytes.data(), file.bytes.size());
  return file;
}

}  // namespace robot_sim
}  // namespace tavrel
