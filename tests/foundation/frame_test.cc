/*
 * Exercises ZelFrame, a pose exposed as a translation and a rotation matrix, plus a cache of Euler
 * angles in degrees that only some setters fill. Angle setters, quaternion and pose vectors,
 * orthonormalisation, composition, inverse, difference and velocity are each checked against known
 * numbers, and refused inputs against the exact std::invalid_argument text. Pose packs x, y, z,
 * then quaternion w, x, y, z, the order the setters and getPoseVec use.
 */
#include "tavrel/base/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tavrel::base::ZelFrame;
using Vec7 = Eigen::Matrix<double, 7, 1>;
constexpr double kDeg = 0.017453292519943295;

Vec7 Pose(double x, double y, double z, double w, double qx, double qy, double qz) {
  Vec7 p;
  p << x, y, z, w, qx, qy, qz;
  return p;
}

// Worked case: (-30°, 20°, 10°) comes back from the matrix as the equivalent (150°, 160°, -170°),
// that is z + 180°, 180° - y and x - 180°, while the cache returns the given angles in degrees.
TEST(ZelFrame, EulerExtractionPutsZInZeroToPiWhileCacheKeepsGivenAngles) {
  ZelFrame f;
  f.setEulerAngleZYX(-30 * kDeg, 20 * kDeg, 10 * kDeg);
  const Eigen::Vector3d e = f.getEulerAngleZYX();
  EXPECT_NEAR(e(0), 2.6179938779914944, 1e-12);
  EXPECT_NEAR(e(1), 2.7925268031909276, 1e-12);
  EXPECT_NEAR(e(2), -2.9670597283903604, 1e-12);
  const Eigen::Vector3d user = f.getUserEulerAngleZYX();
  EXPECT_NEAR(user(0), -30, 1e-12);
  EXPECT_NEAR(user(1), 20, 1e-12);
  EXPECT_NEAR(user(2), 10, 1e-12);

  // Both angle triples describe the same rotation.
  ZelFrame g;
  g.setEulerAngleZYX(e(0), e(1), e(2));
  EXPECT_TRUE(g.rotation().isApprox(f.rotation(), 1e-12));
}

TEST(ZelFrame, DegreeSetterAndRadianSetterAgree) {
  ZelFrame a;
  ZelFrame b;
  a.setUserEulerAngleZYX(40, -15, 100);
  b.setEulerAngleZYX(40 * kDeg, -15 * kDeg, 100 * kDeg);
  EXPECT_TRUE(a.rotation().isApprox(b.rotation(), 1e-12));
  EXPECT_TRUE(a.getUserEulerAngleZYX().isApprox(Eigen::Vector3d(40, -15, 100), 1e-12));
}

// A half turn about X is diag(1, -1, -1); its quaternion in w, x, y, z order is (0, 1, 0, 0).
TEST(ZelFrame, HalfTurnAboutXGivesUnitXQuaternion) {
  const Eigen::Matrix3d rx = Eigen::Vector3d(1, -1, -1).asDiagonal();
  const ZelFrame f(Eigen::Vector3d(1, 2, 3), rx);
  EXPECT_TRUE(f.getQuatVec().isApprox(Eigen::Vector4d(0, 1, 0, 0)));
  const Vec7 pose = f.getPoseVec();
  EXPECT_TRUE(pose.isApprox(Pose(1, 2, 3, 0, 1, 0, 0)));
  const Eigen::Matrix4d h = f.getHomo();
  EXPECT_TRUE((h.topLeftCorner<3, 3>().isApprox(rx)));
  EXPECT_TRUE(h.col(3).isApprox(Eigen::Vector4d(1, 2, 3, 1)));
}

TEST(ZelFrame, QuaternionSettersNormaliseAndRefuseZeroOrNonFinite) {
  struct Case {
    const char* what;
    Eigen::Vector4d quat;
    Eigen::Matrix3d want;
  };
  // Each quaternion is scaled, so the setter must normalise: (3, 0, 0, 3) becomes (√½, 0, 0, √½),
  // a quarter turn about Z.
  const std::vector<Case> cases = {
      {"scaled identity", Eigen::Vector4d(2, 0, 0, 0), Eigen::Matrix3d::Identity()},
      {"scaled half turn about X", Eigen::Vector4d(0, 2, 0, 0), Eigen::Vector3d(1, -1, -1).asDiagonal()},
      {"scaled quarter turn about Z", Eigen::Vector4d(3, 0, 0, 3),
       (Eigen::Matrix3d() << 0, -1, 0, 1, 0, 0, 0, 0, 1).finished()},
  };
  for (const Case& c : cases) {
    ZelFrame f;
    f.setRotVec(c.quat);
    EXPECT_TRUE(f.rotation().isApprox(c.want, 1e-12)) << c.what << "\n" << f.rotation();
    EXPECT_NEAR((f.rotation() * f.rotation().transpose() - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12) << c.what;
  }

  ZelFrame f;
  f.setPoseVec(Pose(1, 2, 3, 1, 0, 0, 0));
  const ZelFrame before = f;
  struct Bad {
    Vec7 pose;
    const char* text;
  };
  // Non-finite values are refused by setPoseVec itself, a zero quaternion by setRotVec reached
  // through it; either way the translation given with the bad pose must not be stored.
  const std::vector<Bad> bad = {
      {Pose(9, 9, 9, 0, 0, 0, 0), "[tavrel::base::ZelFrame::setRotVec] Quaternion must not be zero"},
      {Pose(9, 9, 9, NAN, 0, 0, 0), "[tavrel::base::ZelFrame::setPoseVec] Input must be finite"},
      {Pose(INFINITY, 0, 0, 1, 0, 0, 0), "[tavrel::base::ZelFrame::setPoseVec] Input must be finite"},
  };
  for (const Bad& b : bad) {
    try {
      f.setPoseVec(b.pose);
      ADD_FAILURE() << "accepted " << b.pose.transpose();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.text);
    }
    EXPECT_TRUE(f.translation().isApprox(before.translation())) << "a refused pose must change nothing";
  }
}

// Only the first column keeps its direction exactly; the later ones must merely stay on their
// originals' side, as a column-by-column repair in order gives.
TEST(ZelFrame, OrthonormalisationRepairsAColumnSetInOrder) {
  Eigen::Matrix3d skewed;
  skewed << 1, 0.2, 0, 0, 1, 0.1, 0.05, 0, 2;
  ZelFrame f(Eigen::Vector3d::Zero(), skewed);
  f.orthonormalizeRotationMatrix();
  const Eigen::Matrix3d r = f.rotation();
  EXPECT_NEAR((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12);
  EXPECT_TRUE(r.col(0).isApprox(skewed.col(0).normalized(), 1e-12)) << "first column keeps its direction";
  EXPECT_GT(r.col(1).dot(skewed.col(1)), 0);
  EXPECT_GT(r.col(2).dot(skewed.col(2)), 0);
}

// The third angles differ by 6 rad, more than pi, so the distance wraps by a full turn: 6 - 2pi
// for p against q, the opposite sign for q against p.
TEST(ZelFrame, EulerDistanceWrapsEachComponent) {
  ZelFrame p;
  ZelFrame q;
  p.setEulerAngleZYX(0.5, 0, -3.0);
  q.setEulerAngleZYX(0.5, 0, 3.0);
  const double twopi = 6.283185307179586;
  EXPECT_TRUE(p.computeEulerAngleDistance(q).isApprox(Eigen::Vector3d(0, 0, 6 - twopi), 1e-9))
      << p.computeEulerAngleDistance(q).transpose();
  EXPECT_TRUE(q.computeEulerAngleDistance(p).isApprox(Eigen::Vector3d(0, 0, twopi - 6), 1e-9));
}

TEST(ZelFrame, CompositionInverseAndDifference) {
  ZelFrame f;
  f.setPoseVec(Pose(0.3, -0.2, 0.5, 0.9, 0.1, -0.3, 0.2));
  const ZelFrame id = f.inverse() * f;
  EXPECT_TRUE(id.rotation().isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  EXPECT_NEAR(id.translation().norm(), 0, 1e-12);
  EXPECT_NEAR((f - f).norm(), 0, 1e-12);
  const ZelFrame origin;
  EXPECT_EQ((origin - origin), (Eigen::Matrix<double, 6, 1>::Zero()));

  const Eigen::Vector3d p(1, 2, 3);
  EXPECT_TRUE((f.inverse() * (f * p)).isApprox(p, 1e-12));

  // The difference is the rotation vector that carries `other` onto `this`,
  // expressed in the base frame.
  ZelFrame g = f;
  ZelFrame turn;
  turn.setAxisAngleRotation(Eigen::Vector3d(0, 0, 0.25));
  g = turn * f;
  g.setTranslation(f.translation() + Eigen::Vector3d(0.1, 0, 0));
  const Eigen::Matrix<double, 6, 1> d = g - f;
  EXPECT_TRUE(d.head<3>().isApprox(Eigen::Vector3d(0.1, 0, 0), 1e-12));
  EXPECT_TRUE(d.tail<3>().isApprox(Eigen::Vector3d(0, 0, 0.25), 1e-12)) << d.transpose();
}

TEST(ZelFrame, EqualityIncludesCacheAndIsEqualUsesTolerances) {
  ZelFrame f;
  f.setEulerAngleZYX(0.2, 0.3, 0.4);
  f.setTranslation(Eigen::Vector3d(1, 0, 0));
  const ZelFrame inv = f.inverse();
  ZelFrame a = inv;
  ZelFrame b = inv;
  EXPECT_TRUE(a == b);
  // operator== compares the cache too, so filling it in one copy breaks equality of equal poses;
  // isEqual compares within tolerances only.
  a.getUserEulerAngleZYX();  // fills the cache of one copy only
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.isEqual(b, 0, 0));

  ZelFrame moved = f;
  moved.setTranslation(Eigen::Vector3d(1.001, 0, 0));
  // The first tolerance is on translation: an offset of 0.001 fails at 0.0005 and passes at
  // 0.0011.
  EXPECT_FALSE(f.isEqual(moved, 0.0005, 1));
  EXPECT_TRUE(f.isEqual(moved, 0.0011, 0));
}

TEST(ZelFrame, AxisAngleOfZeroIsIdentityAndLeavesCache) {
  ZelFrame f;
  f.setUserEulerAngleZYX(10, 0, 0);
  // The zero rotation vector gives an exact identity matrix, yet the cache still reports the
  // earlier 10°.
  f.setAxisAngleRotation(Eigen::Vector3d::Zero());
  EXPECT_EQ(f.rotation(), Eigen::Matrix3d::Identity());
  EXPECT_TRUE(f.getUserEulerAngleZYX().isApprox(Eigen::Vector3d(10, 0, 0)));
}

TEST(ZelFrame, RelativeVelocityRefusesNonPositiveDt) {
  ZelFrame a;
  ZelFrame b;
  b.setTranslation(Eigen::Vector3d(0, 0, 1));
  // Worked case: b is 1 above a along Z, so over dt 0.5 the linear part is (0 - 1) / 0.5 = -2. NaN
  // is refused as well.
  const Eigen::Matrix<double, 6, 1> v = a.computeRelativeVelocity(b, 0.5);
  EXPECT_TRUE(v.head<3>().isApprox(Eigen::Vector3d(0, 0, -2)));
  for (double dt : {0.0, -1.0, std::nan("")}) {
    try {
      a.computeRelativeVelocity(b, dt);
      ADD_FAILURE() << "accepted dt " << dt;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "[tavrel::base::ZelFrame::computeRelativeVelocity] dt must be positive and finite");
    }
  }
}

// Compared exactly, including the signed zero the extraction gives for the middle angle of an
// identity rotation.
TEST(ZelFrame, TextOfDefaultPose) {
  const ZelFrame f;
  EXPECT_EQ(f.str(),
            "\ntranslation = 0 0 0\nrotation = \n1 0 0\n0 1 0\n0 0 1"
            "\nEulerAngleFromRot (rad) = \n 0\n-0\n 0\nUserEulerAngle (deg) = \n 0\n-0\n 0");
}

}  // namespace
