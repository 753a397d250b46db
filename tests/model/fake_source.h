// A scripted robot for the model tests: what it answers is set through the
// shared script, which the test keeps after handing the source to a model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "robot/model_impl.h"

namespace tavrel::mox::testing {

// Builds a status in the general category from a raw code, so a script can also hold codes that
// are not one of the named states.
inline ZelSt Status(int32_t code) { return ZelSt{code, &ZelGeneralStateCategory()}; }

// Holds the answers for each request, which a test sets, and what each request asked for, which
// the source records. The fake source and the test share it through a shared_ptr.
struct Script {
  RobotInfo info;
  std::string tool_name = "Flange";
  ToolParams tool{};
  std::string urdf;
  // Every request succeeds unless the test sets another status.
  ZelSt tool_status = Status(kZelOk);
  ZelSt file_status = Status(kZelOk);
  ZelSt reach_status = Status(kZelOk);
  ZelSt manip_status = Status(kZelOk);
  std::pair<bool, std::vector<double>> reach_result;
  std::array<double, 3> manip_first{}, manip_second{};
  // Recorded requests.
  int tool_requests = 0;
  int file_requests = 0;
  uint16_t file_id = 0;
  std::string file_name;
  std::array<double, 7> reach_pose{};
  std::vector<double> reach_seed;
  bool reach_flag = false;
};

class FakeSource : public ModelRobotSource {
 public:
  explicit FakeSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  const RobotInfo& info() const override { return script_->info; }
  ZelSt RequestTool(std::string& name_out, ToolParams& params_out) override {
    ++script_->tool_requests;
    // The tool's name and parameters are written only when the status is ok. Otherwise the
    // caller's outputs are left as they were.
    if (_ZelIsOk(script_->tool_status)) {
      name_out = script_->tool_name;
      params_out = script_->tool;
    }
    return script_->tool_status;
  }
  ZelSt RequestFile(uint16_t id, const std::string& file_name, std::vector<uint8_t>& bytes_out) override {
    ++script_->file_requests;
    script_->file_id = id;
    script_->file_name = file_name;
    // Unlike the tool and reachability requests, which need an ok status, the file bytes are given
    // for any code below kZelFault, so a warning still delivers the URDF.
    if (script_->file_status.code < kZelFault) bytes_out.assign(script_->urdf.begin(), script_->urdf.end());
    return script_->file_status;
  }
  ZelSt RequestReachability(const std::array<double, 7>& pose, const std::vector<double>& seed_positions,
                            bool flag, std::pair<bool, std::vector<double>>& result_out) override {
    script_->reach_pose = pose;
    script_->reach_seed = seed_positions;
    script_->reach_flag = flag;
    if (_ZelIsOk(script_->reach_status)) result_out = script_->reach_result;
    return script_->reach_status;
  }
  // Both outputs are written whatever the status, so a failing status still hands back the
  // script's arrays.
  ZelSt RequestManipulability(std::array<double, 3>& first_out, std::array<double, 3>& second_out) override {
    first_out = script_->manip_first;
    second_out = script_->manip_second;
    return script_->manip_status;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Sets both DoF and DoF_m to dof, 7 unless given, under a fixed serial number.
inline std::shared_ptr<Script> ArmScript(const std::string& urdf, uint64_t dof = 7) {
  auto script = std::make_shared<Script>();
  script->info.serial_number = "Kappa3-LX12345";
  script->info.DoF = dof;
  script->info.DoF_m = dof;
  script->urdf = urdf;
  return script;
}

// Wraps the script in a FakeSource, then an Impl, then a Model. The test keeps the script and can
// change its answers after the model is built.
inline std::unique_ptr<Model> MakeModel(const std::shared_ptr<Script>& script,
                                        const Eigen::Vector3d& gravity = Eigen::Vector3d(0, 0, -9.81)) {
  return std::make_unique<Model>(std::make_unique<Model::Impl>(std::make_unique<FakeSource>(script), gravity));
}

}  // namespace tavrel::mox::testing
