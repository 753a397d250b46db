// The simulated arm's description and kinematics: serves the URDF (operation
// 5) and the tool (operations 34, 35), and derives the streamed flange and
// TCP poses from the joints with the same rigid-body code as the client's
// model, so what the simulator streams agrees with the URDF it serves.
//
// Where the TCP pose comes from:
// - by default from the joints: flange pose by forward kinematics, TCP pose =
//   flange pose * the mounted tool's TCP frame;
// - in the Cartesian modes (9, 10, 11) a commanded pose is the TCP target:
//   every millisecond the joints move toward it (differential inverse
//   kinematics: damped least squares, within the URDF's limits) and the TCP
//   pose, link frames and joint velocities streamed are those of the joints,
//   so everything the client reads agrees with one posture;
// - a pose set over the control channel ("set tcp_pose") is streamed as set.
// Both last cases end when the joints are moved by anything else, and a
// commanded target also when the robot leaves the Cartesian modes. The
// flange pose and the TCP velocity always follow the streamed joints.
//
// When the served URDF does not have the robot's joint count the poses are
// left as the rest of the simulator sets them (the flange pose equals the
// TCP pose), so a mismatching file can still be served to test the client.
//
// Owned by the Behaviour and called under its mutex only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "msgs/mox_msgs/msg/RPCReply.h"
#include "msgs/mox_msgs/msg/RPCRequest.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamData.h"
#include "tools/robot_sim/files.h"

namespace tavrel {
namespace rigid_body {
class Tree;
struct TreeData;
}  // namespace rigid_body

namespace robot_sim {

class SimKinematics {
 public:
  // Loads the default fixture; if that fails the simulator still runs and
  // operation 5 is refused (the reason is in `urdf` of the control channel).
  SimKinematics(std::string serial, int dof);
  ~SimKinematics();
  SimKinematics(const SimKinematics&) = delete;
  SimKinematics& operator=(const SimKinematics&) = delete;

  // Serves the file or a description file refusal; false when the file cannot
  // be used (reason in `error`), the previous one then stays.
  bool SetUrdf(const UrdfFile& file, std::string& error);

  // Operations 5, 34 and 35: true when answered here.
  bool Operation(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply);

  // After a motion command was applied: the control mode, whether it set the
  // TCP pose, and the pose. True when the pose became a target the joints
  // track (the caller then keeps streaming the joints' TCP pose).
  bool OnMotion(uint16_t ctrl_mode, bool pose_commanded, const std::array<float, 7>& tcp_pose);
  // "set tcp_pose" of the control channel.
  void PinTcpPose();
  // Once per millisecond, after the rest of the model moved the joints: follows
  // a Cartesian target with the joints and writes the TCP pose when the joints
  // are its source.
  void Tick(uint16_t ctrl_mode, std::vector<float>& joints, std::array<float, 7>& tcp_pose);
  // Flange pose and TCP velocity from the sample's joint positions and velocities.
  void FillBasic(tavrel_jeb_msgs::msg::AllBasicStreamData& msg);

  // Control commands "urdf", "file_fault", "tool", "pose": -1 when not one of
  // them, 0 refused (reason in out), 1 done.
  int Control(const std::vector<std::string>& args, std::vector<std::string>& out,
              const std::vector<float>& joints, const std::array<float, 7>& tcp_pose);

 private:
  enum class PoseSource { kJoints, kPinned, kTarget };
  struct FileFault {
    std::string kind;  // "crc", "name" or "missing"
    int remaining = 0; // negative: until cleared
  };

  bool Active() const { return tree_ != nullptr; }
  // Forward kinematics of the given joints; flange and TCP poses.
  void Solve(const Eigen::VectorXd& q);
  Eigen::Isometry3d ToolFrame() const;
  // Moves q_ toward target_ (a few damped least-squares steps).
  void Track();
  bool JointsChanged(const std::vector<float>& joints) const;
  void ServeFile(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply);
  void FillTool(const ToolRecord& tool, mox_msgs::msg::RPCReply& reply) const;
  int ToolCommand(const std::vector<std::string>& args, std::vector<std::string>& out);

  const std::string serial_;
  const int dof_;

  // Served file; empty path when none could be loaded.
  UrdfFile file_;
  std::string file_error_;
  std::vector<FileFault> file_faults_;

  // Mounted tool and every tool the controller knows by name.
  ToolRecord tool_;
  std::map<std::string, ToolRecord> tools_;

  // Kinematics of the served file (null when its joint count is not dof_).
  std::unique_ptr<rigid_body::Tree> tree_;
  std::unique_ptr<rigid_body::TreeData> data_;
  int flange_body_ = -1;  // "flange", else the last body
  Eigen::VectorXd lower_, upper_;  // joint limits (infinite where the URDF has none)

  PoseSource source_ = PoseSource::kJoints;
  Eigen::Isometry3d target_ = Eigen::Isometry3d::Identity();  // TCP target in kTarget
  Eigen::VectorXd q_;                                        // joints of the last solve
  std::vector<float> last_joints_;                           // joints as last seen or written
  Eigen::Isometry3d flange_ = Eigen::Isometry3d::Identity();
  Eigen::MatrixXd jacobian_, jj_;                            // scratch of the tracker
  std::vector<float> tracking_velocity_;                     // joint velocities of the last tracking tick
  bool tracked_ = false;                                     // the last tick moved the joints toward a target
  int64_t last_tick_ns_ = 0;                                 // steady clock of the last tick
  Eigen::Matrix<double, 6, 6> damped_;
};

}  // namespace robot_sim
}  // namespace tavrel
