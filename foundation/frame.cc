/*
 * Represents a rigid transform as a rotation matrix and a translation, plus a cached Z-Y-X Euler
 * triple in degrees that the Euler setters store as given and the constructor derives from the
 * rotation. Frames compose and invert like homogeneous transforms, apply to points, and convert to
 * a w-x-y-z quaternion, a 7-vector pose and a 4x4 matrix. Setters throw std::invalid_argument on
 * non-finite input before any member changes. Differences between frames come out as 6-vectors,
 * translation first, then a rotation vector.
 */
#include "tavrel/base/frame.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace tavrel {
namespace base {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Needs a unit quaternion, so callers normalise first; (1, 0, 0, 0) gives the identity.
Eigen::Matrix3d MatrixOfQuaternion(double w, double x, double y, double z) {
  Eigen::Matrix3d r;
  r(0, 0) = 1 - 2 * (y * y + z * z);
  r(0, 1) = 2 * (x * y - w * z);
  r(0, 2) = 2 * (x * z + w * y);
  r(1, 0) = 2 * (x * y + w * z);
  r(1, 1) = 1 - 2 * (x * x + z * z);
  r(1, 2) = 2 * (y * z - w * x);
  r(2, 0) = 2 * (x * z - w * y);
  r(2, 1) = 2 * (y * z + w * x);
  r(2, 2) = 1 - 2 * (x * x + y * y);
  return r;
}

// Builds Rz(a)·Ry(b)·Rx(c): c about X acts on a vector first and a about Z last.
Eigen::Matrix3d MatrixOfEulerZYX(double a, double b, double c) {
  const Eigen::Quaterniond q = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(c, Eigen::Vector3d::UnitX());
  return MatrixOfQuaternion(q.w(), q.x(), q.y(), q.z());
}

// The angle-axis form taken from a quaternion has its angle in [0, pi], so the vector's length is
// the rotation angle; the identity gives a zero vector.
Eigen::Vector3d RotationVector(const Eigen::Matrix3d& r) {
  const Eigen::AngleAxisd aa{Eigen::Quaterniond(r)};
  return aa.angle() * aa.axis();
}

void RequireFinite(bool finite, const char* where) {
  if (!finite) throw std::invalid_argument(std::string("[tavrel::base::ZelFrame::") + where + "] Input must be finite");
}

}  // namespace

ZelFrame::ZelFrame(const Eigen::Vector3d& translation, const Eigen::Matrix3d& rotation)
    : m_rotation(rotation), m_translation(translation), m_userEulerAngleDeg(Eigen::Vector3d::Zero()) {
  updateUserEulerAngle();
}

ZelFrame::~ZelFrame() = default;

ZelFrame& ZelFrame::operator=(const ZelFrame& other) {
  if (this != &other) {
    m_rotation = other.m_rotation;
    m_translation = other.m_translation;
    m_userEulerAngleDeg = other.m_userEulerAngleDeg;
  }
  return *this;
}

// Exact comparison with the cached Euler angles included, so two frames with one pose whose angles
// were set in different ways compare unequal.
bool ZelFrame::operator==(const ZelFrame& other) {
  return m_translation == other.m_translation && m_rotation == other.m_rotation &&
         m_userEulerAngleDeg == other.m_userEulerAngleDeg;
}

bool ZelFrame::isEqual(const ZelFrame& other, double pos_tolerance, double ori_tolerance) const {
  if ((m_translation - other.m_translation).norm() > pos_tolerance) return false;
  return _ComputeQuatDistanceVec(getQuatVec(), other.getQuatVec()) <= ori_tolerance;
}

Eigen::Vector3d ZelFrame::operator*(const Eigen::Vector3d& point) const {
  return m_rotation * point + m_translation;
}

// Applies other first, then this: a point p maps to R·(R_other·p + t_other) + t.
ZelFrame ZelFrame::operator*(const ZelFrame& other) const {
  ZelFrame out;
  out.m_rotation = m_rotation * other.m_rotation;
  out.m_translation = m_rotation * other.m_translation + m_translation;
  return out;
}

ZelFrame ZelFrame::inverse() const {
  ZelFrame out;
  out.m_rotation = m_rotation.transpose();
  out.m_translation = -(out.m_rotation * m_translation);
  return out;
}

Eigen::Quaterniond ZelFrame::getQuat() const { return Eigen::Quaterniond(m_rotation); }

Eigen::Vector4d ZelFrame::getQuatVec() const {
  const Eigen::Quaterniond q = getQuat();
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix<double, 7, 1> ZelFrame::getPoseVec() const {
  const Eigen::Vector4d q = getQuatVec();
  Eigen::Matrix<double, 7, 1> pose;
  // Layout is x, y, z, then w, qx, qy, qz, the same layout setPoseVec reads.
  pose << m_translation, q;
  return pose;
}

Eigen::Matrix4d ZelFrame::getHomo() const {
  Eigen::Matrix4d h = Eigen::Matrix4d::Identity();
  h.topLeftCorner<3, 3>() = m_rotation;
  h.topRightCorner<3, 1>() = m_translation;
  return h;
}

Eigen::Vector3d ZelFrame::getEulerAngleZYX() const {
  const Eigen::Matrix3d& r = m_rotation;
  double a = std::atan2(r(1, 0), r(0, 0));
  double c2 = std::sqrt(r(2, 2) * r(2, 2) + r(2, 1) * r(2, 1));
  // Keeps a in [0, pi] by moving it half a turn and taking the negative cos(b), so b can pass
  // ±pi/2. A -90° turn about Z gives a = -pi/2, moved to pi/2, with b = pi and c = pi: the same
  // rotation.
  if (a < 0) {
    a += kPi;
    c2 = -c2;
  }
  const double b = std::atan2(-r(2, 0), c2);
  const double s1 = std::sin(a);
  const double c1 = std::cos(a);
  const double c = std::atan2(s1 * r(0, 2) - c1 * r(1, 2), c1 * r(1, 1) - s1 * r(0, 1));
  return Eigen::Vector3d(a, b, c);
}

Eigen::Vector3d ZelFrame::getUserEulerAngleZYX() {
  // All-zero cached angles count as unset and are refilled from the rotation.
  if (m_userEulerAngleDeg.norm() < 1e-9) updateUserEulerAngle();
  return m_userEulerAngleDeg;
}

std::string ZelFrame::str() const {
  std::ostringstream ss;
  ss << "\ntranslation = " << m_translation.transpose();
  ss << "\nrotation = \n" << m_rotation;
  const Eigen::Vector3d euler = getEulerAngleZYX();
  ss << "\nEulerAngleFromRot (rad) = \n" << euler;
  // Derived from the rotation, not the cached field, so it can differ from getUserEulerAngleZYX.
  ss << "\nUserEulerAngle (deg) = \n" << Eigen::Vector3d(euler * kRadToDeg);
  return ss.str();
}

void ZelFrame::setRotVec(const Eigen::Vector4d& quat_wxyz) {
  RequireFinite(quat_wxyz.allFinite(), "setRotVec");
  const double n = quat_wxyz.norm();
  // Finite components can still overflow the norm to infinity, so both a zero and an infinite norm
  // throw; (2, 0, 0, 0) is scaled to the identity.
  if (!(n > 0.0) || !std::isfinite(n)) {
    throw std::invalid_argument("[tavrel::base::ZelFrame::setRotVec] Quaternion must not be zero");
  }
  const Eigen::Vector4d q = quat_wxyz / n;
  m_rotation = MatrixOfQuaternion(q(0), q(1), q(2), q(3));
  updateUserEulerAngle();
}

void ZelFrame::setPoseVec(const Eigen::Matrix<double, 7, 1>& pose) {
  RequireFinite(pose.allFinite(), "setPoseVec");
  const Eigen::Vector4d q = pose.tail<4>();
  setRotVec(q);  // validates before anything changes
  m_translation = pose.head<3>();
}

void ZelFrame::setEulerAngleZYX(double a, double b, double c) {
  RequireFinite(std::isfinite(a) && std::isfinite(b) && std::isfinite(c), "setEulerAngleZYX");
  m_rotation = MatrixOfEulerZYX(a, b, c);
  // The cache keeps the caller's angles rather than ones derived from the matrix, so a -90° yaw
  // stays -90° instead of the equivalent triple getEulerAngleZYX returns.
  m_userEulerAngleDeg = Eigen::Vector3d(a, b, c) * kRadToDeg;
}

void ZelFrame::setUserEulerAngleZYX(double a, double b, double c) {
  RequireFinite(std::isfinite(a) && std::isfinite(b) && std::isfinite(c), "setUserEulerAngleZYX");
  m_userEulerAngleDeg = Eigen::Vector3d(a, b, c);
  m_rotation = MatrixOfEulerZYX(a * kDegToRad, b * kDegToRad, c * kDegToRad);
}

void ZelFrame::setAxisAngleRotation(const Eigen::Vector3d& rotation_vector) {
  RequireFinite(rotation_vector.allFinite(), "setAxisAngleRotation");
  const double angle = rotation_vector.norm();
  // A zero vector keeps a zero axis with angle 0, which still yields the identity; (0, 0, pi/2)
  // gives a quarter turn about Z.
  const Eigen::Vector3d axis =
      rotation_vector.squaredNorm() > 0 ? Eigen::Vector3d(rotation_vector / angle) : rotation_vector;
  m_rotation = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

void ZelFrame::updateUserEulerAngle() { m_userEulerAngleDeg = getEulerAngleZYX() * kRadToDeg; }

void ZelFrame::clear() {
  m_rotation.setIdentity();
  m_translation.setZero();
  m_userEulerAngleDeg.setZero();
}

void ZelFrame::orthonormalizeRotationMatrix() {
  // QR gives an orthonormal Q whose columns may point opposite the originals; flipping those keeps
  // the result close to the input.
  Eigen::HouseholderQR<Eigen::Matrix3d> qr(m_rotation);
  Eigen::Matrix3d q = qr.householderQ();
  for (int k = 0; k < 3; ++k) {
    if (m_rotation.col(k).dot(q.col(k)) < 0) q.col(k) = -q.col(k);
  }
  m_rotation = q;
}

double ZelFrame::computePosDistance(const ZelFrame& other) const {
  return (m_translation - other.m_translation).norm();
}

Eigen::Vector3d ZelFrame::computeEulerAngleDistance(const ZelFrame& other) const {
  Eigen::Vector3d d = other.getEulerAngleZYX() - getEulerAngleZYX();
  for (int i = 0; i < 3; ++i) {
    // Wraps each component into [-pi, pi]: 3.0 minus -3.0 gives 6.0, then 6.0 - 2pi ≈ -0.28.
    if (d(i) > kPi) {
      d(i) -= kTwoPi;
    } else if (d(i) < -kPi) {
      d(i) += kTwoPi;
    }
  }
  return d;
}

Eigen::Matrix<double, 6, 1> ZelFrame::operator-(const ZelFrame& other) const {
  Eigen::Matrix<double, 6, 1> out;
  out.head<3>() = m_translation - other.m_translation;
  // The relative rotation R_otherᵀ·R becomes a rotation vector in other's axes, then is rotated
  // into the base frame: this at Rz(90°) minus the identity gives (0, 0, pi/2) in the tail.
  out.tail<3>() = other.m_rotation * RotationVector(other.m_rotation.transpose() * m_rotation);
  return out;
}

Eigen::Matrix<double, 6, 1> ZelFrame::computeRelativeVelocity(const ZelFrame& other, double dt) const {
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    throw std::invalid_argument("[tavrel::base::ZelFrame::computeRelativeVelocity] dt must be positive and finite");
  }
  const Eigen::Matrix3d r_inv = m_rotation.inverse();
  Eigen::Matrix<double, 6, 1> out;
  // Both parts are expressed in this frame's axes and divided by dt: positions 1 mm apart with dt
  // = 0.001 give 1 m/s along that direction.
  out.head<3>() = r_inv * (m_translation - other.m_translation) / dt;
  out.tail<3>() = RotationVector(r_inv * other.m_rotation) / dt;
  return out;
}

}  // namespace base
}  // namespace tavrel
