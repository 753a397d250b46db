/*
 * Turns a graph of named bodies and joints into an ordered kinematic tree. TreeBuilder collects
 * bodies and joints, rejecting duplicate names, unknown ends, self-joints and second parents, and
 * records each body's parent joint in parent_edge_. Build walks from a chosen base in depth-first
 * pre-order and copies bodies and joints into Tree slots. It then gives each slot its offset into
 * the position and velocity vectors, the body moved by each velocity coordinate, and the velocity
 * coordinates on the path from the base. Both end bodies must be added before the joint that names
 * them.
 */
#include "robot/rigid_body/tree.h"

#include <stdexcept>

namespace tavrel::rigid_body {

// A spherical joint stores a four-number quaternion and a free joint stores the quaternion plus a
// three-number translation, so 4 + 3 = 7; the final return covers a value outside the enum.
int Joint::nq() const {
  switch (type) {
    case JointType::kFixed: return 0;
    case JointType::kRevolute:
    case JointType::kPrismatic: return 1;
    case JointType::kSpherical: return 4;
    case JointType::kFree: return 7;
  }
  return 0;
}

// Differs from nq for the rotating types because an angular velocity has three components while
// its quaternion has four: spherical 3, free 3 angular + 3 linear = 6.
int Joint::nv() const {
  switch (type) {
    case JointType::kFixed: return 0;
    case JointType::kRevolute:
    case JointType::kPrismatic: return 1;
    case JointType::kSpherical: return 3;
    case JointType::kFree: return 6;
  }
  return 0;
}

int TreeBuilder::FindBody(std::string_view name) const {
  // The map is keyed by std::string, so the view is copied into one for the lookup.
  const auto it = body_index_.find(std::string(name));
  return it == body_index_.end() ? -1 : it->second;
}

std::vector<std::string> TreeBuilder::RootBodies() const {
  std::vector<std::string> roots;
  for (size_t i = 0; i < bodies_.size(); ++i) {
    // A body is a root while its parent_edge_ entry still holds the -1 that AddBody gave it.
    if (parent_edge_[i] < 0) roots.push_back(bodies_[i].name);
  }
  return roots;
}

void TreeBuilder::AddBody(Body body) {
  // emplace inserts only a new name, and the index stored is the slot the body is about to take;
  // on a duplicate nothing is changed before the throw.
  if (!body_index_.emplace(body.name, static_cast<int>(bodies_.size())).second) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Duplicate body name [" + body.name + "]");
  }
  bodies_.push_back(std::move(body));
  parent_edge_.push_back(-1);
}

// Every check runs before any member changes, so a throw leaves the builder as it was.
void TreeBuilder::AddJoint(Joint joint, const std::string& parent, const std::string& child) {
  if (joint_names_.count(joint.name) != 0) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Duplicate joint name [" + joint.name + "]");
  }
  const int p = FindBody(parent);
  const int c = FindBody(child);
  if (p < 0 || c < 0) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Joint [" + joint.name + "] refers to unknown body [" +
                                (p < 0 ? parent : child) + "]");
  }
  if (p == c) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Joint [" + joint.name + "] connects body [" + parent +
                                "] to itself");
  }
  // With one parent per body, a cycle leaves every body on it parented, so Build rejects it either
  // as a parented base or as unreachable bodies.
  if (parent_edge_[c] >= 0) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Body [" + child + "] has more than one parent joint");
  }
  // joints_ and edges_ grow together, so this index names both the joint and its edge.
  parent_edge_[c] = static_cast<int>(edges_.size());
  joint_names_.insert(joint.name);
  joints_.push_back(std::move(joint));
  edges_.push_back({p, c});
}

Tree TreeBuilder::Build(const std::string& root) const {
  const int root_index = FindBody(root);
  if (root_index < 0) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Unknown base body [" + root + "]");
  }
  if (parent_edge_[root_index] >= 0) {
    throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Base body [" + root + "] is the child of joint [" +
                                joints_[parent_edge_[root_index]].name + "]");
  }
  // Outgoing joints of each body in the order they were added.
  std::vector<std::vector<int>> children(bodies_.size());
  // Visiting edges in index order lists each body's outgoing joints in the order they were added.
  for (size_t e = 0; e < edges_.size(); ++e) children[edges_[e].parent].push_back(static_cast<int>(e));

  Tree tree;
  // Default-constructed, so it is kFixed and gives the base slot no position or velocity
  // coordinates.
  Joint root_joint;
  root_joint.name = "Root";
  // Depth-first pre-order; an explicit stack keeps deep chains off the call
  // stack. Children are pushed in reverse so they come out in added order.
  struct Item {
    int body;
    int edge;  // -1 for the base
    int parent_slot;
  };
  std::vector<Item> stack{{root_index, -1, -1}};
  std::vector<bool> seen(bodies_.size(), false);
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    // Each body has at most one incoming edge, so it is pushed at most once and no slot is
    // duplicated.
    seen[item.body] = true;
    const int slot = static_cast<int>(tree.bodies_.size());
    tree.bodies_.push_back(bodies_[item.body]);
    tree.body_names_.push_back(bodies_[item.body].name);
    tree.joints_.push_back(item.edge < 0 ? root_joint : joints_[item.edge]);
    tree.parent_.push_back(item.parent_slot);
    const std::vector<int>& out = children[item.body];
    // Example: with outgoing edges [3, 5], edge 5 is pushed first and edge 3 pops first.
    for (auto e = out.rbegin(); e != out.rend(); ++e) stack.push_back({edges_[*e].child, *e, slot});
  }
  // Any body not reached from the base throws, so a built Tree holds every body that was added.
  for (size_t b = 0; b < bodies_.size(); ++b) {
    if (!seen[b]) {
      throw std::invalid_argument("[tavrel::rigid_body::TreeBuilder] Body [" + bodies_[b].name +
                                  "] is not connected to the base [" + root + "]");
    }
  }

  const int n = tree.num_bodies();
  tree.q_index_.resize(n);
  tree.v_index_.resize(n);
  tree.support_.resize(n);
  // Example: base, then a free joint, then a revolute one gives q_index 0, 0, 7, v_index 0, 0, 6,
  // nq 8, nv 7 and dof_body [1, 1, 1, 1, 1, 1, 2].
  for (int i = 0; i < n; ++i) {
    tree.q_index_[i] = tree.nq_;
    tree.v_index_[i] = tree.nv_;
    tree.nq_ += tree.joints_[i].nq();
    const int nv = tree.joints_[i].nv();
    for (int k = 0; k < nv; ++k) tree.dof_body_.push_back(i);
    tree.nv_ += nv;
    // Pre-order puts every ancestor before its descendants, so the parent's
    // support is complete and ascending.
    if (tree.parent_[i] >= 0) tree.support_[i] = tree.support_[tree.parent_[i]];
    // Continuing the example, slot 2's support is its parent's {0..5} followed by its own 6.
    for (int k = 0; k < nv; ++k) tree.support_[i].push_back(tree.v_index_[i] + k);
  }
  return tree;
}

// A linear scan over the names, unlike the builder's hash lookup.
int Tree::FindBody(std::string_view name) const {
  for (size_t i = 0; i < body_names_.size(); ++i) {
    if (body_names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Eigen::VectorXd Tree::Neutral() const {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(nq_);
  for (int i = 0; i < num_bodies(); ++i) {
    const JointType t = joints_[i].type;
    // The quaternion comes first in both joint types with w at q_index, so setting it to 1 gives
    // the identity rotation; a free joint's translation stays zero.
    if (t == JointType::kSpherical || t == JointType::kFree) q[q_index_[i]] = 1.0;
  }
  return q;
}

}  // namespace tavrel::rigid_body
