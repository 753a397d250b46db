// Shared helpers of the rigid-body tests.
#pragma once

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

namespace tavrel::rigid_body::testing {

// Reads the whole file at TAVREL_URDF_FIXTURES/name into a string, and throws std::runtime_error
// naming the full path when the file cannot be opened.
inline std::string ReadUrdfFixture(const std::string& name) {
  const std::string path = std::string(TAVREL_URDF_FIXTURES) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fills n entries, each drawn uniformly from [-range, range) with the caller's generator, so a
// fixed seed repeats the same vectors on every run.
inline Eigen::VectorXd RandomVector(std::mt19937& rng, int n, double range) {
  std::uniform_real_distribution<double> d(-range, range);
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v[i] = d(rng);
  return v;
}

}  // namespace tavrel::rigid_body::testing
