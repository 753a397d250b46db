/*
 * Checks the quaternion, vector, cubic-root and scalar helpers of tavrel::base against hand-worked
 * values. Rotations are built by AxisAngle from an angle and an axis that need not be unit length.
 * They are compared with SameRotation, which uses the sign-blind quaternion distance, so q and -q
 * count as one rotation. Most tests are tables of cases run in a loop, and each failure message
 * names its case. Error cases catch the exact exception type and compare the full message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrel/base/frame.h"

namespace {

using namespace tavrel::base;
using Eigen::Quaterniond;
using Eigen::Vector3d;

constexpr double kPi = 3.141592653589793;

// Normalizes the axis first, since Eigen's AngleAxis expects a unit axis; callers pass axes such
// as (1, 2, -1) as they are.
Quaterniond AxisAngle(double angle, const Vector3d& axis) {
  return Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

bool SameRotation(const Quaterniond& a, const Quaterniond& b, double tol = 1e-9) {
  return _ComputeQuatDistance(a, b) < tol;
}

TEST(QuaternionMath, DistanceIgnoresSign) {
  const Eigen::Vector4d q(0.5, 0.5, 0.5, 0.5);
  EXPECT_EQ(_ComputeQuatDistanceVec(q, -q), 0.0);
  EXPECT_EQ(_ComputeQuatDistanceVec(q, q), 0.0);
  const Quaterniond zero_turn = AxisAngle(0, Vector3d::UnitZ());
  const Quaterniond half_turn = AxisAngle(kPi, Vector3d::UnitZ());
  // In Eigen's x, y, z, w order the two coefficient vectors are (0, 0, 0, 1) and (0, 0, 1, 0).
  // They are orthogonal, so both their difference and their sum have norm √2, and the expected
  // distance is twice that.
  EXPECT_NEAR(_ComputeQuatDistance(zero_turn, half_turn), 2 * std::sqrt(2.0), 1e-12);
}

TEST(QuaternionMath, LogarithmAndExponentialInvertEachOther) {
  const Quaterniond id = Quaterniond::Identity();
  // The identity has angle zero, so its logarithm must be exactly zero, not merely near it; the
  // exponential of the zero pure quaternion then gives back the identity.
  EXPECT_EQ(_QuaternionLogarithm(id).coeffs(), Eigen::Vector4d::Zero());
  EXPECT_TRUE(_QuaternionExponential(_PureQuaternion(Vector3d::Zero())).coeffs().isApprox(id.coeffs()));
  const Quaterniond q = AxisAngle(1.2, Vector3d(1, 2, -1));
  EXPECT_TRUE(SameRotation(_QuaternionExponential(_QuaternionLogarithm(q)), q));
  // Two square roots multiplied together give back q, so the power keeps the axis and halves the
  // angle.
  EXPECT_TRUE(SameRotation(_QuaternionPow(q, 0.5) * _QuaternionPow(q, 0.5), q));
  EXPECT_TRUE(_IsUnitQuaternion(q));
  // Scaled by 1.001 the norm is 1.001, which must fall outside the unit check's tolerance.
  EXPECT_FALSE(_IsUnitQuaternion(q * 1.001));
}

TEST(QuaternionMath, InterpolateOfEqualQuaternionsIsConstant) {
  const Quaterniond q = AxisAngle(0.7, Vector3d(0, 1, 1));
  for (double t : {0.0, 0.3, 1.0}) {
    EXPECT_TRUE(_InterpolateQuaternion(q, q, t).coeffs().isApprox(q.coeffs())) << t;
  }
  // Takes the shorter way even when given the negated end.
  const Quaterniond a = AxisAngle(0.0, Vector3d::UnitZ());
  const Quaterniond b = AxisAngle(1.0, Vector3d::UnitZ());
  // Given the negated end, the interpolation must flip b back before blending, so halfway between
  // 0 and 1 rad about z comes out as 0.5 rad.
  EXPECT_TRUE(SameRotation(_InterpolateQuaternion(a, -b, 0.5), AxisAngle(0.5, Vector3d::UnitZ())));
}

TEST(QuaternionMath, SlerpReachesEndsAlsoForNearlyParallelInputs) {
  struct Case {
    const char* what;
    Quaterniond q1;
    Quaterniond q2;
  };
  // Dot product 1 - 5e-10: inside the near-parallel band.
  const double tiny = std::acos(1 - 5e-10) * 2;
  const std::vector<Case> cases = {
      {"ordinary", AxisAngle(0.1, Vector3d::UnitX()), AxisAngle(1.3, Vector3d::UnitX())},
      {"nearly parallel", AxisAngle(0.0, Vector3d::UnitY()), AxisAngle(tiny, Vector3d::UnitY())},
      {"nearly opposite sign", AxisAngle(0.0, Vector3d::UnitY()), -AxisAngle(tiny, Vector3d::UnitY())},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameRotation(_SlerpQuaternion(c.q1, c.q2, 0.0, true), c.q1)) << c.what;
    // The end point is held to 1e-12, tighter than the start, so the near-parallel branch must
    // land on q2 itself.
    EXPECT_TRUE(SameRotation(_SlerpQuaternion(c.q1, c.q2, 1.0, true), c.q2, 1e-12)) << c.what;
  }
  // 1 - 5e-10 is above 0.999999999 = 1 - 1e-9, which shows the case really takes the near-parallel
  // branch.
  EXPECT_GT(std::abs(cases[1].q1.coeffs().dot(cases[1].q2.coeffs())), 0.999999999);
}

TEST(QuaternionMath, SlerpShortestPathChoosesDirection) {
  // Dot product -0.5: 240 degrees apart as quaternions.
  const Quaterniond q1 = Quaterniond::Identity();
  // 2·acos(0.5) is 120°, so w = cos(60°) = 0.5; negating gives w = -0.5, which is the dot product
  // with the identity.
  const Quaterniond q2 = -AxisAngle(2 * std::acos(0.5), Vector3d::UnitZ());
  ASSERT_NEAR(q1.coeffs().dot(q2.coeffs()), -0.5, 1e-12);
  // The last argument selects the shortest path; without it slerp follows the 240° arc of the
  // quaternions as given.
  const Quaterniond longway = _SlerpQuaternion(q1, q2, 0.5, false);
  const Quaterniond shortway = _SlerpQuaternion(q1, q2, 0.5, true);
  EXPECT_NEAR(longway.angularDistance(q1), 2 * kPi / 3, 1e-9);  // half of 240 deg
  EXPECT_NEAR(shortway.angularDistance(q1), kPi / 3, 1e-9);     // half of the 120 deg rotation
}

// The derivative treats the quaternion products as if they commuted, so it is
// exact when all rotations share one axis.
TEST(QuaternionMath, SquadDerivativeMatchesFiniteDifferenceAboutOneAxis) {
  const Vector3d axis(0.3, -1, 0.5);
  const Quaterniond q1 = AxisAngle(0.2, axis);
  const Quaterniond q2 = AxisAngle(1.1, axis);
  const Quaterniond s1 = AxisAngle(0.5, axis);
  const Quaterniond s2 = AxisAngle(0.9, axis);
  const double t = 0.37;
  const double h = 1e-6;
  const double tp = t + h;
  const double tm = t - h;
  // A central difference with step 1e-6 has an error that shrinks with h², far below the 1e-4
  // relative tolerance.
  const Eigen::Vector4d numeric =
      (_SquadQuaternion(q1, q2, s1, s2, tp).coeffs() - _SquadQuaternion(q1, q2, s1, s2, tm).coeffs()) / (2 * h);
  const Eigen::Vector4d analytic = _SquadFirstDerivative(q1, q2, s1, s2, t).coeffs();
  EXPECT_TRUE(analytic.isApprox(numeric, 1e-4)) << analytic.transpose() << " vs " << numeric.transpose();
}

TEST(VectorMath, RotationBetweenVectors) {
  struct Case {
    const char* what;
    Vector3d a;
    Vector3d b;
  };
  const std::vector<Case> cases = {
      {"x to y", Vector3d(1, 0, 0), Vector3d(0, 1, 0)},
      {"equal", Vector3d(1, 2, 3), Vector3d(1, 2, 3)},
      {"oblique", Vector3d(1, 2, 3), Vector3d(-2, 0.5, 1)},
      {"opposite x", Vector3d(1, 0, 0), Vector3d(-1, 0, 0)},
      {"opposite oblique", Vector3d(1, -2, 0.5), Vector3d(-2, 4, -1)},
  };
  for (const Case& c : cases) {
    // Each result must be orthonormal with determinant 1 and must carry the normalized a onto the
    // normalized b. In the opposite cases the cross product of a and b is zero, so a and b alone
    // give no axis.
    const Eigen::Matrix3d r = _ComputeRotationMatrix(c.a, c.b);
    EXPECT_NEAR((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12) << c.what;
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12) << c.what;
    EXPECT_TRUE((r * c.a.normalized()).isApprox(c.b.normalized(), 1e-12)) << c.what;
  }
  const Eigen::Matrix3d z90 = (Eigen::Matrix3d() << 0, -1, 0, 1, 0, 0, 0, 0, 1).finished();
  // From x to y the expected matrix is the plain 90° turn about z, the axis of x × y.
  EXPECT_TRUE(_ComputeRotationMatrix(Vector3d(1, 0, 0), Vector3d(0, 1, 0)).isApprox(z90, 1e-12));
  // A zero vector gives the angle 0.0, not a NaN from its zero norm.
  EXPECT_EQ(_ComputeVectorAngle(Vector3d::Zero(), Vector3d(1, 0, 0)), 0.0);
}

TEST(VectorMath, SkewCollinearAndComparisons) {
  const Vector3d v(1, 2, 3);
  const Vector3d u(-4, 0.5, 2);
  EXPECT_TRUE((_SkewSymmetricMatrix(v) * u).isApprox(v.cross(u)));
  EXPECT_TRUE((_SkewSymmetricMatrix(Eigen::Vector3f(1, 2, 3)) * Eigen::Vector3f(-4, 0.5f, 2))
                  .isApprox(Eigen::Vector3f(1, 2, 3).cross(Eigen::Vector3f(-4, 0.5f, 2))));

  EXPECT_TRUE(_Is3PtCollinear(Vector3d(0, 0, 0), Vector3d(1, 1, 1), Vector3d(3, 3, 3)));
  // The third point lies only 1e-6 off the x axis, and that must still count as not collinear.
  EXPECT_FALSE(_Is3PtCollinear(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(2, 1e-6, 0)));

  Eigen::VectorXd a(2), b(3), empty(0);
  a << 1, 2;
  b << 1, 2, 3;
  // With tolerance 0 a vector is not equal even to itself, so the difference must be strictly
  // below the tolerance.
  EXPECT_FALSE(_IsEqualWithinTolerance(a, a, 0.0));
  EXPECT_TRUE(_IsEqualWithinTolerance(a, a, 1e-12));
  // Vectors of different sizes count as unequal rather than raising an error.
  EXPECT_FALSE(_IsEqualWithinTolerance(a, b, 10.0));
  // Both operators hold for empty and for equal vectors, and (1, 3) > (1, 2) holds while < does
  // not. In these cases they act element by element as non-strict comparisons, and empty vectors
  // pass vacuously.
  EXPECT_TRUE(empty > empty);
  EXPECT_TRUE(empty < empty);
  EXPECT_TRUE(a > a);
  EXPECT_TRUE(a < a);
  Eigen::VectorXd c(2);
  c << 1, 3;
  EXPECT_TRUE(c > a);
  EXPECT_FALSE(c < a);
  for (int which = 0; which < 2; ++which) {
    try {
      which == 0 ? (void)(a > b) : (void)(a < b);
      ADD_FAILURE() << "sizes 2 and 3 accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "lhs and rhs cannot have different size");
    }
  }
}

TEST(VectorMath, SoftNormStaysFiniteNearZero) {
  // A zero vector comes back as zero, with no division by its zero norm.
  EXPECT_EQ(_SoftNorm(Eigen::VectorXd::Zero(3), 1.0), Eigen::VectorXd::Zero(3));
  Eigen::VectorXd v(2);
  v << 3, 4;
  const Eigen::VectorXd n = _SoftNorm(v, 1.0);
  // For (3, 4) the result stays just under the unit vector (0.6, 0.8).
  EXPECT_NEAR(n(0), 0.59999455, 1e-8);
  EXPECT_NEAR(n(1), 0.79999274, 1e-8);
  EXPECT_EQ(_SoftNorm(Eigen::VectorXd(0), 1.0).size(), 0);
}

TEST(VectorMath, SparseEntriesInColumnOrder) {
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> m(2, 2);
  m.insert(1, 0) = 5;
  m.insert(0, 1) = 7;
  Eigen::VectorXi vr, vc;
  Eigen::VectorXd vs;
  // Entries come out in column-major order, (1, 0) before (0, 1) though inserted the other way,
  // both before and after compressing.
  for (bool compressed : {false, true}) {
    if (compressed) m.makeCompressed();
    _FindNonZeroElements(m, &vr, &vc, &vs);
    EXPECT_EQ(vr, Eigen::Vector2i(1, 0));
    EXPECT_EQ(vc, Eigen::Vector2i(0, 1));
    EXPECT_EQ(vs, Eigen::Vector2d(5, 7));
  }
  struct Case {
    Eigen::VectorXi* r;
    Eigen::VectorXi* c;
    Eigen::VectorXd* s;
    const char* text;
  };
  // The outputs are checked in the order vr, vc, vs, so only the first null one is reported.
  for (const Case& k : std::vector<Case>{{nullptr, nullptr, nullptr, "Input param <vr> is nullptr"},
                                         {&vr, nullptr, nullptr, "Input param <vc> is nullptr"},
                                         {&vr, &vc, nullptr, "Input param <vs> is nullptr"}}) {
    try {
      _FindNonZeroElements(m, k.r, k.c, k.s);
      ADD_FAILURE() << k.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
}

TEST(CubicRoots, AllRootKinds) {
  struct Case {
    const char* what;
    double a, b, c;
    std::vector<double> want;
  };
  // Each case solves x³ + a x² + b x + c = 0. For example, -6, 11, -6 is (x - 1)(x - 2)(x - 3),
  // and 0, -3, 2 is (x - 1)²(x + 2). Roots are expected in ascending order, with repeated roots
  // listed each time.
  const std::vector<Case> cases = {
      {"three distinct", -6, 11, -6, {1, 2, 3}},
      {"one real", 0, 0, -1, {1}},
      {"double root", 0, -3, 2, {-2, 1, 1}},
      {"triple root", -3, 3, -1, {1, 1, 1}},
      {"triple root at zero", 0, 0, 0, {0, 0, 0}},
      {"one real with R = 0", 0, 3, 0, {0}},
  };
  for (const Case& k : cases) {
    // The vector is filled with junk values, so the call must replace its contents rather than
    // append to them.
    std::vector<double> roots = {42, 43};
    _CubicEquationRealRoots(k.a, k.b, k.c, roots);
    ASSERT_EQ(roots.size(), k.want.size()) << k.what;
    for (size_t i = 0; i < roots.size(); ++i) {
      EXPECT_TRUE(std::isfinite(roots[i])) << k.what;
      EXPECT_NEAR(roots[i], k.want[i], 1e-6) << k.what << " root " << i;
    }
  }
}

TEST(ScalarMath, RoundingWrappingSmoothstepFactorial) {
  // Halves round away from zero for both signs and for float input.
  EXPECT_EQ(_RoundToInt(2.5), 3);
  EXPECT_EQ(_RoundToInt(-2.5), -3);
  EXPECT_EQ(_RoundToInt(2.5f), 3);
  // This is floor, not truncation: -0.5 gives -1, not 0.
  EXPECT_EQ(_FloorToInt(-0.5), -1);
  EXPECT_EQ(_FloorToInt(-0.5f), -1);
  // 3e9 lies beyond the int range of about ±2.147e9, and NaN must be refused the same way.
  for (double bad : {3e9, -3e9, static_cast<double>(NAN)}) {
    try {
      _RoundToInt(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "[tavrel::base::_RoundToInt] Value does not fit in int");
    }
  }

  struct WrapCase {
    double x, lo, hi, want;
  };
  // Values wrap into [lo, hi]: 7 gives 2 and -1 gives 4. Multiples of the width above lo land on
  // hi (5 and 10 give 5), while lo itself and -5 give 0. 1e9 + 2 checks that a large input keeps
  // 1e-6 accuracy.
  for (const WrapCase& w : std::vector<WrapCase>{
           {7, 0, 5, 2}, {5, 0, 5, 5}, {-1, 0, 5, 4}, {0, 0, 5, 0}, {10, 0, 5, 5}, {-5, 0, 5, 0}, {1e9 + 2, 0, 5, 2}}) {
    EXPECT_NEAR(_Wrap(w.x, w.lo, w.hi), w.want, 1e-6) << w.x;
  }
  try {
    // With lo equal to hi there is no width to wrap into.
    _Wrap(1, 5, 5);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[tavrel::base::_Wrap] Needs finite values and lo < hi");
  }

  EXPECT_EQ(_Smoothstep(0, 1, 0.5), 0.5);
  EXPECT_EQ(_Smoothstep(0, 1, -1), 0.0);
  EXPECT_EQ(_Smoothstep(0, 1, 2), 1.0);

  EXPECT_EQ(_Factorial(0), 1u);
  EXPECT_EQ(_Factorial(1), 1u);
  // 12! = 479001600 fits in 32 bits, while 13! = 6227020800 exceeds 4294967295 and must throw.
  EXPECT_EQ(_Factorial(12), 479001600u);
  try {
    _Factorial(13);
    ADD_FAILURE();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::base::_Factorial] 13! does not fit in 32 bits (largest is 12!)");
  }
}

}  // namespace
