/*
 * Computes kinematics and rigid-body dynamics of a Tree with all spatial vectors in base
 * coordinates, (angular, linear) about the base origin. ForwardKinematics fills poses and
 * motion-subspace columns S from q, then ForwardVelocity fills body velocities V and S_dot from
 * qd; every other function reads those results. Inertias in base coordinates are derived lazily by
 * BuildInertia and marked stale by each ForwardKinematics. Forward loops read a parent's entries
 * before the child's, and the composite pass adds children into parents from the last body down,
 * so the code relies on each parent index being smaller than its child's.
 */
#include "robot/rigid_body/dynamics.h"

namespace tavrel::rigid_body {
namespace {

// Cross-product matrix: Skew(v) * x equals v.cross(x).
Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// Motion cross product v x m.
Vector6d CrossMotion(const Vector6d& v, const Vector6d& m) {
  Vector6d r;
  const Eigen::Vector3d w = v.head<3>();
  // Angular part w x m_w; linear part v_lin x m_w + w x m_lin, both for (angular, linear) vectors.
  r.head<3>() = w.cross(m.head<3>());
  r.tail<3>() = v.tail<3>().cross(m.head<3>()) + w.cross(m.tail<3>());
  return r;
}

// Force cross product v x* f.
Vector6d CrossForce(const Vector6d& v, const Vector6d& f) {
  Vector6d r;
  const Eigen::Vector3d w = v.head<3>();
  r.head<3>() = w.cross(f.head<3>()) + v.tail<3>().cross(f.tail<3>());
  r.tail<3>() = w.cross(f.tail<3>());
  return r;
}

// Body-frame motion (angular w, linear v at the body origin) to base
// coordinates about the base origin.
Vector6d MotionToBase(const Eigen::Matrix3d& R, const Eigen::Vector3d& p, const Eigen::Vector3d& w,
                      const Eigen::Vector3d& v) {
  Vector6d r;
  r.head<3>() = R * w;
  // Moves the linear part from the body origin to the base origin. For w = R^T(0,0,1) and p =
  // (1,0,0), the linear part is p x (0,0,1) = (0,-1,0).
  r.tail<3>() = R * v + p.cross(r.head<3>());
  return r;
}

Eigen::Quaterniond QuaternionAt(const Eigen::VectorXd& q, int i) {
  // Coefficients are read from q in w, x, y, z order.
  Eigen::Quaterniond quat(q[i], q[i + 1], q[i + 2], q[i + 3]);
  const double n = quat.norm();
  // A zero quaternion carries no rotation; anything else is read as its unit form.
  if (!(n > 0.0)) return Eigen::Quaterniond::Identity();
  quat.coeffs() /= n;
  return quat;
}

void BuildInertia(const Tree& tree, TreeData& data) {
  if (data.inertia_valid) return;
  const int n = tree.num_bodies();
  for (int i = 0; i < n; ++i) {
    const Inertia& in = tree.body(i).inertia;
    // Spatial inertia about the base origin from mass m, centre c and rotational inertia Ic about
    // c: [[Ic - m cx cx, m cx], [-m cx, m I]] with cx = Skew(c).
    const Eigen::Vector3d c = data.p[i] + data.R[i] * in.com;
    const Eigen::Matrix3d Ic = data.R[i] * in.rotational * data.R[i].transpose();
    data.com[i] = c;
    data.inertia_c[i] = Ic;
    const Eigen::Matrix3d cx = Skew(c);
    Matrix6d& I = data.I[i];
    I.topLeftCorner<3, 3>() = Ic - in.mass * cx * cx;
    I.topRightCorner<3, 3>() = in.mass * cx;
    I.bottomLeftCorner<3, 3>() = -in.mass * cx;
    I.bottomRightCorner<3, 3>() = in.mass * Eigen::Matrix3d::Identity();
    data.I_composite[i] = I;
  }
  // Runs from the last body down, so each child's subtree total is complete before it is added
  // into its parent; body 0 is skipped as it has no parent to add into.
  for (int i = n - 1; i > 0; --i) data.I_composite[tree.parent(i)] += data.I_composite[i];
  data.inertia_valid = true;
}

// Recursive Newton-Euler with the base accelerating at a0.
void Rnea(const Tree& tree, TreeData& data, const Vector6d& a0, const Eigen::VectorXd* qdd,
          Eigen::VectorXd& tau) {
  BuildInertia(tree, data);
  const int n = tree.num_bodies();
  tau.resize(tree.nv());
  for (int i = 0; i < n; ++i) {
    const int parent = tree.parent(i);
    // Bodies without a parent start from a0. Setting a0 to minus gravity makes gravity appear
    // through the acceleration, so no separate gravity force is added per body.
    Vector6d acc = parent < 0 ? a0 : data.a[parent];
    const int v0 = tree.v_index(i);
    const int nv = tree.joint(i).nv();
    for (int k = v0; k < v0 + nv; ++k) {
      // S and S_dot are already in base coordinates, so a_i is simply a_parent + S_dot qd + S qdd.
      // Without qdd this gives the zero-acceleration torques.
      acc += data.S_dot.col(k) * data.qd[k];
      if (qdd) acc += data.S.col(k) * (*qdd)[k];
    }
    data.a[i] = acc;
    const Vector6d h = data.I[i] * data.V[i];
    data.f[i] = data.I[i] * acc + CrossForce(data.V[i], h);
  }
  for (int i = n - 1; i >= 0; --i) {
    const int v0 = tree.v_index(i);
    const int nv = tree.joint(i).nv();
    // Children are finished before their parent, so f[i] already holds its whole subtree's force
    // when projected onto its own columns.
    for (int k = v0; k < v0 + nv; ++k) tau[k] = data.S.col(k).dot(data.f[i]);
    if (tree.parent(i) >= 0) data.f[tree.parent(i)] += data.f[i];
  }
}

Vector6d BaseAcceleration(const Eigen::Vector3d& gravity) {
  Vector6d a0;
  a0.head<3>().setZero();
  // For gravity (0, 0, -9.81) the base moves up at (0, 0, 9.81) with no angular part.
  a0.tail<3>() = -gravity;
  return a0;
}

}  // namespace

// Every buffer is sized here from the tree so later calls can reuse it; q starts at the tree's
// neutral configuration and qd at zero.
TreeData::TreeData(const Tree& tree)
    : q(tree.Neutral()),
      qd(Eigen::VectorXd::Zero(tree.nv())),
      R(tree.num_bodies(), Eigen::Matrix3d::Identity()),
      p(tree.num_bodies(), Eigen::Vector3d::Zero()),
      S(Matrix6Xd::Zero(6, tree.nv())),
      V(tree.num_bodies(), Vector6d::Zero()),
      S_dot(Matrix6Xd::Zero(6, tree.nv())),
      com(tree.num_bodies(), Eigen::Vector3d::Zero()),
      inertia_c(tree.num_bodies(), Eigen::Matrix3d::Zero()),
      I(tree.num_bodies(), Matrix6d::Zero()),
      I_composite(tree.num_bodies(), Matrix6d::Zero()),
      a(tree.num_bodies(), Vector6d::Zero()),
      f(tree.num_bodies(), Vector6d::Zero()),
      jv(Matrix3Xd::Zero(3, tree.nv())),
      jw(Matrix3Xd::Zero(3, tree.nv())),
      djv(Matrix3Xd::Zero(3, tree.nv())),
      u(Matrix3Xd::Zero(3, tree.nv())),
      M(Eigen::MatrixXd::Zero(tree.nv(), tree.nv())),
      rhs(Eigen::VectorXd::Zero(tree.nv())),
      llt(tree.nv()) {}

void ForwardKinematics(const Tree& tree, TreeData& data) {
  const int n = tree.num_bodies();
  for (int i = 0; i < n; ++i) {
    const Joint& joint = tree.joint(i);
    const int parent = tree.parent(i);
    Eigen::Matrix3d Rj;
    Eigen::Vector3d pj;
    // Rj, pj: the joint frame, i.e. the parent's pose followed by the fixed joint origin.
    if (parent < 0) {
      Rj = joint.origin_rotation;
      pj = joint.origin_translation;
    } else {
      Rj = data.R[parent] * joint.origin_rotation;
      pj = data.p[parent] + data.R[parent] * joint.origin_translation;
    }
    const int qi = tree.q_index(i);
    const int vi = tree.v_index(i);
    switch (joint.type) {
      case JointType::kFixed:
        data.R[i] = Rj;
        data.p[i] = pj;
        break;
      case JointType::kRevolute:
        // The revolute axis is given in the joint frame, and S is built with R[i], so the axis
        // rotates with the body.
        data.R[i] = Rj * Eigen::AngleAxisd(data.q[qi], joint.axis).toRotationMatrix();
        data.p[i] = pj;
        data.S.col(vi) = MotionToBase(data.R[i], data.p[i], joint.axis, Eigen::Vector3d::Zero());
        break;
      case JointType::kPrismatic:
        data.R[i] = Rj;
        data.p[i] = pj + Rj * (joint.axis * data.q[qi]);
        data.S.col(vi) = MotionToBase(data.R[i], data.p[i], Eigen::Vector3d::Zero(), joint.axis);
        break;
      case JointType::kSpherical:
      case JointType::kFree: {
        // Spherical and free joints read a quaternion at q[qi..qi+3]; a free joint adds a
        // translation q[qi+4..qi+6] expressed in the joint frame.
        data.R[i] = Rj * QuaternionAt(data.q, qi).toRotationMatrix();
        data.p[i] = pj;
        if (joint.type == JointType::kFree) data.p[i] += Rj * data.q.segment<3>(qi + 4);
        // The three angular columns are the body's own x, y, z axes; a free joint adds three
        // linear columns along the same axes.
        for (int k = 0; k < 3; ++k) {
          data.S.col(vi + k) = MotionToBase(data.R[i], data.p[i], Eigen::Vector3d::Unit(k),
                                            Eigen::Vector3d::Zero());
        }
        if (joint.type == JointType::kFree) {
          for (int k = 0; k < 3; ++k) {
            data.S.col(vi + 3 + k) = MotionToBase(data.R[i], data.p[i], Eigen::Vector3d::Zero(),
                                                  Eigen::Vector3d::Unit(k));
          }
        }
        break;
      }
    }
  }
  // Poses changed, so inertias built from the previous poses must be rebuilt before use.
  data.inertia_valid = false;
}

void ForwardVelocity(const Tree& tree, TreeData& data) {
  const int n = tree.num_bodies();
  for (int i = 0; i < n; ++i) {
    const int parent = tree.parent(i);
    // Bodies without a parent start at rest; a body's velocity is its parent's plus its own
    // columns times qd.
    Vector6d v = parent < 0 ? Vector6d::Zero() : data.V[parent];
    const int v0 = tree.v_index(i);
    const int nv = tree.joint(i).nv();
    for (int k = v0; k < v0 + nv; ++k) v += data.S.col(k) * data.qd[k];
    data.V[i] = v;
    // Each column is fixed in body i, so it turns with body i's velocity.
    for (int k = v0; k < v0 + nv; ++k) data.S_dot.col(k) = CrossMotion(v, data.S.col(k));
  }
}

void Update(const Tree& tree, TreeData& data, const Eigen::VectorXd& q, const Eigen::VectorXd& qd) {
  data.q = q;
  data.qd = qd;
  ForwardKinematics(tree, data);
  ForwardVelocity(tree, data);
}

void Integrate(const Tree& tree, const Eigen::VectorXd& q, const Eigen::VectorXd& v, double dt,
               Eigen::VectorXd& q_out) {
  // Starting from a copy leaves fixed-joint coordinates untouched.
  q_out = q;
  for (int i = 0; i < tree.num_bodies(); ++i) {
    const Joint& joint = tree.joint(i);
    const int qi = tree.q_index(i);
    const int vi = tree.v_index(i);
    switch (joint.type) {
      case JointType::kFixed: break;
      case JointType::kRevolute:
      // One explicit Euler step: q += v dt.
      case JointType::kPrismatic: q_out[qi] += v[vi] * dt; break;
      case JointType::kSpherical:
      case JointType::kFree: {
        const Eigen::Quaterniond quat = QuaternionAt(q, qi);
        const Eigen::Vector3d w = v.segment<3>(vi) * dt;
        const double angle = w.norm();
        // Right-multiplying applies the step in body axes. For w = (0, 0, 2) rad/s and dt = 0.5
        // the step is a 1 rad turn about body z; a zero angle keeps the orientation.
        const Eigen::Quaterniond step =
            angle > 0.0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, w / angle)) : Eigen::Quaterniond::Identity();
        const Eigen::Quaterniond next = quat * step;
        q_out[qi] = next.w();
        q_out.segment<3>(qi + 1) = next.vec();
        // The translation moves along the linear velocity rotated by the orientation at the start
        // of the step.
        if (joint.type == JointType::kFree) q_out.segment<3>(qi + 4) += quat * (v.segment<3>(vi + 3) * dt);
        break;
      }
    }
  }
}

Eigen::Isometry3d Pose(const TreeData& data, int body) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = data.R[body];
  T.translation() = data.p[body];
  return T;
}

Vector6d Velocity(const TreeData& data, int body) {
  const Vector6d& v = data.V[body];
  Vector6d r;
  // Converts the base-origin spatial velocity to the velocity of the body origin, v_O + w x p, and
  // returns it linear first.
  r.head<3>() = v.tail<3>() + v.head<3>().cross(data.p[body]);
  r.tail<3>() = v.head<3>();
  return r;
}

void Jacobian(const Tree& tree, const TreeData& data, int body, Eigen::MatrixXd& J) {
  J.resize(6, tree.nv());
  J.setZero();
  const Eigen::Vector3d& pb = data.p[body];
  // Only the velocity coordinates listed by tree.support(body) fill columns; the rest stay zero.
  for (int k : tree.support(body)) {
    const auto s = data.S.col(k);
    const Eigen::Vector3d w = s.head<3>();
    J.col(k).head<3>() = s.tail<3>() + w.cross(pb);
    J.col(k).tail<3>() = w;
  }
}

void JacobianDot(const Tree& tree, const TreeData& data, int body, Eigen::MatrixXd& dJ) {
  dJ.resize(6, tree.nv());
  dJ.setZero();
  const Eigen::Vector3d& pb = data.p[body];
  const Eigen::Vector3d pb_dot = data.V[body].tail<3>() + data.V[body].head<3>().cross(pb);
  for (int k : tree.support(body)) {
    const auto s = data.S.col(k);
    const auto sd = data.S_dot.col(k);
    const Eigen::Vector3d wd = sd.head<3>();
    // Time derivative of s_lin + w x pb: sd_lin + wd x pb + w x pb_dot, where pb_dot is the body
    // origin's velocity.
    dJ.col(k).head<3>() = sd.tail<3>() + wd.cross(pb) + s.head<3>().cross(pb_dot);
    dJ.col(k).tail<3>() = wd;
  }
}

void MassMatrix(const Tree& tree, TreeData& data, Eigen::MatrixXd& M) {
  BuildInertia(tree, data);
  const int nv = tree.nv();
  M.resize(nv, nv);
  // Coordinates on separate branches do not couple.
  M.setZero();
  for (int i = 0; i < nv; ++i) {
    const int b = tree.dof_body(i);
    // The force coordinate i needs to move the whole subtree of its body; projecting it on each
    // supporting column gives one entry and its symmetric twin.
    const Vector6d F = data.I_composite[b] * data.S.col(i);
    for (int j : tree.support(b)) {
      const double m = data.S.col(j).dot(F);
      M(j, i) = m;
      M(i, j) = m;
    }
  }
}

void GravityTorques(const Tree& tree, TreeData& data, const Eigen::Vector3d& gravity,
                    Eigen::VectorXd& g) {
  BuildInertia(tree, data);
  const Vector6d a0 = BaseAcceleration(gravity);
  g.resize(tree.nv());
  for (int i = 0; i < tree.nv(); ++i) {
    // Each coordinate carries the gravity load of every body in its subtree, hence the composite
    // inertia.
    g[i] = data.S.col(i).dot(data.I_composite[tree.dof_body(i)] * a0);
  }
}

void NonlinearEffects(const Tree& tree, TreeData& data, const Eigen::Vector3d& gravity,
                      Eigen::VectorXd& n) {
  Rnea(tree, data, BaseAcceleration(gravity), nullptr, n);
}

void CoriolisVector(const Tree& tree, TreeData& data, Eigen::VectorXd& c) {
  Rnea(tree, data, Vector6d::Zero(), nullptr, c);
}

void InverseDynamics(const Tree& tree, TreeData& data, const Eigen::VectorXd& qdd,
                     const Eigen::Vector3d& gravity, Eigen::VectorXd& tau) {
  Rnea(tree, data, BaseAcceleration(gravity), &qdd, tau);
}

bool ForwardDynamics(const Tree& tree, TreeData& data, const Eigen::VectorXd& tau,
                     const Eigen::Vector3d& gravity, Eigen::VectorXd& qdd) {
  MassMatrix(tree, data, data.M);
  // Rnea without qdd gives the nonlinear torques, so rhs becomes tau minus them; data.a and data.f
  // are overwritten.
  Rnea(tree, data, BaseAcceleration(gravity), nullptr, data.rhs);
  data.rhs = tau - data.rhs;
  data.llt.compute(data.M);
  // A failed Cholesky factorization returns before qdd is touched.
  if (data.llt.info() != Eigen::Success) return false;
  qdd.resize(tree.nv());
  qdd = data.llt.solve(data.rhs);
  return true;
}

void CoriolisMatrix(const Tree& tree, TreeData& data, Eigen::MatrixXd& C) {
  BuildInertia(tree, data);
  const int nv = tree.nv();
  C.resize(nv, nv);
  C.setZero();
  for (int b = 0; b < tree.num_bodies(); ++b) {
    const Inertia& in = tree.body(b).inertia;
    const std::vector<int>& support = tree.support(b);
    // Bodies that no coordinate moves, or with zero mass and zero rotational inertia, add nothing.
    if (support.empty() || (in.mass == 0.0 && in.rotational.isZero(0.0))) continue;
    const Eigen::Vector3d& c = data.com[b];
    const Eigen::Vector3d w = data.V[b].head<3>();
    const Eigen::Vector3d c_dot = data.V[b].tail<3>() + w.cross(c);
    const Eigen::Matrix3d& Ic = data.inertia_c[b];
    // dR I R' = [w]x R I R'.
    const Eigen::Matrix3d W = Skew(w) * Ic;
    const int L = static_cast<int>(support.size());
    for (int l = 0; l < L; ++l) {
      const int k = support[l];
      const auto s = data.S.col(k);
      const auto sd = data.S_dot.col(k);
      const Eigen::Vector3d sw = s.head<3>();
      const Eigen::Vector3d sdw = sd.head<3>();
      // Column l of the scratch matrices belongs to support entry l, and the Jacobians are taken
      // at the centre of mass c.
      data.jw.col(l) = sw;
      data.jv.col(l) = s.tail<3>() + sw.cross(c);
      data.djv.col(l) = sd.tail<3>() + sdw.cross(c) + sw.cross(c_dot);
      // u = Ic dJw + dIc Jw for this column, with dIc Jw written as W sw.
      data.u.col(l) = Ic * sdw + W * sw;
    }
    const double m = in.mass;
    for (int lj = 0; lj < L; ++lj) {
      const int j = support[lj];
      for (int li = 0; li < L; ++li) {
        // Adds body b's term m Jv' dJv + Jw' u into the rows and columns of its supporting
        // coordinates.
        C(support[li], j) += m * data.jv.col(li).dot(data.djv.col(lj)) + data.jw.col(li).dot(data.u.col(lj));
      }
    }
  }
}

}  // namespace tavrel::rigid_body
