// One control cycle's model work on the seven-joint arm: update, the poses of
// the seven links, Jacobian and its derivative at the flange, mass matrix,
// Coriolis matrix and gravity torques. The same work is done with KDL in the
// same run (KDL has no Coriolis matrix; its Coriolis vector stands in).
// Heap allocations per cycle are counted at malloc.
// When the robot library is built, the public tavrel::mox::Model is measured
// too: the control loop's Update and seven T, the full cycle above with
// by-value results, and the same cycle through link indices into the
// caller's matrices.
// Forward dynamics (what a simulator steps with) is measured on its own.
#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/urdf.h"

#ifdef TAVREL_BENCH_PUBLIC_MODEL
#include <tavrel/mox/model.h>

#include "robot/model_impl.h"
#endif

#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/tree.hpp>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace rb = tavrel::rigid_body;

// Heap allocations of this (the only measuring) thread so far.
long Allocations() { return static_cast<long>(t_allocations); }

// Reads the whole file into one string; a path that cannot be opened ends the program with status
// 1 instead of returning an empty fixture.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses three whitespace-separated numbers from the attribute, as in a URDF "xyz" or "rpy" value;
// a missing element or missing attribute gives `fallback`.
KDL::Vector ReadVector(const tinyxml2::XMLElement* e, const char* attribute, KDL::Vector fallback) {
  if (e == nullptr || e->Attribute(attribute) == nullptr) return fallback;
  std::istringstream in(e->Attribute(attribute));
  double x, y, z;
  in >> x >> y >> z;
  return KDL::Vector(x, y, z);
}

// A missing <origin> gives the identity frame, since both of its parts fall back to zero; rpy is
// applied as roll, pitch, yaw through KDL's RPY rotation.
KDL::Frame ReadOrigin(const tinyxml2::XMLElement* parent) {
  const tinyxml2::XMLElement* origin = parent->FirstChildElement("origin");
  const KDL::Vector rpy = ReadVector(origin, "rpy", KDL::Vector::Zero());
  return KDL::Frame(KDL::Rotation::RPY(rpy.x(), rpy.y(), rpy.z()), ReadVector(origin, "xyz", KDL::Vector::Zero()));
}

// Serial chain base -> flange of the fixture, in joint document order.
KDL::Chain BuildKdlChain(const std::string& urdf) {
  // The fixture is parsed without a validity check, so the code below assumes a <robot> root and
  // the usual joint children (<child>, <parent>, a type attribute).
  tinyxml2::XMLDocument doc;
  doc.Parse(urdf.c_str());
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  std::map<std::string, const tinyxml2::XMLElement*> links;
  std::string base;
  // The first <link> in document order becomes the tree root; every link is indexed by name so
  // each joint can find its child's <inertial>.
  for (auto* l = robot->FirstChildElement("link"); l; l = l->NextSiblingElement("link")) {
    if (base.empty()) base = l->Attribute("name");
    links[l->Attribute("name")] = l;
  }
  KDL::Tree tree(base);
  // Each joint adds one segment named after its child link and hung on its parent link, so a
  // parent must already be in the tree (the root or an earlier joint's child) when its joints are
  // reached.
  for (auto* j = robot->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
    const std::string child = j->FirstChildElement("child")->Attribute("link");
    const std::string type = j->Attribute("type");
    const KDL::Frame origin = ReadOrigin(j);
    // URDF's default axis is +z; normalizing keeps a non-unit axis in the file from scaling the
    // joint.
    KDL::Vector axis = ReadVector(j->FirstChildElement("axis"), "xyz", KDL::Vector(0, 0, 1));
    axis.Normalize();
    KDL::Joint joint(j->Attribute("name"), KDL::Joint::Fixed);
    if (type == "revolute" || type == "continuous") {
      // Only revolute and continuous joints move; every other type stays Fixed. The joint sits at
      // the origin's position with its axis turned into the parent frame by the origin's rotation,
      // and the same origin becomes the segment's tip frame.
      joint = KDL::Joint(j->Attribute("name"), origin.p, origin.M * axis, KDL::Joint::RotAxis);
    }
    KDL::RigidBodyInertia inertia;
    if (const auto* inertial = links[child]->FirstChildElement("inertial")) {
      const KDL::Frame com = ReadOrigin(inertial);
      const auto* i = inertial->FirstChildElement("inertia");
      // KDL takes the diagonal first, then ixy, ixz, iyz.
      const KDL::RotationalInertia I(i->DoubleAttribute("ixx"), i->DoubleAttribute("iyy"), i->DoubleAttribute("izz"),
                                     i->DoubleAttribute("ixy"), i->DoubleAttribute("ixz"), i->DoubleAttribute("iyz"));
      // The URDF tensor is given in the inertial frame; wrapping it in a zero-mass body lets the
      // frame's rotation turn it into the link frame without touching mass or centre.
      const KDL::RigidBodyInertia rotated = com.M * KDL::RigidBodyInertia(0.0, KDL::Vector::Zero(), I);
      // Mass and centre of mass are then added, with the centre given in the link frame by the
      // inertial origin's position.
      inertia = KDL::RigidBodyInertia(inertial->FirstChildElement("mass")->DoubleAttribute("value"), com.p,
                                      rotated.getRotationalInertia());
    }
    tree.addSegment(KDL::Segment(child, joint, origin, inertia), j->FirstChildElement("parent")->Attribute("link"));
  }
  KDL::Chain chain;
  // The chain runs from the root to the link named "flange"; the KDL solvers below all work on it.
  tree.getChain(base, "flange", chain);
  return chain;
}

#ifdef TAVREL_BENCH_PUBLIC_MODEL
// Answers the model's requests from the fixture, as a robot would.
class FixtureSource final : public tavrel::mox::ModelRobotSource {
 public:
  // Only the serial number and the DoF of 7 are filled in; the rest of the robot info keeps its
  // defaults.
  explicit FixtureSource(std::string urdf) : urdf_(std::move(urdf)) {
    info_.serial_number = "Kappa3-BENCH";
    info_.DoF = 7;
  }
  const tavrel::mox::RobotInfo& info() const override { return info_; }
  // Reports the flange as the mounted tool and leaves the tool parameters untouched.
  ZelSt RequestTool(std::string& name, tavrel::mox::ToolParams&) override {
    name = "Flange";
    return _MakeZelState(kZelOk);
  }
  // Every file request, whatever its id or name, is answered with the fixture URDF's bytes.
  ZelSt RequestFile(uint16_t, const std::string&, std::vector<uint8_t>& bytes) override {
    bytes.assign(urdf_.begin(), urdf_.end());
    return _MakeZelState(kZelOk);
  }
  // Reachability and manipulability requests always fail with a fault state.
  ZelSt RequestReachability(const std::array<double, 7>&, const std::vector<double>&, bool,
                            std::pair<bool, std::vector<double>>&) override {
    return _MakeZelState(kZelFault);
  }
  ZelSt RequestManipulability(std::array<double, 3>&, std::array<double, 3>&) override {
    return _MakeZelState(kZelFault);
  }

 private:
  tavrel::mox::RobotInfo info_;
  std::string urdf_;
};
#endif

struct Stats {
  double p50, p99;
};

// Takes the vector by value so the sort does not reorder the caller's samples. Indices are size/2
// and size*99/100, e.g. 20000 samples give elements 10000 and 19800.
Stats Percentiles(std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  if (!tavrel::bench::AllocationCounterWorks()) {
    std::fprintf(stderr, "allocation counter does not work\n");
    return 1;
  }
  // Counting stays on for the whole run, setup included; only before/after differences around
  // measured calls are used, so setup allocations never reach a result.
  t_counting = true;  // every cycle runs on this thread
  // An optional first argument sets the cycle count; std::atoi turns a non-number into 0.
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 20000;
  // TAVREL_URDF_FIXTURES must be defined by the build as the fixture directory.
  const std::string urdf = ReadFile(std::string(TAVREL_URDF_FIXTURES) + "/arm7.urdf");

  // Ours.
  const rb::Tree tree = rb::TreeFromUrdf(urdf);
  rb::TreeData data(tree);
  // n sizes every matrix, vector and KDL array below, so the KDL chain must have the same joint
  // count.
  const int n = tree.nv();
  int links[7];
  for (int i = 0; i < 7; ++i) links[i] = tree.FindBody("link" + std::to_string(i + 1));
  const int flange = tree.FindBody("flange");
  const Eigen::Vector3d gravity(0, 0, -9.81);
  // Result storage is sized once here, outside the timed cycles, and refilled on every cycle.
  Eigen::MatrixXd J(6, n), dJ(6, n), M(n, n), C(n, n);
  Eigen::VectorXd g(n);
  Eigen::Isometry3d poses[7];

  // KDL.
  const KDL::Chain chain = BuildKdlChain(urdf);
  KDL::ChainFkSolverPos_recursive kdl_fk(chain);
  KDL::ChainJntToJacSolver kdl_jac(chain);
  KDL::ChainJntToJacDotSolver kdl_jac_dot(chain);
  KDL::ChainDynParam kdl_dyn(chain, KDL::Vector(0, 0, -9.81));
  KDL::JntArray kq(n), kqd(n), kg(n), kc(n);
  KDL::JntSpaceInertiaMatrix kM(n);
  KDL::Jacobian kJ(n), kdJ(n);
  std::vector<KDL::Frame> kposes(chain.getNrOfSegments());

  // A few hundred precomputed states, cycled through.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-2.5, 2.5);
  // Cycle indices pick a state with s & 255, e.g. s = 1000 uses state 232; both sides see the same
  // state for the same s.
  std::vector<Eigen::VectorXd> qs(256, Eigen::VectorXd(n)), qds(256, Eigen::VectorXd(n));
  for (int s = 0; s < 256; ++s) {
    for (int i = 0; i < n; ++i) {
      qs[s][i] = d(rng);
      qds[s][i] = d(rng);
    }
  }

  // One entry of each result is summed into sink so none of the work can be dropped as unused.
  double sink = 0.0;
  auto ours_cycle = [&](int s) {
    // Update comes first with this state's positions and velocities; every query after it reads
    // from data.
    rb::Update(tree, data, qs[s & 255], qds[s & 255]);
    for (int i = 0; i < 7; ++i) poses[i] = rb::Pose(data, links[i]);
    rb::Jacobian(tree, data, flange, J);
    rb::JacobianDot(tree, data, flange, dJ);
    rb::MassMatrix(tree, data, M);
    rb::CoriolisMatrix(tree, data, C);
    rb::GravityTorques(tree, data, gravity, g);
    sink += poses[6].translation().x() + J(0, 0) + dJ(0, 0) + M(0, 0) + C(0, 1) + g[1];
  };
  auto kdl_cycle = [&](int s) {
    // The copy into KDL's arrays happens inside KDL's timed cycle, so its time includes that copy.
    for (int i = 0; i < n; ++i) {  // into KDL's own storage
      kq(i) = qs[s & 255][i];
      kqd(i) = qds[s & 255][i];
    }
    kdl_fk.JntToCart(kq, kposes);
    kdl_jac.JntToJac(kq, kJ);
    kdl_jac_dot.JntToJacDot(KDL::JntArrayVel(kq, kqd), kdJ);
    kdl_dyn.JntToMass(kq, kM);
    // KDL returns the Coriolis vector, not a matrix, so this side does less than CoriolisMatrix.
    kdl_dyn.JntToCoriolis(kq, kqd, kc);
    kdl_dyn.JntToGravity(kq, kg);
    sink += kposes[6].p.x() + kJ(0, 0) + kdJ(0, 0) + kM(0, 0) + kc(1) + kg(1);
  };

  // Warm-up cycles are neither timed nor counted.
  for (int s = 0; s < 1000; ++s) {  // warm-up
    ours_cycle(s);
    kdl_cycle(s);
  }

  // Reserving keeps push_back from reallocating while timing; each push_back also comes after that
  // cycle's allocation difference is taken.
  std::vector<double> ours_ns, kdl_ns;
  ours_ns.reserve(cycles);
  kdl_ns.reserve(cycles);
  long ours_allocations = 0, kdl_allocations = 0;
  // Alternate blocks so both see the same machine conditions.
  const int block = 500;
  // Whole blocks of 500 are run, so the count is rounded up: cycles = 1200 gives 1500 samples per
  // side.
  for (int done = 0; done < cycles; done += block) {
    for (int s = done; s < done + block; ++s) {
      const long before = Allocations();
      const auto t0 = Clock::now();
      ours_cycle(s);
      const auto t1 = Clock::now();
      ours_allocations += Allocations() - before;
      ours_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    for (int s = done; s < done + block; ++s) {
      const long before = Allocations();
      const auto t0 = Clock::now();
      kdl_cycle(s);
      const auto t1 = Clock::now();
      kdl_allocations += Allocations() - before;
      kdl_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  }

#ifdef TAVREL_BENCH_PUBLIC_MODEL
  // The public handle: the control loop's part, then the whole cycle (whose
  // matrix results are returned by value and so allocate).
  tavrel::mox::Model model(std::make_unique<tavrel::mox::Model::Impl>(std::make_unique<FixtureSource>(urdf),
                                                                      gravity));
  // The names are built once so the timed T calls do not build strings.
  const std::string link_names[7] = {"link1", "link2", "link3", "link4", "link5", "link6", "link7"};
  // Copies of the Eigen states as std::vector, the form passed to the public Update.
  std::vector<std::vector<double>> qv(256), qdv(256);
  for (int s = 0; s < 256; ++s) {
    qv[s].assign(qs[s].data(), qs[s].data() + n);
    qdv[s].assign(qds[s].data(), qds[s].data() + n);
  }
  auto loop_part = [&](int s) {
    model.Update(qv[s & 255], qdv[s & 255]);
    for (int i = 0; i < 7; ++i) poses[i] = model.T(link_names[i]);
    sink += poses[6].translation().x();
  };
  auto full_cycle = [&](int s) {
    loop_part(s);
    sink += model.J("flange")(0, 0) + model.dJ("flange")(0, 0) + model.M()(0, 0) + model.C()(0, 1) + model.g()[1];
  };
  // The same cycle through link indices and the caller's matrices.
  int link_index[7];
  // Name lookups happen once here, outside the timed cycle.
  for (int i = 0; i < 7; ++i) link_index[i] = model.link_index(link_names[i]);
  const int flange_index = model.link_index("flange");
  // Left empty here; measure's 1000 warm-up calls go through them before any allocation is
  // counted.
  Eigen::MatrixXd J_out, dJ_out, M_out, C_out;
  Eigen::VectorXd g_out;
  auto into_cycle = [&](int s) {
    model.Update(qv[s & 255], qdv[s & 255]);
    for (int i = 0; i < 7; ++i) poses[i] = model.T(link_index[i]);
    sink += poses[6].translation().x();
    model.J(flange_index, J_out);
    model.dJ(flange_index, dJ_out);
    model.M(M_out);
    model.C(C_out);
    model.g(g_out);
    sink += J_out(0, 0) + dJ_out(0, 0) + M_out(0, 0) + C_out(0, 1) + g_out[1];
  };
  // Unlike the block loop above, each variant runs alone and for exactly `cycles` samples, after
  // its own 1000 warm-up calls; the vectors and counters are reset first.
  auto measure = [&](auto&& cycle, std::vector<double>& ns, long& allocations) {
    for (int s = 0; s < 1000; ++s) cycle(s);
    ns.clear();
    allocations = 0;
    for (int s = 0; s < cycles; ++s) {
      const long before = Allocations();
      const auto t0 = Clock::now();
      cycle(s);
      const auto t1 = Clock::now();
      allocations += Allocations() - before;
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  };
  std::vector<double> loop_ns, full_ns, into_ns;
  loop_ns.reserve(cycles);
  full_ns.reserve(cycles);
  into_ns.reserve(cycles);
  long loop_allocations = 0, full_allocations = 0, into_allocations = 0;
  measure(loop_part, loop_ns, loop_allocations);
  measure(full_cycle, full_ns, full_allocations);
  measure(into_cycle, into_ns, into_allocations);
#endif

  // Forward dynamics, as a simulator steps the arm.
  std::vector<double> fd_ns;
  fd_ns.reserve(cycles);
  long fd_allocations = 0;
  {
    // The same torque of 1.5 on every joint; qdd is sized once outside the loop.
    Eigen::VectorXd tau = Eigen::VectorXd::Constant(n, 1.5), qdd(n);
    // The first 1000 iterations are warm-up; Update is timed together with ForwardDynamics.
    for (int s = 0; s < cycles + 1000; ++s) {
      const long before = Allocations();
      const auto t0 = Clock::now();
      rb::Update(tree, data, qs[s & 255], qds[s & 255]);
      rb::ForwardDynamics(tree, data, tau, gravity, qdd);
      const auto t1 = Clock::now();
      sink += qdd[0];
      // Warm-up results still reach sink; only their time and allocations are dropped.
      if (s < 1000) continue;  // warm-up
      fd_allocations += Allocations() - before;
      fd_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  }

  const Stats ours = Percentiles(ours_ns);
  const Stats kdl = Percentiles(kdl_ns);
  // Times are in ns and printed in microseconds; ratio is KDL's median over ours, so above 1 means
  // ours is faster.
  std::printf("metric=model_cycle_us p50=%.3f p99=%.3f ref_p50=%.3f ref_p99=%.3f ratio=%.2f\n", ours.p50 / 1e3,
              ours.p99 / 1e3, kdl.p50 / 1e3, kdl.p99 / 1e3, kdl.p50 / ours.p50);
  // Divided by the number of samples, which can exceed `cycles` by the block rounding.
  std::printf("metric=model_cycle_allocations per_cycle=%.3f ref_per_cycle=%.3f cycles=%zu\n",
              static_cast<double>(ours_allocations) / ours_ns.size(),
              static_cast<double>(kdl_allocations) / kdl_ns.size(), ours_ns.size());
  const Stats fd = Percentiles(fd_ns);
  std::printf("metric=forward_dynamics_us p50=%.3f p99=%.3f allocations_per_cycle=%.3f\n", fd.p50 / 1e3,
              fd.p99 / 1e3, static_cast<double>(fd_allocations) / fd_ns.size());
#ifdef TAVREL_BENCH_PUBLIC_MODEL
  const Stats loop = Percentiles(loop_ns);
  const Stats full = Percentiles(full_ns);
  // These samples number exactly `cycles`, so dividing by cycles gives the per-cycle figure.
  std::printf("metric=public_model_update_t7_us p50=%.3f p99=%.3f allocations_per_cycle=%.3f\n", loop.p50 / 1e3,
              loop.p99 / 1e3, static_cast<double>(loop_allocations) / cycles);
  std::printf("metric=public_model_cycle_us p50=%.3f p99=%.3f ref_p50=%.3f ratio=%.2f allocations_per_cycle=%.3f\n",
              full.p50 / 1e3, full.p99 / 1e3, kdl.p50 / 1e3, kdl.p50 / full.p50,
              static_cast<double>(full_allocations) / cycles);
  const Stats into = Percentiles(into_ns);
  // Here the reference is the by-value public cycle, not KDL, so ratio shows what writing into the
  // caller's matrices gains.
  std::printf(
      "metric=public_model_cycle_into_us p50=%.3f p99=%.3f ref_p50=%.3f ratio=%.2f allocations_per_cycle=%.3f "
      "ref_allocations_per_cycle=%.3f\n",
      into.p50 / 1e3, into.p99 / 1e3, full.p50 / 1e3, full.p50 / into.p50,
      static_cast<double>(into_allocations) / cycles, static_cast<double>(full_allocations) / cycles);
#endif
  // Tying sink to the exit status keeps every cycle's work observable; any other value exits 0.
  return sink == 12345.678 ? 1 : 0;  // keeps the work observable
}
