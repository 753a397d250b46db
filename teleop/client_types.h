// Definitions shared by the transparent control clients (LAN and WAN) that
// are not part of the public teleoperation vocabulary.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrel {
namespace qov_client {

// Kind of singularity attached to a SINGULARITY issue. Higher values win when
// several are raised for one side in one cycle.
enum class TeleopSingularityKind : std::uint8_t {
  NONE = 0,   // generic singularity, or none raised; no joint reported
  ELBOW = 1,  // arm almost fully stretched; reported on A4
  WRIST = 2,  // wrist in a difficult orientation; reported on A6
  A2_A3 = 3,  // arm folded or aligned at A2-A3; reported on A3
};

// Frame names of the arm's links 1 to 7 in the robot model; index i is joint i+1.
const std::array<std::string, 7> kLinkNames = {"link1", "link2", "link3", "link4",
                                               "link5", "link6", "link7"};

// Robot models that transparent teleoperation supports, by index; index 0
// ("Unknown") stands for an unsupported model.
const std::array<std::string, 9> kRobotModelNames = {"Unknown", "Kappa1", "Kappa2",
                                                     "Kappa3",  "Kappa4", "Kappa5",
                                                     "Kappa6",  "Kappa7", "Kappa8"};

}  // namespace qov_client
}  // namespace tavrel
