// Operator-facing level and English texts of a teleoperation issue.
#pragma once

#include <tavrel/qov/data.h>

#include "teleop/client_types.h"

namespace tavrel {
namespace qov_client {

// Sets level, title, description and suggestion of `issue` from its code,
// side and joint_index (and, for SINGULARITY, from `kind`). Other fields are
// left alone. Never rejects input: unknown sides, joints <= 0 and unknown
// codes simply leave the matching phrases or texts empty.
void FillTeleopIssueText(qov::TeleopIssue& issue, TeleopSingularityKind kind);

// A new issue with the given fields, level and texts filled. The kind only
// shapes the texts; it is not stored.
qov::TeleopIssue MakeTeleopIssue(qov::TeleopIssueCode code, qov::TeleopIssueSide side,
                                 int joint_index, double value, double threshold, bool active,
                                 bool motion_locked, bool forced_disengage,
                                 TeleopSingularityKind kind);

}  // namespace qov_client
}  // namespace tavrel
