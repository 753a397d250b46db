// What the control tasks call every millisecond (streaming commands, state
// reads, model queries) must not allocate on the calling thread after warm-up.
#include <tavrel/mox/model.h>

#include <atomic>
#include <functional>

#include "common/thread_allocations.h"
#include "robot/robot_client_fixture.h"


namespace tavrel {
namespace test {
namespace {

using mox::Mode;

class RobotStreamAllocation : public SimRobotTest {
 protected:
  // Runs fn 20 times uncounted so that any buffer it fills reaches its final size, then returns
  // how many allocations this thread made over the next 200 calls. The count is the difference of
  // two ThreadAllocations readings taken around the loop. A call that allocated once every time
  // would return 200; one that allocated only on its first call returns 0.
  template <typename Fn>
  size_t AllocationsOf(Fn fn) {
    for (int i = 0; i < 20; ++i) fn();  // warm-up: vectors grow to DoF once
    const long before = ThreadAllocations();
    for (int i = 0; i < 200; ++i) fn();
    return static_cast<size_t>(ThreadAllocations() - before);
  }
};

TEST_F(RobotStreamAllocation, StateReadsIntoAKeptRecordDoNotAllocate) {
  // The records live outside the lambdas so that each call writes into the same vectors; the 20
  // warm-up calls size them, and the counted calls must then only overwrite them.
  mox::RobotStates states;
  mox::RobotActions actions;
  // Accumulates the read values so that the calls have an observed result, which is checked at the
  // end.
  size_t sink = 0;
  // Each read is paired with its name so that a failing expectation reports which read allocated.
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"states", [&] { robot_->states(states); }},
      {"actions", [&] { robot_->actions(actions); }},
      {"info", [&] { sink += robot_->info().DoF + robot_->info().joint_pos_upper.size(); }},
      {"predicates",
       [&] {
         // The bools add as 0 or 1, and both enums are cast to size_t so that they can be summed.
         sink += robot_->operational() + robot_->connected() + robot_->stopped() + robot_->fault() +
                 robot_->busy() + static_cast<size_t>(robot_->mode()) +
                 static_cast<size_t>(robot_->operational_status());
       }},
  };
  for (const auto& [name, read] : reads) EXPECT_EQ(AllocationsOf(read), 0u) << name;
  // The record was really filled, not left empty.
  EXPECT_EQ(states.link_position.size(), 7u);
  EXPECT_EQ(actions.position_des.size(), 7u);
  EXPECT_GT(sink, 0u);
}

TEST_F(RobotStreamAllocation, ModelQueriesIntoCallerMatricesDoNotAllocate) {
  mox::Model model(*robot_, Eigen::Vector3d(0, 0, -9.81));
  const std::vector<double> q = {0.1, -0.2, 0.3, -1.2, 0.2, 0.9, -0.1}, dq(7, 0.05);
  std::vector<int> links;
  // Link indices are looked up once, before counting starts, so that building "link1" to "link7"
  // and the name lookups stay outside the measured calls.
  for (int i = 1; i <= 7; ++i) links.push_back(model.link_index("link" + std::to_string(i)));
  const int flange = model.link_index("flange");
  // Declared outside the lambda so that the warm-up calls leave them sized and the counted calls
  // find them ready.
  Eigen::MatrixXd M, C, J, dJ;
  Eigen::VectorXd g, c;
  double sink = 0;
  // One lambda runs Update and every query, so the single zero covers the whole cycle across all
  // 200 runs.
  EXPECT_EQ(AllocationsOf([&] {
              model.Update(q, dq);
              for (int link : links) sink += model.T(link).translation().x();
              model.J(flange, J);
              model.dJ(flange, dJ);
              model.M(M);
              model.C(C);
              model.g(g);
              model.c(c);
            }),
            0u);
  // Same numbers as the by-value forms.
  EXPECT_TRUE(model.T("link7").isApprox(model.T(links[6])));
  EXPECT_EQ(J, model.J("flange"));
  EXPECT_EQ(dJ, model.dJ("flange"));
  EXPECT_EQ(M, model.M());
  EXPECT_EQ(C, model.C());
  EXPECT_EQ(g, model.g());
  EXPECT_EQ(c, model.c());
  EXPECT_NE(sink, 0.0);
}

TEST_F(RobotStreamAllocation, StreamingCommandsDoNotAllocateAfterWarmUp) {
  // Three position values followed by a unit quaternion, w first.
  const std::array<double, 7> pose = {0.4, 0, 0.3, 1, 0, 0, 0};
  const std::vector<double> q(7, 0.1), zero(7, 0.0);
  // Each mode is switched outside AllocationsOf, so any allocation made by the switch is not
  // counted against the stream call that follows it.
  robot_->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
  EXPECT_EQ(AllocationsOf([&] { robot_->StreamCartesianMotionForce(pose); }), 0u);
  robot_->SwitchMode(Mode::RT_JOINT_POSITION);
  EXPECT_EQ(AllocationsOf([&] { robot_->StreamJointPosition(q, zero, zero); }), 0u);
  robot_->SwitchMode(Mode::RT_JOINT_TORQUE);
  EXPECT_EQ(AllocationsOf([&] { robot_->StreamJointTorque(zero); }), 0u);
}

}  // namespace
}  // namespace test
}  // namespace tavrel
