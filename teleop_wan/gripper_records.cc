#include "teleop_wan/gripper_records.h"

#include "teleop_service/pair_keys.h"

namespace tavrel {
namespace qov_client {

GripperKeys MakeGripperKeys(const std::string& leader_sn, const std::string& follower_sn) {
  GripperKeys keys;
  keys.base = teleop_service::PairKeyBase(leader_sn, follower_sn) + "/gripper";
  keys.cmd = keys.base + "/cmd";
  keys.states = keys.base + "/states";
  keys.rpc = keys.base + "/rpc";
  return keys;
}

}  // namespace qov_client
}  // namespace tavrel
