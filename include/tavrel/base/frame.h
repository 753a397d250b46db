// Pose type and rotation/numeric helpers.
// Quaternions travel as 4-vectors (w, x, y, z); pose vectors are
// (x, y, z, qw, qx, qy, qz); ZYX Euler angles (a, b, c) mean Rz(a)*Ry(b)*Rx(c)
// and are always passed in the order (Z, Y, X).
#pragma once

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <Eigen/SparseCore>
#include <string>
#include <vector>

#include "tavrel/base/export.h"

namespace tavrel {
namespace base {

// Rigid-body pose: rotation, translation and a cache of the ZYX Euler angles in
// degrees (all zero means unset). A value type; not shared between threads.
class TAVREL_API ZelFrame {
 public:
  ZelFrame()
      : m_rotation(Eigen::Matrix3d::Identity()),
        m_translation(Eigen::Vector3d::Zero()),
        m_userEulerAngleDeg(Eigen::Vector3d::Zero()) {}
  ZelFrame(const ZelFrame& other) = default;
  ZelFrame(const Eigen::Vector3d& translation, const Eigen::Matrix3d& rotation);
  virtual ~ZelFrame();

  ZelFrame& operator=(const ZelFrame& other);
  // Exact comparison of translation, rotation and the Euler cache.
  bool operator==(const ZelFrame& other);
  // Position distance and quaternion distance, both bounds inclusive.
  bool isEqual(const ZelFrame& other, double pos_tolerance, double ori_tolerance) const;

  Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;
  ZelFrame operator*(const ZelFrame& other) const;
  ZelFrame inverse() const;

  Eigen::Quaterniond getQuat() const;
  Eigen::Vector4d getQuatVec() const;
  Eigen::Matrix<double, 7, 1> getPoseVec() const;
  Eigen::Matrix4d getHomo() const;
  // Radians, extracted from the rotation; the first angle lies in [0, pi].
  Eigen::Vector3d getEulerAngleZYX() const;
  // Degrees from the cache; refilled from the rotation when the cache is zero.
  Eigen::Vector3d getUserEulerAngleZYX();
  std::string str() const;

  // The quaternion is normalised; a zero or non-finite one is refused with
  // std::invalid_argument.
  void setRotVec(const Eigen::Vector4d& quat_wxyz);
  void setPoseVec(const Eigen::Matrix<double, 7, 1>& pose);
  void setEulerAngleZYX(double a, double b, double c);      // radians
  void setUserEulerAngleZYX(double a, double b, double c);  // degrees
  void setAxisAngleRotation(const Eigen::Vector3d& rotation_vector);
  void updateUserEulerAngle();
  void clear();
  void orthonormalizeRotationMatrix();

  double computePosDistance(const ZelFrame& other) const;
  Eigen::Vector3d computeEulerAngleDistance(const ZelFrame& other) const;
  // (translation difference, rotation vector of the relative rotation in the
  // base frame).
  Eigen::Matrix<double, 6, 1> operator-(const ZelFrame& other) const;
  // dt must be positive and finite (std::invalid_argument otherwise).
  Eigen::Matrix<double, 6, 1> computeRelativeVelocity(const ZelFrame& other, double dt) const;

  const Eigen::Matrix3d& rotation() const { return m_rotation; }
  const Eigen::Vector3d& translation() const { return m_translation; }
  void setTranslation(const Eigen::Vector3d& translation) { m_translation = translation; }

 private:
  Eigen::Matrix3d m_rotation;
  Eigen::Vector3d m_translation;
  Eigen::Vector3d m_userEulerAngleDeg;
};

// ---- Quaternion arithmetic (coefficient-wise, never re-normalised) ----
TAVREL_API Eigen::Quaterniond operator+(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b);
TAVREL_API Eigen::Quaterniond operator-(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b);
TAVREL_API Eigen::Quaterniond operator-(const Eigen::Quaterniond& q);
TAVREL_API Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s);
TAVREL_API Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s);

TAVREL_API Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v);
TAVREL_API bool _IsUnitQuaternion(const Eigen::Quaterniond& q);
TAVREL_API Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q);
TAVREL_API Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q);
TAVREL_API Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double p);
// 2 * min(|q1 + q2|, |q1 - q2|): q and -q are at distance 0.
TAVREL_API double _ComputeQuatDistanceVec(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2);
TAVREL_API double _ComputeQuatDistance(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2);
TAVREL_API Eigen::Quaterniond _InterpolateQuaternion(const Eigen::Quaterniond& q1,
                                                     const Eigen::Quaterniond& q2, const double& t);
TAVREL_API Eigen::Quaterniond _SlerpQuaternion(const Eigen::Quaterniond& q1,
                                               const Eigen::Quaterniond& q2, double t,
                                               bool shortest_path);
TAVREL_API Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q1,
                                               const Eigen::Quaterniond& q2,
                                               const Eigen::Quaterniond& s1,
                                               const Eigen::Quaterniond& s2, const double& t);
TAVREL_API Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q1,
                                                    const Eigen::Quaterniond& q2,
                                                    const Eigen::Quaterniond& s1,
                                                    const Eigen::Quaterniond& s2, const double& t);

// ---- Vectors and geometry ----
TAVREL_API double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
// Rotation carrying the direction of a onto that of b; for opposite vectors a
// rotation of 180 degrees about an axis perpendicular to a.
TAVREL_API Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a,
                                                  const Eigen::Vector3d& b);
TAVREL_API Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v);
TAVREL_API Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v);
TAVREL_API bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                                const Eigen::Vector3d& p3);
TAVREL_API bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b,
                                        const double& tolerance);
// Element-wise lhs >= rhs (operator>) and lhs <= rhs (operator<); sizes must match.
TAVREL_API bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);
TAVREL_API bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);
TAVREL_API Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double eps);
TAVREL_API void _FindNonZeroElements(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& m,
                                     Eigen::VectorXi* vr, Eigen::VectorXi* vc, Eigen::VectorXd* vs);
// Real roots of x^3 + a x^2 + b x + c; repeated roots appear repeatedly.
TAVREL_API void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots);

// ---- Scalars ----
// Results outside the int range are refused with std::out_of_range.
TAVREL_API int _RoundToInt(double x);
TAVREL_API int _RoundToInt(float x);
TAVREL_API int _FloorToInt(double x);
TAVREL_API int _FloorToInt(float x);
// Moves x into [lo, hi] by whole periods; needs finite x and lo < hi
// (std::invalid_argument otherwise).
TAVREL_API double _Wrap(double x, double lo, double hi);
TAVREL_API double _Smoothstep(double edge0, double edge1, double x);
// n! for n <= 12; larger n does not fit in 32 bits and throws std::overflow_error.
TAVREL_API unsigned int _Factorial(unsigned int n);

}  // namespace base
}  // namespace tavrel
