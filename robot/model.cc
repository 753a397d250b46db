// The robot model: construction from a robot, reload, and the kinematics and
// dynamics queries.
#include "foundation/impl_access.h"
#include "robot/model_impl.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <tavrel/base/frame.h>
#include <tavrel/mox/robot.h>

#include "robot/rigid_body/urdf.h"
#include "robot/robot_impl.h"
#include "robot_link/mox_client.h"

namespace tavrel {
namespace mox {
namespace {

// Prefix for this file's construction and reload messages; the per-operation queries build their
// own "[tavrel::mox::Model::<op>]" prefix instead.
const std::string kTag = "[tavrel::mox::Model]";
// Operation id sent with the URDF file request in GetUrdfContent.
constexpr uint16_t kUrdfFileOperation = 5;

// The robot-backed source: the robot's information, copied once (the robot
// writes it only in its constructor), and a share of the robot's link.
class LinkSource final : public ModelRobotSource {
 public:
  // The information is taken by value and moved in, so the source owns its copy; the shared client
  // keeps the link alive for as long as the model holds this source.
  LinkSource(RobotInfo info, std::shared_ptr<mox_impl::MOXClient> client)
      : info_(std::move(info)), client_(std::move(client)) {}

  const RobotInfo& info() const override { return info_; }
  // The first argument is left empty; the reply fills both the tool name and its parameters.
  ZelSt RequestTool(std::string& name_out, ToolParams& params_out) override {
    return client_->operations_rpc.RequestToolParams("", name_out, params_out);
  }
  ZelSt RequestFile(uint16_t id, const std::string& file_name, std::vector<uint8_t>& bytes_out) override {
    return client_->operations_rpc.RequestFile(id, file_name, bytes_out);
  }
  ZelSt RequestReachability(const std::array<double, 7>& pose, const std::vector<double>& seed_positions,
                            bool flag, std::pair<bool, std::vector<double>>& result_out) override {
    return client_->operations_rpc.RequestReachability(pose, seed_positions, flag, result_out);
  }
  // Manipulability goes over the data channel, while the other requests use the operations
  // channel.
  ZelSt RequestManipulability(std::array<double, 3>& first_out, std::array<double, 3>& second_out) override {
    return client_->data_rpc.RequestManipulability(first_out, second_out);
  }

 private:
  const RobotInfo info_;
  const std::shared_ptr<mox_impl::MOXClient> client_;
};

// Throws on the first NaN or infinity; Update calls this before writing any coordinate, so
// rejected input leaves the previous state in place.
void RequireFiniteInput(const std::vector<double>& values, const char* name) {
  for (double v : values) {
    if (!std::isfinite(v)) {
      throw std::invalid_argument("[tavrel::mox::Model::Update] Input vector [" + std::string(name) +
                                  "] contains a non-finite value");
    }
  }
}

// Reads exactly n values; true when n is 0.
bool AllFinite(const double* values, size_t n) {
  return std::all_of(values, values + n, [](double v) { return std::isfinite(v); });
}

// Scores one manipulability measure: 0 to 20 below `lower`, 20 to 40 up to
// `upper`, then 60 more over `span`, capped at 100.
double Score(double value, double lower, double upper, double middle_span, double span) {
  // With the first measure's numbers (lower 0.08, upper 0.15, middle span 0.07, span 0.07), a
  // value of 0.115 lands in the middle band and scores (0.115 − 0.08) / 0.07 × 20 + 20 = 30, while
  // 0.22 scores 0.07 / 0.07 × 60 + 40 = 100, and anything higher is capped there.
  if (value >= upper) return std::min((value - upper) / span * 60.0 + 40.0, 100.0);
  if (value >= lower) return (value - lower) / middle_span * 20.0 + 20.0;
  // Reached only for 0 ≤ value < lower, so lower must be positive; negative values and NaN fall
  // through every comparison and score 0.
  if (value >= 0.0) return value / lower * 20.0;
  return 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

ModelState::ModelState(rigid_body::Tree built_tree) : tree(std::move(built_tree)), data(tree) {}

void AddToolModel(rigid_body::TreeBuilder& graph, const ToolParams& tool) {
  // The negated comparison rejects a NaN mass as well as a negative one; the finiteness checks
  // read 3 CoM, 6 inertia and 7 TCP values.
  if (!(tool.mass >= 0.0) || !std::isfinite(tool.mass) || !AllFinite(tool.CoM.data(), 3) ||
      !AllFinite(tool.inertia.data(), 6) || !AllFinite(tool.tcp_location.data(), 7)) {
    throw std::runtime_error(kTag + " Tool data from server is not valid");
  }
  base::ZelFrame tcp;
  Eigen::Matrix<double, 7, 1> pose;
  for (int i = 0; i < 7; ++i) pose[i] = tool.tcp_location[i];
  try {
    // A 7-element pose the frame refuses is reported as the same invalid-tool error as the checks
    // above.
    tcp.setPoseVec(pose);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(kTag + " Tool data from server is not valid");
  }
  // The CoM is read as flange-frame coordinates; applying the inverse of the TCP pose (the joint
  // origin relative to the flange) moves it into the tool body's frame.
  const Eigen::Vector3d com_in_tcp = tcp.inverse() * Eigen::Vector3d(tool.CoM[0], tool.CoM[1], tool.CoM[2]);
  const auto& i = tool.inertia;  // Ixx, Iyy, Izz, Ixy, Ixz, Iyz
  Eigen::Matrix3d inertia;
  // Fills the symmetric matrix row by row from the six-value layout, so the first row is Ixx, Ixy,
  // Ixz.
  inertia << i[0], i[3], i[4], i[3], i[1], i[5], i[4], i[5], i[2];

  rigid_body::Body body;
  body.name = "tool";
  body.inertia.mass = tool.mass;
  body.inertia.com = com_in_tcp;
  body.inertia.rotational = inertia;
  graph.AddBody(std::move(body));
  rigid_body::Joint joint;
  joint.name = "tool_joint";
  joint.type = rigid_body::JointType::kFixed;
  joint.origin_rotation = tcp.rotation();
  joint.origin_translation = tcp.translation();
  // The parsed URDF must contain a body named "flange"; since the joint origin is the TCP pose,
  // the tool body's frame coincides with the TCP.
  graph.AddJoint(std::move(joint), "flange", "tool");
}

std::unique_ptr<ModelState> BuildModelState(const std::string& urdf_text, const std::string& tool_name,
                                            const ToolParams& tool, uint64_t dof) {
  // The graph is kept so that a tool can be added and the tree rebuilt.
  rigid_body::UrdfModel parsed = rigid_body::ParseUrdf(urdf_text);
  rigid_body::Tree tree = parsed.graph.Build(parsed.base);
  // The count is checked on the tree built before any tool is added.
  if (static_cast<uint64_t>(tree.nv()) != dof) {
    throw std::logic_error(kTag + " Incorrect robot degrees of freedom parsed from URDF: [" +
                           std::to_string(tree.nv()) + "], expecting [" + std::to_string(dof) + "]");
  }
  // Exact, case-sensitive comparison: any other name, an empty one included, attaches a tool built
  // from tool.
  if (tool_name != "Flange") {
    AddToolModel(parsed.graph, tool);
    // Rebuilds from the same base so the tree now includes the tool body.
    tree = parsed.graph.Build(parsed.base);
    spdlog::debug(kTag + " Robot tool detected, including new tool model");
  } else {
    spdlog::debug(kTag + " No end-effector tool installed");
  }

  auto state = std::make_unique<ModelState>(std::move(tree));
  const rigid_body::Tree& t = state->tree;
  // Walks bodies in tree index order and emits one pair per position coordinate of each body's
  // joint; for example, joints with 0, 1 and 1 coordinates on bodies 0, 1 and 2 give {(1,0),
  // (2,0)}, so robot coordinate 0 is body 1's only coordinate.
  for (int j = 0; j < t.num_bodies(); ++j) {
    for (int k = 0; k < t.joint(j).nq(); ++k) {
      state->coordinate_map.emplace_back(static_cast<uint32_t>(j), static_cast<uint32_t>(k));
    }
  }
  // The map walks position coordinates while the count above is of velocity
  // coordinates: a joint with more of the first (ball, floating) fails here.
  if (state->coordinate_map.size() != dof) {
    throw std::logic_error(kTag +
                           " Failed to find mapping from generalized coordinates to dynamics engine's joint indices");
  }
  // Computes poses and velocities for the data's initial state, so queries made before the first
  // Update read a computed state.
  rigid_body::ForwardKinematics(t, state->data);
  rigid_body::ForwardVelocity(t, state->data);
  return state;
}

std::array<double, 2> ConfigurationScore(const std::array<double, 3>& first, const std::array<double, 3>& second) {
  // In both calls the middle span equals upper minus lower (0.15 − 0.08 and 0.3 − 0.08), and only
  // the third value of each triple is scored.
  return {Score(first[2], 0.08, 0.15, 0.06999999999999999, 0.07),
          Score(second[2], 0.08, 0.3, 0.21999999999999997, 0.45)};
}

// ---------------------------------------------------------------------------
// Model::Impl
// ---------------------------------------------------------------------------

Model::Impl::Impl(std::unique_ptr<ModelRobotSource> source, const Eigen::Vector3d& gravity)
    : source_(std::move(source)), gravity_(gravity) {
  if (!source_) throw std::runtime_error(kTag + " Failed to access Robot instance");
  // Checked once here because GravityForce uses the vector without further checks.
  if (!gravity_.allFinite()) throw std::invalid_argument(kTag + " Gravity vector must be finite");
  // A failed Reload throws out of the constructor, so every constructed Impl has a non-null
  // state_.
  Reload();
}

Model::Impl::~Impl() = default;

ZelSt Model::Impl::GetUrdfContent(std::string& text) {
  std::vector<uint8_t> bytes;
  // The file name is the robot's serial number with ".urdf" appended.
  const ZelSt st = source_->RequestFile(kUrdfFileOperation, source_->info().serial_number + ".urdf", bytes);
  if (st.code >= kZelFault) return st;
  // The bytes are copied into text unchanged, with no decoding.
  text.assign(bytes.begin(), bytes.end());
  return _MakeZelState(kZelOk);
}

void Model::Impl::Reload() {
  // The requests and the build run without the lock, so the control loop
  // keeps its model meanwhile; the new model replaces it only when complete.
  std::string tool_name;
  ToolParams tool{};
  // The tool is fetched first, then the URDF; a failure in either throws before state_ is touched,
  // so the current model stays in use.
  if (!_ZelIsOk(source_->RequestTool(tool_name, tool))) {
    throw std::runtime_error(kTag + " Failed to sync tool model data from server");
  }
  spdlog::debug("[tavrel::mox::Model::Reload] Synced tool model data from server");
  std::string urdf;
  if (!_ZelIsOk(GetUrdfContent(urdf))) {
    throw std::runtime_error(kTag + " Failed to sync robot model data from server");
  }
  spdlog::debug("[tavrel::mox::Model::Reload] Synced robot model data from server");

  // Build errors (URDF parsing, wrong joint count, invalid tool, unmappable coordinates) also
  // propagate from here with state_ unchanged.
  std::unique_ptr<ModelState> state = BuildModelState(urdf, tool_name, tool, source_->info().DoF);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // After the swap the local holds the old model.
    state_.swap(state);
  }
  spdlog::debug(kTag + " Reload complete");
}  // the old model is released here, outside the lock

// The index refers to the current tree and stays meaningful only while the lock is held, because a
// Reload can replace the tree.
int Model::Impl::BodyOrThrow(const std::string& link_name, const char* operation) const {
  const int body = state_->tree.FindBody(link_name);
  if (body < 0) {
    throw std::invalid_argument("[tavrel::mox::Model::" + std::string(operation) + "] The specified link [" +
                                link_name + "] does not exist");
  }
  return body;
}

void Model::Impl::RequireBody(int link, const char* operation) const {
  // Indices obtained earlier are checked against whichever tree is current, and its body count can
  // change across a Reload.
  if (link < 0 || link >= state_->tree.num_bodies()) {
    throw std::invalid_argument("[tavrel::mox::Model::" + std::string(operation) + "] The specified link index [" +
                                std::to_string(link) + "] does not exist");
  }
}

void Model::Impl::Update(const std::vector<double>& positions, const std::vector<double>& velocities) {
  // Held through the writes and the recompute, so no query sees half-updated coordinates.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ModelState& s = *state_;
  // The DoF comes from the current map, which BuildModelState made equal to the robot's DoF.
  const size_t dof = s.coordinate_map.size();
  if (positions.size() != dof) {
    throw std::invalid_argument("[tavrel::mox::Model::Update] Size of input vector [positions] does not match robot DoF");
  }
  if (velocities.size() != dof) {
    throw std::invalid_argument(
        "[tavrel::mox::Model::Update] Size of input vector [velocities] does not match robot DoF");
  }
  RequireFiniteInput(positions, "positions");
  RequireFiniteInput(velocities, "velocities");
  // Robot coordinate i goes to its joint's position and velocity slots, offset by the same k in
  // both, so each mapped joint's position and velocity coordinates line up one to one.
  for (size_t i = 0; i < dof; ++i) {
    const auto [joint, k] = s.coordinate_map[i];
    s.data.q[s.tree.q_index(joint) + k] = positions[i];
    s.data.qd[s.tree.v_index(joint) + k] = velocities[i];
  }
  // Poses first, then velocities; every matrix, Jacobian and pose query reads the data as this
  // call leaves it.
  rigid_body::ForwardKinematics(s.tree, s.data);
  rigid_body::ForwardVelocity(s.tree, s.data);
}

void Model::Impl::M(Eigen::MatrixXd& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Reads the data from the last Update or Reload; nothing is recomputed here.
  rigid_body::MassMatrix(state_->tree, state_->data, out);
}

void Model::Impl::C(Eigen::MatrixXd& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rigid_body::CoriolisMatrix(state_->tree, state_->data, out);
}

void Model::Impl::GravityForce(Eigen::VectorXd& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Uses the gravity vector fixed at construction.
  rigid_body::GravityTorques(state_->tree, state_->data, gravity_, out);
}

void Model::Impl::CoriolisForce(Eigen::VectorXd& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rigid_body::CoriolisVector(state_->tree, state_->data, out);
}

int Model::Impl::LinkIndex(const std::string& link_name, const char* operation) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return BodyOrThrow(link_name, operation);
}

void Model::Impl::Jacobian(int link, Eigen::MatrixXd& out, const char* operation) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The bounds check and the query run under one lock, so both see the same tree.
  RequireBody(link, operation);
  rigid_body::Jacobian(state_->tree, state_->data, link, out);
}

void Model::Impl::JacobianDot(int link, Eigen::MatrixXd& out, const char* operation) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RequireBody(link, operation);
  rigid_body::JacobianDot(state_->tree, state_->data, link, out);
}

Eigen::Isometry3d Model::Impl::T(int link) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RequireBody(link, "T");
  // Returns the pose from the last ForwardKinematics.
  return rigid_body::Pose(state_->data, link);
}

void Model::Impl::Jacobian(const std::string& link_name, Eigen::MatrixXd& out) {
  // The mutex is recursive, so the index form can lock again while this lock is held.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Jacobian(BodyOrThrow(link_name, "J"), out, "J");
}

void Model::Impl::JacobianDot(const std::string& link_name, Eigen::MatrixXd& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  JacobianDot(BodyOrThrow(link_name, "dJ"), out, "dJ");
}

Eigen::Isometry3d Model::Impl::T(const std::string& link_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The lookup and the pose read share this single lock.
  return rigid_body::Pose(state_->data, BodyOrThrow(link_name, "T"));
}

std::vector<std::string> Model::Impl::link_names() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Names of the current tree, which include "tool" when a tool is mounted.
  return state_->tree.body_names();
}

std::pair<bool, std::vector<double>> Model::Impl::reachable(const std::array<double, 7>& pose,
                                                            const std::vector<double>& seed_positions,
                                                            bool flag) const {
  // Checked against the robot information's DoF rather than the model's map; this method touches
  // only source_, so it takes no lock.
  if (seed_positions.size() != source_->info().DoF) {
    throw std::invalid_argument(
        "[tavrel::mox::Model::reachable] Size of input vector [seed_positions] does not match robot DoF");
  }
  // Both travel narrowed to 32-bit floats: nothing that arrives as NaN or an
  // infinity may reach the robot.
  const double float_max = static_cast<double>(std::numeric_limits<float>::max());
  // Rejects NaN, infinities, and finite values beyond float's largest magnitude, such as 1e39.
  auto fits = [float_max](double v) { return std::isfinite(v) && std::fabs(v) <= float_max; };
  if (!std::all_of(pose.begin(), pose.end(), fits)) {
    throw std::invalid_argument("[tavrel::mox::Model::reachable] Input parameter [pose] contains non-finite value");
  }
  if (!std::all_of(seed_positions.begin(), seed_positions.end(), fits)) {
    throw std::invalid_argument(
        "[tavrel::mox::Model::reachable] Input parameter [seed_positions] contains non-finite value");
  }
  std::pair<bool, std::vector<double>> result;
  // A failed request throws instead of returning whatever the source may have written into result.
  if (!_ZelIsOk(source_->RequestReachability(pose, seed_positions, flag, result))) {
    throw std::runtime_error("[tavrel::mox::Model::reachable] No reply from the robot");
  }
  return result;
}

std::array<double, 2> Model::Impl::configuration_score() const {
  std::array<double, 3> first{}, second{};
  // Both triples start zeroed and are scored only when the request succeeds.
  if (!_ZelIsOk(source_->RequestManipulability(first, second))) {
    throw std::runtime_error("[tavrel::mox::Model::configuration_score] No reply from the robot");
  }
  return ConfigurationScore(first, second);
}

void Model::Impl::SyncURDF(const std::string& path) {
  // The template is filled from the same file request that Reload builds the model from.
  SyncUrdfTemplate(path, [this](std::string& text) { return GetUrdfContent(text); });
}

size_t Model::Impl::SyncKinematicsYAML(const std::string& path) {
  // Returns the number of joints written into the YAML.
  return SyncKinematicsYamlTemplate(path, [this](std::string& text) { return GetUrdfContent(text); });
}

// ---------------------------------------------------------------------------
// Model
// ---------------------------------------------------------------------------

namespace {

std::unique_ptr<Model::Impl> MakeImpl(const Robot& robot, const Eigen::Vector3d& gravity) {
  Robot::Impl* robot_impl = ImplAccess::Of(robot);
  // A Robot with no implementation object is rejected before its client is read.
  if (robot_impl == nullptr) throw std::runtime_error(kTag + " pimpl of Robot instance is empty");
  std::shared_ptr<mox_impl::MOXClient> client = robot_impl->client;
  if (!client) throw std::runtime_error(kTag + " Failed to access Robot instance");
  // Robots of model VELMORA are refused before any request is sent.
  if (robot_impl->robot_model == robot_rules::VELMORA) throw std::logic_error(kTag + " Velmora is not supported");
  // The robot's information is copied into the source, and the client moves in as its share of the
  // link.
  return std::make_unique<Model::Impl>(std::make_unique<LinkSource>(robot.info(), std::move(client)), gravity);
}

}  // namespace

// All checks and the first Reload run inside MakeImpl, so a Model either holds a loaded model or
// is never constructed.
Model::Model(const Robot& robot, const Eigen::Vector3d& gravity) : pimpl_(MakeImpl(robot, gravity)) {}

Model::Model(std::unique_ptr<Impl> impl) : pimpl_(std::move(impl)) {
  // Rejecting null here lets every forwarding method below dereference pimpl_ without checking.
  if (!pimpl_) throw std::invalid_argument(kTag + " Implementation object is empty");
}

Model::~Model() = default;

void Model::Reload() { pimpl_->Reload(); }
void Model::Update(const std::vector<double>& positions, const std::vector<double>& velocities) {
  pimpl_->Update(positions, velocities);
}
namespace {

// The by-value forms: a fresh result filled by the caller-owned form.
template <typename Result, typename Fill>
Result Filled(Fill&& fill) {
  // Starts default-constructed; the forwarded call fills it.
  Result out;
  fill(out);
  return out;
}

}  // namespace

// Each by-value form returns a new object per call, while the reference forms further down fill an
// object the caller owns.
Eigen::MatrixXd Model::M() { return Filled<Eigen::MatrixXd>([&](auto& out) { pimpl_->M(out); }); }
Eigen::MatrixXd Model::C() { return Filled<Eigen::MatrixXd>([&](auto& out) { pimpl_->C(out); }); }
Eigen::VectorXd Model::g() { return Filled<Eigen::VectorXd>([&](auto& out) { pimpl_->GravityForce(out); }); }
Eigen::VectorXd Model::c() { return Filled<Eigen::VectorXd>([&](auto& out) { pimpl_->CoriolisForce(out); }); }
Eigen::MatrixXd Model::J(const std::string& link_name) {
  return Filled<Eigen::MatrixXd>([&](auto& out) { pimpl_->Jacobian(link_name, out); });
}
Eigen::MatrixXd Model::dJ(const std::string& link_name) {
  return Filled<Eigen::MatrixXd>([&](auto& out) { pimpl_->JacobianDot(link_name, out); });
}
Eigen::Isometry3d Model::T(const std::string& link_name) { return pimpl_->T(link_name); }
void Model::M(Eigen::MatrixXd& out) { pimpl_->M(out); }
void Model::C(Eigen::MatrixXd& out) { pimpl_->C(out); }
void Model::g(Eigen::VectorXd& out) { pimpl_->GravityForce(out); }
void Model::c(Eigen::VectorXd& out) { pimpl_->CoriolisForce(out); }
// The public method's name is passed along so that error messages name link_index.
int Model::link_index(const std::string& link_name) const { return pimpl_->LinkIndex(link_name, "link_index"); }
// The index forms pass their public names for the error message prefix.
void Model::J(int link_index, Eigen::MatrixXd& out) { pimpl_->Jacobian(link_index, out, "J"); }
void Model::dJ(int link_index, Eigen::MatrixXd& out) { pimpl_->JacobianDot(link_index, out, "dJ"); }
Eigen::Isometry3d Model::T(int link_index) { return pimpl_->T(link_index); }
std::vector<std::string> Model::link_names() const { return pimpl_->link_names(); }
std::pair<bool, std::vector<double>> Model::reachable(const std::array<double, 7>& pose,
                                                      const std::vector<double>& seed_positions,
                                                      bool flag) const {
  return pimpl_->reachable(pose, seed_positions, flag);
}
std::array<double, 2> Model::configuration_score() const { return pimpl_->configuration_score(); }
void Model::SyncURDF(const std::string& template_urdf_path) { pimpl_->SyncURDF(template_urdf_path); }
void Model::SyncKinematicsYAML(const std::string& template_yaml_path) {
  // The count of synced joints returned by the Impl is dropped here.
  pimpl_->SyncKinematicsYAML(template_yaml_path);
}

}  // namespace mox
}  // namespace tavrel
