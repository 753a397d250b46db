// Template file synchronisation: the robot's calibrated joint origins copied
// into a template URDF or the "kinematics" section of a template YAML file.
#include "robot/model_impl.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <stdexcept>

#include "robot/rigid_body/urdf.h"

namespace tavrel {
namespace mox {
namespace {

// Message prefixes for the two sync operations.
const std::string kUrdfTag = "[tavrel::mox::Model::SyncURDF]";
const std::string kYamlTag = "[tavrel::mox::Model::SyncKinematicsYAML]";

// Scans the direct <joint> children in order and returns the first whose name matches, or null.
const tinyxml2::XMLElement* JointWithName(const tinyxml2::XMLElement* robot, const char* name) {
  for (const tinyxml2::XMLElement* j = robot->FirstChildElement("joint"); j != nullptr;
       j = j->NextSiblingElement("joint")) {
    const char* n = j->Attribute("name");
    if (n != nullptr && std::string(n) == name) return j;
  }
  return nullptr;
}

// Three numbers or a clear failure: a half-parsed origin must never reach a template.
Eigen::Vector3d OriginTriple(const std::string& tag, const char* joint, const char* attribute, const char* text) {
  Eigen::Vector3d v;
  // Throws on any parse failure; callers rely on this to stop before an attribute is copied.
  if (!rigid_body::ParseTriple(text, v)) {
    throw std::runtime_error(tag + " Joint [" + joint + "] in the URDF obtained from server has a malformed <origin> attribute [" +
                             attribute + "]: [" + text + "]");
  }
  return v;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::function<bool(std::FILE*)>& write) {
  // Builds a writable, null-terminated "<path>.XXXXXX" buffer, since mkstemp replaces the X's in
  // place; the temporary lands in path's directory, so the final rename stays within one file
  // system.
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  struct stat old_file {};
  // Copies the permission bits of an existing file; if path does not exist yet or fchmod fails,
  // the temporary keeps mkstemp's mode.
  if (stat(path.c_str(), &old_file) == 0) (void)fchmod(fd, old_file.st_mode & 07777);
  std::FILE* file = fdopen(fd, "w");
  // fdopen has not taken ownership of the descriptor, so it is closed here and the temporary
  // removed.
  if (file == nullptr) {
    close(fd);
    unlink(temp.data());
    return false;
  }
  bool ok = write(file);
  // Each call comes before && ok, so it runs even after an earlier failure; the file is therefore
  // always closed, and any failed step fails the whole write.
  ok = std::fflush(file) == 0 && ok;
  ok = fsync(fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  // rename replaces path in one step; on failure the temporary is removed and path keeps its old
  // contents.
  if (!ok || std::rename(temp.data(), path.c_str()) != 0) {
    unlink(temp.data());
    return false;
  }
  return true;
}

void SyncUrdfTemplate(const std::string& path, const UrdfFetch& fetch) {
  // Whitespace is preserved so the saved template keeps its layout apart from the changed
  // attributes.
  tinyxml2::XMLDocument templ(true, tinyxml2::PRESERVE_WHITESPACE);
  if (templ.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    throw std::invalid_argument(kUrdfTag + " Failed to load template URDF at [" + path + "]");
  }
  tinyxml2::XMLElement* templ_robot = templ.FirstChildElement("robot");
  if (templ_robot == nullptr) {
    throw std::invalid_argument(kUrdfTag + " Failed to find <robot> element in template URDF at [" + path + "]");
  }

  std::string text;
  // Every failure from here on throws before ReplaceFile, so the template file stays unchanged.
  if (!_ZelIsOk(fetch(text))) throw std::runtime_error(kUrdfTag + " Failed to obtain URDF from server");
  tinyxml2::XMLDocument fetched(true, tinyxml2::PRESERVE_WHITESPACE);
  if (fetched.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error(kUrdfTag + " Failed to parse the URDF obtained from server");
  }
  const tinyxml2::XMLElement* robot = fetched.FirstChildElement("robot");
  if (robot == nullptr) throw std::runtime_error(kUrdfTag + " Failed to find <robot> element in URDF");

  for (const tinyxml2::XMLElement* joint = robot->FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    const char* name = joint->Attribute("name");
    // A joint is skipped if it has no name, no template counterpart, no <origin> on either side,
    // or lacks rpy or xyz.
    if (name == nullptr) continue;
    // The first template joint of that name only, copied or not.
    auto* target = const_cast<tinyxml2::XMLElement*>(JointWithName(templ_robot, name));
    if (target == nullptr) continue;
    const tinyxml2::XMLElement* origin = joint->FirstChildElement("origin");
    tinyxml2::XMLElement* target_origin = target->FirstChildElement("origin");
    if (origin == nullptr || target_origin == nullptr) continue;
    const char* rpy = origin->Attribute("rpy");
    const char* xyz = origin->Attribute("xyz");
    if (rpy == nullptr || xyz == nullptr) continue;
    // Both triples are validated before either attribute is written; the parsed values are
    // discarded and the original text is copied verbatim.
    OriginTriple(kUrdfTag, name, "rpy", rpy);
    OriginTriple(kUrdfTag, name, "xyz", xyz);
    target_origin->SetAttribute("rpy", rpy);
    target_origin->SetAttribute("xyz", xyz);
  }

  const bool saved = ReplaceFile(path, [&templ](std::FILE* file) {
    // Saves in non-compact form.
    return templ.SaveFile(file, false) == tinyxml2::XML_SUCCESS;
  });
  if (!saved) throw std::runtime_error(kUrdfTag + " Failed to save updated URDF to [" + path + "]");
}

size_t SyncKinematicsYamlTemplate(const std::string& path, const UrdfFetch& fetch) {
  YAML::Node doc;
  try {
    // Any yaml-cpp error, including a missing file, becomes invalid_argument.
    doc = YAML::LoadFile(path);
  } catch (const YAML::Exception&) {
    throw std::invalid_argument(kYamlTag + " Failed to load template YAML at [" + path + "]");
  }
  YAML::Node kinematics = doc["kinematics"];
  if (!kinematics.IsDefined()) {
    throw std::invalid_argument(kYamlTag + " Missing <kinematics> root node in the template YAML");
  }

  std::string text;
  if (!_ZelIsOk(fetch(text))) throw std::runtime_error(kYamlTag + " Failed to obtain URDF from server");
  tinyxml2::XMLDocument fetched(true, tinyxml2::PRESERVE_WHITESPACE);
  if (fetched.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error(kYamlTag + " Failed to parse the URDF obtained from server");
  }
  const tinyxml2::XMLElement* robot = fetched.FirstChildElement("robot");
  if (robot == nullptr) throw std::runtime_error(kYamlTag + " Failed to find <robot> element in URDF");

  size_t synced = 0;
  const YAML::Node& lookup = kinematics;  // const subscripts never add entries
  for (const tinyxml2::XMLElement* joint = robot->FirstChildElement("joint"); joint != nullptr;
       joint = joint->NextSiblingElement("joint")) {
    const char* name = joint->Attribute("name");
    // URDF joints without a template entry are skipped, and template entries with no URDF joint
    // keep their values.
    if (name == nullptr || !lookup[std::string(name)].IsDefined()) continue;
    const tinyxml2::XMLElement* origin = joint->FirstChildElement("origin");
    if (origin == nullptr) continue;
    // The non-const subscript returns the entry for writing; it already exists because of the
    // check above.
    YAML::Node entry = kinematics[std::string(name)];
    if (const char* xyz = origin->Attribute("xyz")) {
      // For example, xyz "0 0 0.3" writes x 0, y 0, z 0.3; roll, pitch and yaw take rpy's three
      // values in the same order.
      const Eigen::Vector3d v = OriginTriple(kYamlTag, name, "xyz", xyz);
      entry["x"] = v.x();
      entry["y"] = v.y();
      entry["z"] = v.z();
    }
    if (const char* rpy = origin->Attribute("rpy")) {
      const Eigen::Vector3d v = OriginTriple(kYamlTag, name, "rpy", rpy);
      entry["roll"] = v.x();
      entry["pitch"] = v.y();
      entry["yaw"] = v.z();
    }
    // A joint counts once it has an <origin>, even when that origin carries neither xyz nor rpy.
    ++synced;
    spdlog::debug(kYamlTag + " Synced [{}]", name);
  }

  std::ostringstream out;
  // The whole document is emitted again, not just the kinematics section.
  out << doc;
  const std::string emitted = out.str();
  const bool saved = ReplaceFile(path, [&emitted](std::FILE* file) {
    // Succeeds only when every byte is written.
    return std::fwrite(emitted.data(), 1, emitted.size(), file) == emitted.size();
  });
  if (!saved) throw std::runtime_error(kYamlTag + " Failed to save updated YAML to [" + path + "]");
  return synced;
}

}  // namespace mox
}  // namespace tavrel
