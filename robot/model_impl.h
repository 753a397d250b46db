// Implementation object of tavrel::mox::Model. Internal.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include <tavrel/base/status.h>
#include <tavrel/mox/data.h>
#include <tavrel/mox/model.h>

#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/tree.h"

namespace tavrel {
namespace mox {

// What the model needs of its robot. The robot-backed source keeps a copy of
// the robot's information and a share of its link, so nothing can dangle;
// tests provide their own.
class ModelRobotSource {
 public:
  virtual ~ModelRobotSource() = default;
  virtual const RobotInfo& info() const = 0;
  // The mounted tool ("Flange" when none).
  virtual ZelSt RequestTool(std::string& name_out, ToolParams& params_out) = 0;
  virtual ZelSt RequestFile(uint16_t id, const std::string& file_name,
                            std::vector<uint8_t>& bytes_out) = 0;
  virtual ZelSt RequestReachability(const std::array<double, 7>& pose,
                                    const std::vector<double>& seed_positions, bool flag,
                                    std::pair<bool, std::vector<double>>& result_out) = 0;
  virtual ZelSt RequestManipulability(std::array<double, 3>& first_out,
                                      std::array<double, 3>& second_out) = 0;
};

// One built model: the tree with its state and the coordinate map. Built in
// full before it replaces the old one.
struct ModelState {
  explicit ModelState(rigid_body::Tree built_tree);

  rigid_body::Tree tree;
  rigid_body::TreeData data;
  // Index = coordinate in the robot's joint order; value = (joint index in
  // the tree, coordinate within that joint).
  std::vector<std::pair<uint32_t, uint32_t>> coordinate_map;
};

// Builds a model from URDF text: joint-count check against `dof`, the tool
// behind "flange" unless `tool_name` is "Flange", the coordinate map of the
// final tree, and the zero state with poses and velocities computed.
std::unique_ptr<ModelState> BuildModelState(const std::string& urdf_text, const std::string& tool_name,
                                            const ToolParams& tool, uint64_t dof);

// Adds the "tool" body on the fixed "tool_joint" behind "flange": its frame is
// the TCP, its centre of mass the tool's CoM re-expressed in the TCP frame, its
// inertia the tool's values about the centre of mass in TCP axes.
void AddToolModel(rigid_body::TreeBuilder& graph, const ToolParams& tool);

// Scores of the two manipulability measures (first triple's third value, then
// the second's), each 0 to 100.
std::array<double, 2> ConfigurationScore(const std::array<double, 3>& first,
                                         const std::array<double, 3>& second);

// Template file synchronisation. `fetch` delivers the robot's URDF text and is
// called only after the template has loaded.
using UrdfFetch = std::function<ZelSt(std::string&)>;
void SyncUrdfTemplate(const std::string& path, const UrdfFetch& fetch);
// Returns the number of joints synchronised.
size_t SyncKinematicsYamlTemplate(const std::string& path, const UrdfFetch& fetch);
// Replaces `path` with what `write` puts into a temporary file beside it; on
// any failure the temporary file goes and `path` is untouched.
bool ReplaceFile(const std::string& path, const std::function<bool(std::FILE*)>& write);

class Model::Impl {
 public:
  // Builds the model (Reload); throws as Reload does.
  Impl(std::unique_ptr<ModelRobotSource> source, const Eigen::Vector3d& gravity);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Reload();
  // The robot's URDF: "<serial>.urdf" through operation 5. A status below
  // 300000 is success (text filled, 100000 returned); any other is returned
  // as it came and `text` is untouched.
  ZelSt GetUrdfContent(std::string& text);

  void Update(const std::vector<double>& positions, const std::vector<double>& velocities);
  void M(Eigen::MatrixXd& out);
  void C(Eigen::MatrixXd& out);
  void GravityForce(Eigen::VectorXd& out);
  void CoriolisForce(Eigen::VectorXd& out);
  int LinkIndex(const std::string& link_name, const char* operation) const;
  void Jacobian(int link, Eigen::MatrixXd& out, const char* operation);
  void JacobianDot(int link, Eigen::MatrixXd& out, const char* operation);
  Eigen::Isometry3d T(int link);
  // The name forms look the link up under the same lock as the query, so a
  // Reload between the two cannot hand them another tree's index.
  void Jacobian(const std::string& link_name, Eigen::MatrixXd& out);
  void JacobianDot(const std::string& link_name, Eigen::MatrixXd& out);
  Eigen::Isometry3d T(const std::string& link_name);
  std::vector<std::string> link_names() const;
  std::pair<bool, std::vector<double>> reachable(const std::array<double, 7>& pose,
                                                 const std::vector<double>& seed_positions,
                                                 bool flag) const;
  std::array<double, 2> configuration_score() const;
  void SyncURDF(const std::string& path);
  size_t SyncKinematicsYAML(const std::string& path);

 private:
  // Caller holds mutex_.
  int BodyOrThrow(const std::string& link_name, const char* operation) const;
  void RequireBody(int link, const char* operation) const;

  // Set at construction, then only read; its requests are serialised by the link.
  const std::unique_ptr<ModelRobotSource> source_;
  const Eigen::Vector3d gravity_;
  // Guards state_: Reload swaps it in, every query reads it, all under the lock.
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<ModelState> state_;
};

}  // namespace mox
}  // namespace tavrel
