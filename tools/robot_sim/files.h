// Files the simulated controller serves: the robot description (URDF) with
// its CRC-32, and the tool records of operations 34 and 35.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {
namespace robot_sim {

// CRC-32 of IEEE 802.3 / zlib (reflected 0xEDB88320, initial and final
// complement), the checksum the robot link compares with the reply's first int.
uint32_t Crc32(const unsigned char* data, size_t size);

// A description file as read from disk, unchanged.
struct UrdfFile {
  std::string path;
  std::vector<unsigned char> bytes;
  uint32_t crc = 0;
  int dof = 0;  // velocity coordinates of the tree it describes
};

// The folder of the project's URDF fixtures (set at build time).
std::string FixtureDir();
// The description served unless told otherwise: the 7-joint arm fixture.
std::string DefaultUrdfPath();
// A bare file name ("arm8_rail.urdf", or "arm8_rail") names a fixture; any
// text with a "/" is a path.
std::string ResolveUrdfPath(const std::string& name_or_path);
// Reads the file and checks that it describes a tree (so a bad fixture fails
// at start rather than in the client). Throws std::runtime_error naming the
// path and the reason; at most 4 MiB.
UrdfFile LoadUrdfFile(const std::string& path);

// Tool record as operations 34 and 35 carry it; tcp is the TCP frame in the
// flange frame (x, y, z, qw, qx, qy, qz).
struct ToolRecord {
  std::string name = "Flange";
  float mass = 0.5f;
  std::array<float, 3> com{0.0f, 0.0f, 0.05f};
  std::array<float, 6> inertia{0.001f, 0.001f, 0.001f, 0.0f, 0.0f, 0.0f};  // Ixx Iyy Izz Ixy Ixz Iyz
  std::array<float, 7> tcp{0.0f, 0.0f, 0.1f, 1.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace robot_sim
}  // namespace tavrel
