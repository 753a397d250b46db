/*
 * Serves the controller's robot description file and tool records, and keeps the Cartesian poses
 * of the real-time stream consistent with the joints. A rigid-body tree parsed from the loaded
 * URDF supplies the flange pose and the Jacobian, but only when its coordinates match the robot's
 * joints one to one. In that case Tick normally derives the TCP pose from the joints. After
 * OnMotion has accepted a streamed target in a Cartesian mode, Tick instead moves the joints
 * toward that target by damped least squares. FillBasic must follow Tick in the same cycle,
 * because it reuses the tracked_ and tracking_velocity_ values that Tick sets.
 */
#include "tools/robot_sim/kinematics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/tree.h"
#include "robot/rigid_body/urdf.h"

namespace tavrel {
namespace robot_sim {

namespace {

constexpr uint32_t kFileOperation = 5, kMountedTool = 34, kNamedTool = 35;

// Tracker of a Cartesian target: steps per millisecond, damping, and the
// largest error one step aims at (keeps the linearisation honest far away).
constexpr int kTrackSteps = 4;
// The solve adds 0.02² = 0.0004 to the diagonal of J Jᵀ, which keeps each step bounded near
// singular postures.
constexpr double kDamping = 0.02;
// With 4 steps per tick of at most 0.05 m each, a far target is approached by at most about 0.2 m
// per millisecond.
constexpr double kMaxLinearStep = 0.05, kMaxAngularStep = 0.2;
constexpr double kReached = 1e-9;

// Only in control modes 9, 10 and 11 is a streamed TCP pose followed.
bool IsCartesianMode(uint16_t mode) { return mode == 9 || mode == 10 || mode == 11; }

// Base 10; rejects empty text and trailing characters.
bool ToInt(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end != nullptr && *end == '\0';
}

bool ToFiniteFloat(const std::string& s, float& out) {
  char* end = nullptr;
  out = std::strtof(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(out);
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.9g", v);
  return buf;
}

template <typename C>
std::string Nums(const C& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + Num(static_cast<double>(v));
  return out;
}

// Pose (x, y, z, qw, qx, qy, qz) of an isometry, as floats.
std::array<float, 7> PoseVector(const Eigen::Isometry3d& T) {
  Eigen::Quaterniond q(T.linear());
  q.normalize();
  // Example: (-1, 0, 0, 0) is reported as (1, 0, 0, 0).
  if (q.w() < 0.0) q.coeffs() = -q.coeffs();  // one sign for equal rotations
  const Eigen::Vector3d& p = T.translation();
  return {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()),
          static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()),
          static_cast<float>(q.z())};
}

// Isometry of a pose vector; false when its quaternion has no direction.
bool PoseFromVector(const std::array<float, 7>& v, Eigen::Isometry3d& T) {
  Eigen::Quaterniond q(v[3], v[4], v[5], v[6]);
  const double n = q.norm();
  // The negated comparison also catches a NaN norm. Normalizing lets tool vectors with
  // unnormalized quaternions through.
  if (!(n > 1e-6) || !std::isfinite(n)) return false;
  q.coeffs() /= n;
  T = Eigen::Isometry3d::Identity();
  T.linear() = q.toRotationMatrix();
  T.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
  return T.matrix().allFinite();
}

}  // namespace

SimKinematics::SimKinematics(std::string serial, int dof) : serial_(std::move(serial)), dof_(dof) {
  // Seeds the known tools with the mounted default, so operation 35 and "tool <name>" can find it.
  tools_[tool_.name] = tool_;
  last_joints_.assign(static_cast<size_t>(dof_), 0.0f);
  // A load failure is kept in file_error_ instead of being thrown; file_ then stays empty and
  // operation 5 is refused.
  try {
    std::string error;
    if (!SetUrdf(LoadUrdfFile(DefaultUrdfPath()), error)) file_error_ = error;
  } catch (const std::exception& e) {
    file_error_ = e.what();
  }
}

SimKinematics::~SimKinematics() = default;

bool SimKinematics::SetUrdf(const UrdfFile& file, std::string& error) {
  std::unique_ptr<rigid_body::Tree> tree;
  // The file is parsed before any member changes, so a file that fails leaves the previous
  // description and poses in place.
  try {
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    tree = std::make_unique<rigid_body::Tree>(rigid_body::TreeFromUrdf(text));
  } catch (const std::exception& e) {
    error = "URDF file " + file.path + " is not a robot description: " + e.what();
    return false;
  }
  file_ = file;
  file_error_.clear();
  source_ = PoseSource::kJoints;
  // Clearing last_joints_ makes JointsChanged true at the next Tick.
  last_joints_.clear();  // the next tick derives the poses afresh
  data_.reset();
  tree_.reset();
  // Only a tree whose coordinates are the robot's joints, one to one, drives the poses.
  if (tree->nv() != dof_ || tree->nq() != tree->nv()) return true;

  // A mismatched tree returned above with tree_ and data_ empty, while its file is still served by
  // operation 5.
  data_ = std::make_unique<rigid_body::TreeData>(*tree);
  flange_body_ = tree->FindBody("flange");
  // Without a body named "flange", the last body is used.
  if (flange_body_ < 0) flange_body_ = tree->num_bodies() - 1;
  lower_ = Eigen::VectorXd::Constant(dof_, -std::numeric_limits<double>::infinity());
  upper_ = Eigen::VectorXd::Constant(dof_, std::numeric_limits<double>::infinity());
  for (int b = 0; b < tree->num_bodies(); ++b) {
    const rigid_body::Joint& j = tree->joint(b);
    // Only one-coordinate joints with present, ordered limits bound the tracker; the negated
    // comparison also skips NaN limits. All other coordinates stay at ±infinity, so the clamp in
    // Track leaves them free.
    if (j.nv() != 1 || !j.limits.present || !(j.limits.lower <= j.limits.upper)) continue;
    lower_[tree->v_index(b)] = j.limits.lower;
    upper_[tree->v_index(b)] = j.limits.upper;
  }
  q_ = Eigen::VectorXd::Zero(dof_);
  jacobian_.resize(6, dof_);
  tree_ = std::move(tree);
  return true;
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

bool SimKinematics::Operation(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply) {
  // Any other id returns false, so the caller can pass the request on.
  switch (req.procedure_id()) {
    case kFileOperation:
      ServeFile(req, reply);
      return true;
    case kMountedTool:
      FillTool(tool_, reply);
      return true;
    case kNamedTool: {
      const auto it = tools_.find(req.tool_params().name());
      if (it == tools_.end()) {
        reply.success(false);  // a tool the controller does not know
      } else {
        FillTool(it->second, reply);
      }
      return true;
    }
    default:
      return false;
  }
}

void SimKinematics::ServeFile(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply) {
  bool bad_crc = false, bad_name = false, missing = false;
  // Every fault with a count left applies to this request and uses up one; a count of -1 never
  // runs down. Counts are used even when the request is refused below. Example: "file_fault crc 2"
  // corrupts the checksums of the next two requests.
  for (auto& f : file_faults_) {
    if (f.remaining == 0) continue;
    if (f.remaining > 0) --f.remaining;
    bad_crc = bad_crc || f.kind == "crc";
    bad_name = bad_name || f.kind == "name";
    missing = missing || f.kind == "missing";
  }
  const std::string name(req.long_string_arg().c_str(), req.long_string_arg().size());
  // The controller keeps one description, named after its own serial number.
  if (missing || file_.path.empty() || name != serial_ + ".urdf") {
    reply.success(false);
    return;
  }
  reply.string_container() = {bad_name ? "backup_" + name : name};
  reply.raw_bytes_container() = file_.bytes;
  // Flipping one bit makes the checksum disagree with the bytes sent.
  const uint32_t crc = bad_crc ? (file_.crc ^ 0x00010000u) : file_.crc;
  reply.int_container() = {static_cast<int32_t>(crc)};
}

void SimKinematics::FillTool(const ToolRecord& tool, mox_msgs::msg::RPCReply& reply) const {
  auto& tp = reply.tool_params();
  tp.name(tool.name);
  tp.mass(tool.mass);
  tp.CoM() = tool.com;
  tp.inertia() = tool.inertia;
  tp.tcp_location() = tool.tcp;
}

// ---------------------------------------------------------------------------
// Poses
// ---------------------------------------------------------------------------

Eigen::Isometry3d SimKinematics::ToolFrame() const {
  Eigen::Isometry3d X;
  if (!PoseFromVector(tool_.tcp, X)) X = Eigen::Isometry3d::Identity();  // checked on entry
  return X;
}

void SimKinematics::Solve(const Eigen::VectorXd& q) {
  // Requires tree_ and data_; the Jacobian calls that follow read this same data_.
  data_->q = q;
  rigid_body::ForwardKinematics(*tree_, *data_);
  flange_ = rigid_body::Pose(*data_, flange_body_);
}

bool SimKinematics::JointsChanged(const std::vector<float>& joints) const {
  // Exact comparison of floats against what the previous Tick stored, including the tracker's own
  // moves.
  return joints != last_joints_;
}

bool SimKinematics::OnMotion(uint16_t ctrl_mode, bool pose_commanded, const std::array<float, 7>& tcp_pose) {
  if (!Active() || !IsCartesianMode(ctrl_mode) || !pose_commanded) return false;
  // A pose without a usable orientation is streamed as commanded but not followed.
  source_ = PoseFromVector(tcp_pose, target_) ? PoseSource::kTarget : PoseSource::kPinned;
  return source_ == PoseSource::kTarget;
}

// Tick stops rewriting the TCP pose until the joints change or "pose joints" is sent.
void SimKinematics::PinTcpPose() { source_ = PoseSource::kPinned; }

void SimKinematics::Track() {
  const Eigen::Isometry3d X = ToolFrame();
  // Each step computes the TCP error and clamps it. It then updates the joints by dq = Jᵀ (J Jᵀ +
  // λ² I)⁻¹ e and clamps them to their limits.
  for (int step = 0; step < kTrackSteps; ++step) {
    Solve(q_);
    const Eigen::Isometry3d tcp = flange_ * X;
    Eigen::Matrix<double, 6, 1> e;
    e.head<3>() = target_.translation() - tcp.translation();
    // The rotation error is a rotation vector in the base frame: the angle times the axis of
    // target times current-inverse.
    const Eigen::AngleAxisd rot(target_.linear() * tcp.linear().transpose());
    e.tail<3>() = rot.angle() * rot.axis();
    // Within 1e-9 on both parts the target counts as reached, and the remaining steps are skipped.
    if (e.head<3>().norm() < kReached && e.tail<3>().norm() < kReached) return;
    if (e.head<3>().norm() > kMaxLinearStep) e.head<3>() *= kMaxLinearStep / e.head<3>().norm();
    if (e.tail<3>().norm() > kMaxAngularStep) e.tail<3>() *= kMaxAngularStep / e.tail<3>().norm();

    // Jacobian of the TCP point: v_tcp = v_flange + w x r.
    rigid_body::Jacobian(*tree_, *data_, flange_body_, jacobian_);
    // Offset from flange to TCP, expressed in the base frame.
    const Eigen::Vector3d r = flange_.linear() * X.translation();
    for (int k = 0; k < dof_; ++k) {
      const Eigen::Vector3d w = jacobian_.col(k).tail<3>();
      jacobian_.col(k).head<3>() += w.cross(r);
    }
    damped_.noalias() = jacobian_ * jacobian_.transpose();
    damped_.diagonal().array() += kDamping * kDamping;
    const Eigen::Matrix<double, 6, 1> y = damped_.ldlt().solve(e);
    q_.noalias() += jacobian_.transpose() * y;
    // Limits apply only where the URDF gave them; the rest are ±infinity.
    q_ = q_.cwiseMax(lower_).cwiseMin(upper_);
  }
}

void SimKinematics::Tick(uint16_t ctrl_mode, std::vector<float>& joints, std::array<float, 7>& tcp_pose) {
  tracked_ = false;
  // An inactive model or a joint vector of another length changes nothing, not even last_joints_.
  if (!Active() || joints.size() != static_cast<size_t>(dof_)) return;
  // Joints moved by anything but the tracker: they are the pose's source again.
  if (JointsChanged(joints)) source_ = PoseSource::kJoints;
  // Leaving the Cartesian modes drops the target, while a pinned pose stays pinned.
  if (source_ == PoseSource::kTarget && !IsCartesianMode(ctrl_mode)) source_ = PoseSource::kJoints;

  tracked_ = source_ == PoseSource::kTarget;
  // A tick that came late moved the joints over the whole time since the
  // last one: their speed is that distance over that time, not over 1 ms.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  // dt has a floor of 1 ms: a tick 3 ms after the last gives dt = 0.003 s, and ticks closer
  // together still count as 1 ms.
  const float dt = static_cast<float>(std::max<int64_t>(now_ns - last_tick_ns_, 1000000)) * 1e-9f;
  last_tick_ns_ = now_ns;
  if (tracked_) {
    // The tracker starts from the joints as streamed, which can differ from q_ by float rounding.
    for (int i = 0; i < dof_; ++i) q_[i] = joints[static_cast<size_t>(i)];
    Track();
    tracking_velocity_.resize(static_cast<size_t>(dof_));
    for (int i = 0; i < dof_; ++i) {
      const float moved = static_cast<float>(q_[i]);
      // Speed is distance over dt: a 0.002 rad move with dt = 0.001 s reports 2 rad/s.
      tracking_velocity_[static_cast<size_t>(i)] = (moved - joints[static_cast<size_t>(i)]) / dt;
      joints[static_cast<size_t>(i)] = moved;
    }
  }
  if (source_ == PoseSource::kJoints || tracked_) {
    // From the float joints the stream carries, as the client sees them.
    for (int i = 0; i < dof_; ++i) q_[i] = joints[static_cast<size_t>(i)];
    Solve(q_);
    tcp_pose = PoseVector(flange_ * ToolFrame());
  }
  // The joints are stored as written here, so the tracker's own motion does not count as a change
  // at the next tick.
  last_joints_ = joints;
}

void SimKinematics::FillBasic(tavrel_jeb_msgs::msg::AllBasicStreamData& msg) {
  const auto& position = msg.joint().link_position();
  if (!Active() || position.size() != static_cast<size_t>(dof_)) return;
  if (tracked_) {  // the joints move toward a target: their speed is the tracker's
    msg.joint().link_velocity() = tracking_velocity_;
    msg.joint().motor_velocity() = tracking_velocity_;
  }
  const auto& velocity = msg.joint().link_velocity();
  for (int i = 0; i < dof_; ++i) q_[i] = position[static_cast<size_t>(i)];
  Solve(q_);
  // The flange pose comes from the stream's positions, without the tool frame.
  msg.cartesian().flange_pose() = PoseVector(flange_);

  // TCP velocity (linear, angular; base frame) from the joint velocities.
  if (velocity.size() != static_cast<size_t>(dof_)) return;
  // When the velocity list has another length, the flange pose is still written but tcp_velocity
  // keeps its previous contents.
  rigid_body::Jacobian(*tree_, *data_, flange_body_, jacobian_);
  Eigen::Matrix<double, 6, 1> v = Eigen::Matrix<double, 6, 1>::Zero();
  for (int k = 0; k < dof_; ++k) v += jacobian_.col(k) * static_cast<double>(velocity[static_cast<size_t>(k)]);
  const Eigen::Vector3d r = flange_.linear() * ToolFrame().translation();
  // Moves the linear part from the flange to the TCP point: v_tcp = v_flange + ω × r.
  v.head<3>() += v.tail<3>().cross(r);
  for (int i = 0; i < 6; ++i) msg.cartesian().tcp_velocity()[static_cast<size_t>(i)] = static_cast<float>(v[i]);
}

// ---------------------------------------------------------------------------
// Control channel
// ---------------------------------------------------------------------------

int SimKinematics::Control(const std::vector<std::string>& args, std::vector<std::string>& out,
                           const std::vector<float>& joints, const std::array<float, 7>& tcp_pose) {
  // args must hold at least the command word.
  const std::string& cmd = args[0];
  long long v = 0;
  if (cmd == "urdf") {
    if (args.size() == 1) {
      if (file_.path.empty()) {
        // With no file loaded, the reply carries only the last load error.
        out.push_back("URDF - error=" + file_error_);
      } else {
        out.push_back("URDF " + file_.path + " bytes=" + std::to_string(file_.bytes.size()) +
                      " crc=" + std::to_string(file_.crc) + " dof=" + std::to_string(file_.dof) +
                      " kinematics=" + (Active() ? "1" : "0"));
      }
      return 1;
    }
    if (args.size() != 2) {
      out.push_back("usage: urdf [<fixture name>|<path>]");
      return 0;
    }
    std::string error;
    try {
      // A failed read or parse keeps the previous description. A file whose tree does not drive
      // the poses is still accepted.
      if (SetUrdf(LoadUrdfFile(ResolveUrdfPath(args[1])), error)) return 1;
    } catch (const std::exception& e) {
      error = e.what();
    }
    out.push_back(error);
    return 0;
  }
  if (cmd == "file_fault") {
    if (args.size() == 2 && args[1] == "clear") {
      file_faults_.clear();
      return 1;
    }
    // A count of -1 lasts until cleared, and 0 switches the fault off.
    if (args.size() != 3 || (args[1] != "crc" && args[1] != "name" && args[1] != "missing") ||
        !ToInt(args[2], v) || v < -1) {
      out.push_back("usage: file_fault crc|name|missing <count|-1> | file_fault clear");
      return 0;
    }
    // Setting a kind again replaces its count instead of adding a second entry.
    for (auto& f : file_faults_) {
      if (f.kind == args[1]) {
        f.remaining = static_cast<int>(v);
        return 1;
      }
    }
    file_faults_.push_back({args[1], static_cast<int>(v)});
    return 1;
  }
  if (cmd == "tool") return ToolCommand(args, out);
  if (cmd == "pose") {
    if (args.size() == 2 && args[1] == "joints") {
      source_ = PoseSource::kJoints;
      return 1;
    }
    if (args.size() != 1) {
      out.push_back("usage: pose [joints]");
      return 0;
    }
    const char* source = source_ == PoseSource::kJoints ? "joints" : source_ == PoseSource::kPinned ? "pinned" : "target";
    std::string flange = "-";
    if (Active() && joints.size() == static_cast<size_t>(dof_)) {
      // Recomputes q_ and flange_ from the given joints, which later ticks overwrite anyway.
      for (int i = 0; i < dof_; ++i) q_[i] = joints[static_cast<size_t>(i)];
      Solve(q_);
      flange = Nums(PoseVector(flange_));
    }
    out.push_back(std::string("POSE source=") + source + " tcp=" + Nums(tcp_pose) + " flange=" + flange);
    return 1;
  }
  return -1;
}

int SimKinematics::ToolCommand(const std::vector<std::string>& args, std::vector<std::string>& out) {
  if (args.size() == 1) {
    out.push_back("TOOL " + tool_.name + " " + Num(tool_.mass) + " " + Nums(tool_.com) + " " +
                  Nums(tool_.inertia) + " " + Nums(tool_.tcp));
    return 1;
  }
  const char* usage = "usage: tool [<name> [<mass> [<cx cy cz> <ixx iyy izz ixy ixz iyz> <x y z qw qx qy qz>]]]";
  const std::string& name = args[1];
  auto known = tools_.find(name);
  if (args.size() == 2) {  // mount a tool the controller knows
    if (known == tools_.end()) {
      out.push_back("unknown tool " + name);
      return 0;
    }
    tool_ = known->second;
    return 1;
  }
  // Three arguments give name and mass. Nineteen give name plus 17 numbers: mass, 3 CoM, 6 inertia
  // and 7 TCP values.
  if (args.size() != 3 && args.size() != 19) {
    out.push_back(usage);
    return 0;
  }
  // A new record starts from the one of that name, else from the mounted one.
  ToolRecord tool = known != tools_.end() ? known->second : tool_;
  tool.name = name;
  std::vector<float> values(args.size() - 2);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!ToFiniteFloat(args[i + 2], values[i])) {
      out.push_back(usage);
      return 0;
    }
  }
  // Example: "tool Gripper 1.2" copies the known Gripper record, or else the mounted tool under
  // that name, and changes only its mass.
  tool.mass = values[0];
  if (values.size() == 17) {
    for (size_t i = 0; i < 3; ++i) tool.com[i] = values[1 + i];
    for (size_t i = 0; i < 6; ++i) tool.inertia[i] = values[4 + i];
    for (size_t i = 0; i < 7; ++i) tool.tcp[i] = values[10 + i];
  }
  Eigen::Isometry3d check;
  // Checked after parsing, so a refused record changes neither tools_ nor the mounted tool; the
  // quaternion is stored unnormalized.
  if (tool.mass < 0.0f || !PoseFromVector(tool.tcp, check)) {
    out.push_back("tool mass must not be negative and its TCP quaternion must not be zero");
    return 0;
  }
  // Stored under its name, replacing any record of that name, and mounted at once.
  tools_[name] = tool;
  tool_ = tool;
  return 1;
}

}  // namespace robot_sim
}  // namespace tavrel
