/*
 * Provides quaternion helpers on top of Eigen: component-wise arithmetic operators, logarithm,
 * exponential and power, distance, slerp, squad and its time derivative. Alongside them are
 * vector-geometry helpers such as the angle between vectors, the rotation taking one direction
 * onto another, skew matrices and a collinearity test. The rest are small numeric routines: cubic
 * real roots, range-checked rounding, periodic wrapping, smoothstep, factorial and sparse-entry
 * extraction. The arithmetic operators treat a quaternion as four plain coefficients with no
 * normalisation. Slerp and squad are built from those operators and from one another.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tavrel/base/frame.h"

namespace tavrel {
namespace base {

namespace {
constexpr double kPi = 3.141592653589793;

// Puts w first, matching the w,x,y,z order the distance function takes.
Eigen::Vector4d Wxyz(const Eigen::Quaterniond& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// Sums all four coefficient products. For unit quaternions this is the cosine of half the rotation
// angle between them.
double Dot(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) { return a.coeffs().dot(b.coeffs()); }

// A zero quaternion is returned unchanged rather than divided by zero.
Eigen::Quaterniond Normalized(const Eigen::Quaterniond& q) {
  const double n2 = q.coeffs().squaredNorm();
  return n2 > 0 ? q / std::sqrt(n2) : q;
}

// The negated test also rejects NaN, because every comparison with NaN is false. For example, 3e9
// throws out_of_range.
int CheckedInt(double v, const char* where) {
  if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX))) {
    throw std::out_of_range(std::string("[tavrel::base::") + where + "] Value does not fit in int");
  }
  return static_cast<int>(v);
}
}  // namespace

// The Vector4d constructor reads coefficients in Eigen's x,y,z,w storage order, so these operators
// act component by component. Their results are not rotations and are not normalised.
Eigen::Quaterniond operator+(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return Eigen::Quaterniond(Eigen::Vector4d(a.coeffs() + b.coeffs()));
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return Eigen::Quaterniond(Eigen::Vector4d(a.coeffs() - b.coeffs()));
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& q) { return Eigen::Quaterniond(Eigen::Vector4d(-q.coeffs())); }

Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s) {
  return Eigen::Quaterniond(Eigen::Vector4d(q.coeffs() * s));
}

Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s) {
  return Eigen::Quaterniond(Eigen::Vector4d(q.coeffs() / s));
}

Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v) { return Eigen::Quaterniond(0.0, v.x(), v.y(), v.z()); }

bool _IsUnitQuaternion(const Eigen::Quaterniond& q) { return std::abs(q.coeffs().norm() - 1.0) < 1e-9; }

// For a unit q = (cos θ, sin θ·n) the result is (0, θ·n). For 90° about z, w = 0.7071 gives θ =
// π/4 and a result of (0,0,0,0.785). When sin θ ≤ 1e-9 the vector part is left at zero instead of
// being divided by zero.
Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q) {
  const double theta = std::acos(q.w());
  const double s = std::sin(theta);
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  if (s > 1e-9) v = theta * q.vec() / s;
  return _PureQuaternion(v);
}

// Inverse of the logarithm: (0, θ·n) with θ = |v| becomes (cos θ, sin θ·n). A zero vector gives
// the identity.
Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q) {
  const double theta = q.vec().norm();
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  if (theta > 1e-9) v = q.vec() * std::sin(theta) / theta;
  return Eigen::Quaterniond(std::cos(theta), v.x(), v.y(), v.z());
}

// Scales the rotation angle by p. Applying p = 2 to 90° about z gives log (0,0,0,π/4)·2, whose
// exponential is (0,0,0,1), a 180° turn.
Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double p) {
  return _QuaternionExponential(_QuaternionLogarithm(q) * p);
}

// q and -q are the same rotation, so the smaller of |q1+q2| and |q1-q2| is used. Identity against
// its negation therefore gives 0.
double _ComputeQuatDistanceVec(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2) {
  return 2.0 * std::min((q1 + q2).norm(), (q1 - q2).norm());
}

double _ComputeQuatDistance(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2) {
  return _ComputeQuatDistanceVec(Wxyz(q1), Wxyz(q2));
}

// Slerp weights are computed from |d| and s2 is negated when d < 0, so the shorter arc is taken.
// Example with q1 = identity, q2 = 90° about z and t = 0.5: θ = π/4, s1 = s2 = 0.5412, giving
// (0.9239,0,0,0.3827), which is 45° about z. Near-equal inputs fall back to linear weights because
// sin θ is about 0; that result is not normalised.
Eigen::Quaterniond _InterpolateQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
                                          const double& t) {
  const double d = Dot(q1, q2);
  const double a = std::abs(d);
  double s1;
  double s2;
  if (a >= 0.9999999999999998) {
    s1 = 1.0 - t;
    s2 = t;
  } else {
    const double theta = std::acos(a);
    const double sin_theta = std::sin(theta);
    s1 = std::sin((1.0 - t) * theta) / sin_theta;
    s2 = std::sin(t * theta) / sin_theta;
  }
  if (d < 0) s2 = -s2;
  return q1 * s1 + q2 * s2;
}

Eigen::Quaterniond _SlerpQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2, double t,
                                    bool shortest_path) {
  double c = Dot(q1, q2);
  // Nearly the same (or opposite) rotation: interpolate linearly towards q2 so
  // that t = 1 reaches it, instead of freezing at q1.
  if (c > 0.999999999 || c < -0.999999999) {
    const Eigen::Quaterniond q = c < 0 ? -q2 : q2;
    return Normalized(q1 * (1.0 - t) + q * t);
  }
  Eigen::Quaterniond q = q2;
  // With shortest_path set, a negative dot flips q2 so the arc is the shorter one. Without it the
  // sign is kept as given.
  if (shortest_path && c < 0) {
    q = -q2;
    c = -c;
  }
  // A dot within 1e-6 of -1, though still above the earlier threshold, is flipped to its positive
  // twin. A dot within 1e-6 of 1 then gets an unnormalised linear blend.
  if (std::abs(c + 1.0) < 1e-6) {
    q = -q;
    c = -c;
  }
  if (std::abs(c - 1.0) < 1e-6) return q1 * (1.0 - t) + q * t;
  const double theta = std::acos(c);
  const Eigen::Quaterniond r = (q1 * std::sin((1.0 - t) * theta) + q * std::sin(t * theta)) / std::sin(theta);
  return Normalized(r);
}

Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
                                    const Eigen::Quaterniond& s1, const Eigen::Quaterniond& s2,
                                    const double& t) {
  // Slerps between the two inner slerps with weight 2t(1−t). That weight is 0 at t = 0 and t = 1,
  // so the curve passes through q1 and q2, and it is 0.5 at t = 0.5. No sign flips are applied at
  // any level.
  return _SlerpQuaternion(_SlerpQuaternion(q1, q2, t, false), _SlerpQuaternion(s1, s2, t, false),
                          2.0 * t * (1.0 - t), false);
}

// Differentiates u·(u*·v)^h by the product rule. u and v are the inner slerps, and du, dv are
// their t-derivatives, u·log(q1*·q2) and v·log(s1*·s2). h = 2t(1−t) with dh = 2−4t.
Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q1, const Eigen::Quaterniond& q2,
                                         const Eigen::Quaterniond& s1, const Eigen::Quaterniond& s2,
                                         const double& t) {
  const Eigen::Quaterniond u = _SlerpQuaternion(q1, q2, t, false);
  const Eigen::Quaterniond v = _SlerpQuaternion(s1, s2, t, false);
  const Eigen::Quaterniond w = u.conjugate() * v;
  const Eigen::Quaterniond du = u * _QuaternionLogarithm(q1.conjugate() * q2);
  const Eigen::Quaterniond dv = v * _QuaternionLogarithm(s1.conjugate() * s2);
  const Eigen::Quaterniond dw = u.conjugate() * dv - _QuaternionPow(u, -2.0) * du * v;
  const double h = 2.0 * t * (1.0 - t);
  const double dh = 2.0 - 4.0 * t;
  return u * ((_QuaternionPow(w, h) * _QuaternionLogarithm(w)) * dh + (_QuaternionPow(w, h - 1.0) * dw) * h) +
         du * _QuaternionPow(w, h);
}

// atan2 of |a×b| and a·b needs no normalisation and stays accurate near 0 and π, where acos of a
// dot product loses precision. Two zero vectors give atan2(0,0) = 0.
double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Rodrigues' formula cI + (1−c)kkᵀ + s[k]× about the unit cross axis. For a = x and b = y the axis
// is z, the angle is π/2, and x is mapped to y. Parallel vectors give a zero axis and angle 0,
// hence the identity. Opposite vectors take the half-turn branch, 2kkᵀ − I.
Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d cross = a.cross(b);
  const double angle = _ComputeVectorAngle(a, b);
  if (!(cross.squaredNorm() > 0) && a.dot(b) < 0) {
    // Opposite directions: any axis perpendicular to a gives a true half turn.
    const Eigen::Vector3d axis = a.unitOrthogonal();
    return 2.0 * axis * axis.transpose() - Eigen::Matrix3d::Identity();
  }
  const Eigen::Vector3d axis = cross.squaredNorm() > 0 ? Eigen::Vector3d(cross / cross.norm()) : cross;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return c * Eigen::Matrix3d::Identity() + (1.0 - c) * axis * axis.transpose() + s * _SkewSymmetricMatrix(axis);
}

// Multiplying this matrix by w gives v×w.
Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v) {
  Eigen::Matrix3f m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// Collinear when the cross product is shorter than an absolute 1e-9, so the test depends on the
// scale of the coordinates. Coincident points count as collinear.
bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
  return (p3 - p1).cross(p2 - p1).norm() < 1e-9;
}

// Vectors of different sizes are never equal. The tolerance is strict, so a distance exactly equal
// to it fails.
bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, const double& tolerance) {
  if (a.size() != b.size()) return false;
  return tolerance > (a - b).norm();
}

// True when every lhs(i) ≥ rhs(i). Equal vectors are therefore both > and <, and empty vectors
// satisfy both.
bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs) {
  if (lhs.size() != rhs.size()) throw std::invalid_argument("lhs and rhs cannot have different size");
  for (Eigen::Index i = 0; i < lhs.size(); ++i) {
    if (rhs(i) > lhs(i)) return false;
  }
  return true;
}

bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs) {
  if (lhs.size() != rhs.size()) throw std::invalid_argument("lhs and rhs cannot have different size");
  for (Eigen::Index i = 0; i < lhs.size(); ++i) {
    if (lhs(i) > rhs(i)) return false;
  }
  return true;
}

// s = n + log(1+e^(−2kn))/k is always above n. At n = 0 it is ln2/k, 0.693 for eps = 1, so a zero
// vector returns zero without dividing by 0. For large n, s ≈ n and the result is close to a unit
// vector. The 1e-9 keeps k positive when eps is 0.
Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double eps) {
  const double k = std::abs(eps) + 1e-9;
  const double n = v.norm();
  const double s = n + std::log1p(std::exp(-2.0 * k * n)) / k;
  return v / s;
}

// Writes the stored entries as row, column and value triplets in column-major order. Each output
// is resized to nonZeros() first.
void _FindNonZeroElements(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& m, Eigen::VectorXi* vr,
                          Eigen::VectorXi* vc, Eigen::VectorXd* vs) {
  if (vr == nullptr) throw std::invalid_argument("Input param <vr> is nullptr");
  if (vc == nullptr) throw std::invalid_argument("Input param <vc> is nullptr");
  if (vs == nullptr) throw std::invalid_argument("Input param <vs> is nullptr");
  const Eigen::Index n = m.nonZeros();
  vr->resize(n);
  vc->resize(n);
  vs->resize(n);
  Eigen::Index k = 0;
  for (int col = 0; col < m.outerSize(); ++col) {
    for (Eigen::SparseMatrix<double, Eigen::ColMajor, int>::InnerIterator it(m, col); it; ++it) {
      (*vr)(k) = it.row();
      (*vc)(k) = it.col();
      (*vs)(k) = it.value();
      ++k;
    }
  }
}

// Real roots of the monic x³ + ax² + bx + c, using the trigonometric method. For a = −6, b = 11, c
// = −6: q = 1/3, r = 0, d < 0, θ = π/2 and m = −1.1547, which yields roots 1, 2 and 3. When d > 0
// there is one real root; otherwise three are pushed, possibly repeated.
void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots) {
  roots.clear();
  const double q = (a * a - 3.0 * b) / 9.0;
  const double r = (2.0 * a * a * a - 9.0 * a * b + 27.0 * c) / 54.0;
  const double q3 = q * q * q;
  const double d = r * r - q3;
  if (q == 0.0 && r == 0.0) {
    // Triple root.
    roots.assign(3, -a / 3.0);
    return;
  }
  if (d > 0) {
    // With r == 0 either sign gives the same root; pick one instead of 0.
    const double sigma = r > 0 ? -1.0 : 1.0;
    const double big_a = sigma * std::pow(std::sqrt(d) + std::abs(r), 0.3333333333333333);
    roots.push_back(big_a + q / big_a - a / 3.0);
    return;
  }
  // Rounding can push the cosine a hair outside [-1, 1].
  const double cos_theta = std::max(-1.0, std::min(1.0, r / std::sqrt(q3)));
  const double theta = std::acos(cos_theta);
  const double m = -2.0 * std::sqrt(q);
  roots.push_back(m * std::cos(theta / 3.0) - a / 3.0);
  roots.push_back(m * std::cos((theta - 2.0 * kPi) / 3.0) - a / 3.0);
  roots.push_back(m * std::cos((theta + 2.0 * kPi) / 3.0) - a / 3.0);
}

// std::round rounds halves away from zero, so 2.5 becomes 3 and −2.5 becomes −3. Results outside
// int throw instead of overflowing.
int _RoundToInt(double x) { return CheckedInt(std::round(x), "_RoundToInt"); }
int _RoundToInt(float x) { return CheckedInt(static_cast<double>(std::roundf(x)), "_RoundToInt"); }
int _FloorToInt(double x) { return CheckedInt(std::floor(x), "_FloorToInt"); }
int _FloorToInt(float x) { return CheckedInt(static_cast<double>(std::floor(x)), "_FloorToInt"); }

// Maps x into [lo, hi] with both ends included; x == hi stays hi. For lo = 0, hi = 10 and x = 25
// the loop gives 5. Inputs more than 10⁶ ranges away use fmod instead of a long loop, and an exact
// multiple lands on hi or lo depending on the side it came from.
double _Wrap(double x, double lo, double hi) {
  if (!std::isfinite(x) || !std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) {
    throw std::invalid_argument("[tavrel::base::_Wrap] Needs finite values and lo < hi");
  }
  const double range = hi - lo;
  if (x > hi) {
    if ((x - hi) / range > 1e6) {
      const double r = std::fmod(x - lo, range);
      return r == 0.0 ? hi : lo + r;
    }
    while (x > hi) x -= range;
  } else if (x < lo) {
    if ((lo - x) / range > 1e6) {
      const double r = std::fmod(hi - x, range);
      return r == 0.0 ? lo : hi - r;
    }
    while (x < lo) x += range;
  }
  return x;
}

double _Smoothstep(double edge0, double edge1, double x) {
  if (edge0 == edge1) return x < edge0 ? 0.0 : 1.0;  // a step, not 0/0
  const double t = (x - edge0) / (edge1 - edge0);
  if (t < 0) return 0.0;
  if (t > 1) return 1.0;
  // 3t² − 2t³. For example, t = 0.25 gives 0.15625.
  return t * t * (3.0 - 2.0 * t);
}

// 12! = 479001600 fits in 32 bits, while 13! = 6227020800 does not. Both 0! and 1! skip the loop
// and return 1.
unsigned int _Factorial(unsigned int n) {
  if (n > 12) {
    throw std::overflow_error("[tavrel::base::_Factorial] " + std::to_string(n) +
                              "! does not fit in 32 bits (largest is 12!)");
  }
  unsigned int f = 1;
  for (unsigned int i = 2; i <= n; ++i) f *= i;
  return f;
}

}  // namespace base
}  // namespace tavrel
