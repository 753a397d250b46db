// Template URDF and kinematics YAML synchronisation.
#include <tavrel/mox/model.h>

#include "model/fake_source.h"
#include "rigid_body/fixture.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrel::mox {
namespace {

using ::testing::HasSubstr;
using testing::Status;

// The robot's URDF as the sync operations see it.
const char* kServerUrdf = R"(<robot name="arm">
  <link name="a"/><link name="b"/><link name="c"/><link name="d"/>
  <joint name="j1" type="revolute"><parent link="a"/><child link="b"/>
    <origin xyz="0.001 0.002 0.15" rpy="0.0001 -0.0002 0.0003"/></joint>
  <joint name="j2" type="revolute"><parent link="b"/><child link="c"/>
    <origin xyz="0.1 0.2 0.3"/></joint>
  <joint name="j3" type="revolute"><parent link="c"/><child link="d"/>
    <origin xyz="1 2 3" rpy="4 5 6"/></joint>
  <joint name="server_only" type="fixed"><parent link="c"/><child link="d"/>
    <origin xyz="9 9 9" rpy="9 9 9"/></joint>
</robot>)";

// Creates a fresh directory under /tmp for one test and deletes it, with everything in it, on
// destruction. This lets Entries() count only what the code under test left behind.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/model_sync_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and returns that buffer. The
    // text is copied into path_ before the local array goes out of scope.
    path_ = mkdtemp(name);
  }
  // The directory is removed through the shell so that any file the test left, temporary or not,
  // goes with it.
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Counts the directory's entries whose names do not begin with '.'. This skips "." and "..", so
  // an untouched directory counts 0 and a directory holding only the template counts 1.
  size_t Entries() const {
    size_t n = 0;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }

 private:
  std::string path_;
};

// The temporary ofstream truncates the file and is flushed and closed at the end of the statement,
// so the text is on disk before the next line runs.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
// Reads the whole file into a string, so a test can compare the bytes exactly after a failed sync.
std::string Read(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// Builds a fetch that hands out a copy of text and always reports kZelOk. When calls is given,
// each invocation is counted, which lets a test prove that no request was made.
UrdfFetch Serve(const std::string& text, int* calls = nullptr) {
  return [text, calls](std::string& out) {
    if (calls) ++*calls;
    out = text;
    return Status(kZelOk);
  };
}

// A fetch that always fails with kZelFault and never writes to its output.
UrdfFetch Refuse() {
  return [](std::string&) { return Status(kZelFault); };
}

// (rpy, xyz) of the joint's origin in the document, "-" for a missing one.
std::pair<std::string, std::string> OriginOf(const std::string& path, const std::string& joint, int nth = 0) {
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
  // Walks the <joint> children of <robot> in document order; each document passed here has a
  // <robot> root.
  for (auto* j = doc.FirstChildElement("robot")->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
    // The post-decrement compares before counting down, so nth selects the nth same-named joint
    // from zero. With nth = 1, the first j3 gives 1 == 0 (false, nth becomes 0) and the second j3
    // gives 0 == 0 (true).
    if (joint == j->Attribute("name") && nth-- == 0) {
      const auto* o = j->FirstChildElement("origin");
      // A missing attribute reads as "-", so a test can tell "absent" apart from "present but
      // unchanged".
      return {o->Attribute("rpy") ? o->Attribute("rpy") : "-", o->Attribute("xyz") ? o->Attribute("xyz") : "-"};
    }
  }
  // "?" marks a joint that was not found, which makes every expectation on it fail visibly.
  return {"?", "?"};
}

// Template joints carry no parent or child, so the sync must match joints by name alone. The
// template also holds two j3 joints, a joint the server lacks, and server_only with no <origin> at
// all.
const char* kTemplateUrdf = R"(<?xml version="1.0"?>
<robot name="template">
  <joint name="j1" type="revolute"><origin xyz="0 0 0.15" rpy="0 0 0"/></joint>
  <joint name="j2" type="revolute"><origin xyz="0 0 0" rpy="0.5 0.5 0.5"/></joint>
  <joint name="j3" type="revolute"><origin xyz="0 0 0"/></joint>
  <joint name="j3" type="revolute"><origin xyz="7 7 7"/></joint>
  <joint name="template_only" type="fixed"><origin xyz="8 8 8" rpy="8 8 8"/></joint>
  <joint name="server_only" type="fixed"/>
</robot>
)";

// Each template joint named like a server joint takes the server's origin attributes. Joints named
// only in the template keep theirs.
TEST(SyncUrdf, CopiesOriginsOfJointsBothFilesName) {
  TempDir dir;
  const std::string path = dir.File("arm.urdf");
  Write(path, kTemplateUrdf);
  // The template is rewritten in place at path.
  SyncUrdfTemplate(path, Serve(kServerUrdf));
  using P = std::pair<std::string, std::string>;
  // j1 takes both attributes from the server, including its small nonzero angles.
  EXPECT_EQ(OriginOf(path, "j1"), P("0.0001 -0.0002 0.0003", "0.001 0.002 0.15"));
  // The server's j2 has no rpy: nothing is copied.
  EXPECT_EQ(OriginOf(path, "j2"), P("0.5 0.5 0.5", "0 0 0"));
  // Missing attributes are created; only the first of two same-named joints.
  EXPECT_EQ(OriginOf(path, "j3"), P("4 5 6", "1 2 3"));
  // The second j3 is left untouched: it keeps its own xyz and still has no rpy.
  EXPECT_EQ(OriginOf(path, "j3", 1), P("-", "7 7 7"));
  // template_only has no counterpart on the server, so its 8 8 8 origin stays.
  EXPECT_EQ(OriginOf(path, "template_only"), P("8 8 8", "8 8 8"));
  EXPECT_EQ(dir.Entries(), 1u);  // no temporary file left behind
}

// When no joint names are shared, the file is still valid afterwards and its joint survives with
// its values.
TEST(SyncUrdf, TemplateWithoutMatchingJointsKeepsItsContent) {
  TempDir dir;
  const std::string path = dir.File("other.urdf");
  Write(path, "<robot name=\"x\">\n  <joint name=\"q\"><origin xyz=\"1 1 1\" rpy=\"2 2 2\"/></joint>\n</robot>\n");
  SyncUrdfTemplate(path, Serve(kServerUrdf));
  EXPECT_EQ(OriginOf(path, "q"), std::make_pair(std::string("2 2 2"), std::string("1 1 1")));
  // The element is still present in the text, not only reachable through the parser.
  EXPECT_THAT(Read(path), HasSubstr("<joint name=\"q\">"));
}

TEST(SyncUrdf, FailuresLeaveTheTemplateUntouched) {
  struct Case {
    const char* what;
    std::string templ;  // empty: no file at all
    UrdfFetch fetch;
    std::string message;
  };
  // Shared across the three template-failure cases. Those cases must fail on the template before
  // any fetch, so the count has to stay 0.
  int fetches = 0;
  const std::vector<Case> cases = {
      {"no template", "", Serve(kServerUrdf, &fetches), "[tavrel::mox::Model::SyncURDF] Failed to load template URDF at ["},
      {"template not xml", "<robot", Serve(kServerUrdf, &fetches),
       "[tavrel::mox::Model::SyncURDF] Failed to load template URDF at ["},
      {"template without robot", "<model/>", Serve(kServerUrdf, &fetches),
       "[tavrel::mox::Model::SyncURDF] Failed to find <robot> element in template URDF at ["},
      {"request fails", kTemplateUrdf, Refuse(), "[tavrel::mox::Model::SyncURDF] Failed to obtain URDF from server"},
      {"server text not xml", kTemplateUrdf, Serve("<robot><joint>"),
       "[tavrel::mox::Model::SyncURDF] Failed to parse the URDF obtained from server"},
      {"server text without robot", kTemplateUrdf, Serve("<model/>"),
       "[tavrel::mox::Model::SyncURDF] Failed to find <robot> element in URDF"},
      {"malformed origin", kTemplateUrdf,
       Serve("<robot><joint name=\"j1\"><origin xyz=\"1 2\" rpy=\"0 0 0\"/></joint></robot>"),
       "[tavrel::mox::Model::SyncURDF] Joint [j1] in the URDF obtained from server has a malformed <origin> "
       "attribute [xyz]: [1 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("t.urdf");
    // An empty templ means no file is written, to cover a missing template.
    if (!c.templ.empty()) Write(path, c.templ);
    try {
      SyncUrdfTemplate(path, c.fetch);
      // This is reached only if the sync returns instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // HasSubstr is used because the template messages go on to name the mkdtemp path, which
      // differs on every run.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    if (!c.templ.empty()) {
      // A failure at any stage must leave the template's bytes exactly as they were written.
      EXPECT_EQ(Read(path), c.templ);
    }
    // No temporary file may remain after a failure: a missing template leaves 0 entries and an
    // existing one leaves 1.
    EXPECT_EQ(dir.Entries(), c.templ.empty() ? 0u : 1u);
  }
  // Only the first three cases count their fetches; each of them fails while loading the template,
  // so no fetch may happen.
  EXPECT_EQ(fetches, 0);  // a template that does not load costs no request
}

// kinematics maps joint names to x, y, z, roll, pitch and yaw. The extra key note and the
// top-level robot and other nodes must survive a rewrite.
const char* kTemplateYaml = R"(robot: arm
kinematics:
  j1:
    x: 0
    y: 0
    z: 0.15
    roll: 0
    pitch: 0
    yaw: 0
    note: keep me
  j2:
    roll: 0.5
    pitch: 0.5
    yaw: 0.5
  template_only:
    x: 8
other:
  - 1
  - 2
)";

TEST(SyncYaml, WritesOriginsIntoTheKinematicsEntries) {
  TempDir dir;
  const std::string path = dir.File("kin.yaml");
  Write(path, kTemplateYaml);
  // The returned count is 2, one for j1 and one for j2. These are the only kinematics entries also
  // named on the server: j3 and server_only are absent from the template, and template_only is
  // absent from the server.
  EXPECT_EQ(SyncKinematicsYamlTemplate(path, Serve(kServerUrdf)), 2u);
  const YAML::Node doc = YAML::LoadFile(path);
  const YAML::Node k = doc["kinematics"];
  // All six values of j1 come from the server's xyz "0.001 0.002 0.15" and rpy "0.0001 -0.0002
  // 0.0003".
  EXPECT_DOUBLE_EQ(k["j1"]["x"].as<double>(), 0.001);
  EXPECT_DOUBLE_EQ(k["j1"]["y"].as<double>(), 0.002);
  EXPECT_DOUBLE_EQ(k["j1"]["z"].as<double>(), 0.15);
  EXPECT_DOUBLE_EQ(k["j1"]["roll"].as<double>(), 0.0001);
  EXPECT_DOUBLE_EQ(k["j1"]["pitch"].as<double>(), -0.0002);
  EXPECT_DOUBLE_EQ(k["j1"]["yaw"].as<double>(), 0.0003);
  // Keys the sync does not write stay in the entry.
  EXPECT_EQ(k["j1"]["note"].as<std::string>(), "keep me");
  // xyz without rpy: x, y, z written, the angles kept.
  EXPECT_DOUBLE_EQ(k["j2"]["x"].as<double>(), 0.1);
  EXPECT_DOUBLE_EQ(k["j2"]["roll"].as<double>(), 0.5);
  // An entry with no server joint keeps its values.
  EXPECT_DOUBLE_EQ(k["template_only"]["x"].as<double>(), 8);
  // Server joints missing from the template are not added.
  EXPECT_FALSE(k["j3"].IsDefined());
  EXPECT_FALSE(k["server_only"].IsDefined());
  // The rest of the document survives the rewrite.
  EXPECT_EQ(doc["robot"].as<std::string>(), "arm");
  EXPECT_EQ(doc["other"].size(), 2u);
  // Only the template remains in the directory, so the temporary file used for the write is gone.
  EXPECT_EQ(dir.Entries(), 1u);
}

// A kinematics map with no entries syncs nothing, returns 0, and is still written back as an empty
// map.
TEST(SyncYaml, EmptyKinematicsSectionSyncsNothing) {
  TempDir dir;
  const std::string path = dir.File("kin.yaml");
  Write(path, "kinematics: {}\nother: 1\n");
  EXPECT_EQ(SyncKinematicsYamlTemplate(path, Serve(kServerUrdf)), 0u);
  EXPECT_EQ(YAML::LoadFile(path)["kinematics"].size(), 0u);
}

TEST(SyncYaml, FailuresLeaveTheTemplateUntouched) {
  struct Case {
    const char* what;
    std::string templ;
    UrdfFetch fetch;
    std::string message;
  };
  int fetches = 0;
  const std::vector<Case> cases = {
      {"no template", "", Serve(kServerUrdf, &fetches),
       "[tavrel::mox::Model::SyncKinematicsYAML] Failed to load template YAML at ["},
      {"bad syntax", "kinematics: [1, 2\n", Serve(kServerUrdf, &fetches),
       "[tavrel::mox::Model::SyncKinematicsYAML] Failed to load template YAML at ["},
      {"no kinematics", "robot: arm\n", Serve(kServerUrdf, &fetches),
       "[tavrel::mox::Model::SyncKinematicsYAML] Missing <kinematics> root node in the template YAML"},
      {"request fails", kTemplateYaml, Refuse(),
       "[tavrel::mox::Model::SyncKinematicsYAML] Failed to obtain URDF from server"},
      {"server text not xml", kTemplateYaml, Serve("<robot"),
       "[tavrel::mox::Model::SyncKinematicsYAML] Failed to parse the URDF obtained from server"},
      {"server text without robot", kTemplateYaml, Serve("<model/>"),
       "[tavrel::mox::Model::SyncKinematicsYAML] Failed to find <robot> element in URDF"},
      {"malformed rpy", kTemplateYaml,
       Serve("<robot><joint name=\"j1\"><origin xyz=\"1 2 3\" rpy=\"0 zero 0\"/></joint></robot>"),
       "[tavrel::mox::Model::SyncKinematicsYAML] Joint [j1] in the URDF obtained from server has a malformed "
       "<origin> attribute [rpy]: [0 zero 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("t.yaml");
    if (!c.templ.empty()) Write(path, c.templ);
    try {
      // Unlike the URDF cases, the directory's entry count is not checked here.
      SyncKinematicsYamlTemplate(path, c.fetch);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    if (!c.templ.empty()) {
      EXPECT_EQ(Read(path), c.templ);
    }
  }
  // The template-failure cases fail before any request is made.
  EXPECT_EQ(fetches, 0);
}

// ReplaceFile gives its writer a FILE* for the new content and reports whether the file was
// replaced.
TEST(ReplaceFile, FailedWriteLeavesTheFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.File("f.txt");
  Write(path, "old");
  // The writer reports failure after writing part of the content; the half-written text must never
  // reach path.
  EXPECT_FALSE(ReplaceFile(path, [](std::FILE* f) {
    std::fputs("half", f);
    return false;
  }));
  EXPECT_EQ(Read(path), "old");
  // The temporary file is removed after the failed write.
  EXPECT_EQ(dir.Entries(), 1u);
  // A path whose directory does not exist fails even with a writer that succeeds.
  EXPECT_FALSE(ReplaceFile(dir.File("missing-dir/f.txt"), [](std::FILE*) { return true; }));
  // A writer that succeeds replaces the old content completely.
  EXPECT_TRUE(ReplaceFile(path, [](std::FILE* f) { return std::fputs("new", f) >= 0; }));
  EXPECT_EQ(Read(path), "new");
}

// Drives both sync methods through a Model whose robot is a scripted FakeSource serving the arm7
// fixture.
TEST(ModelSync, FetchesTheRobotsOwnUrdfThroughTheModel) {
  auto script = testing::ArmScript(rigid_body::testing::ReadUrdfFixture("arm7.urdf"));
  Model model(std::make_unique<Model::Impl>(std::make_unique<testing::FakeSource>(script),
                                            Eigen::Vector3d(0, 0, -9.81)));
  TempDir dir;
  const std::string urdf_path = dir.File("t.urdf");
  Write(urdf_path, "<robot><joint name=\"joint4\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint></robot>");
  const std::string yaml_path = dir.File("t.yaml");
  Write(yaml_path, "kinematics:\n  joint7: {}\n");
  // Clears the name recorded during construction, so the check below proves that SyncURDF made its
  // own request.
  script->file_name.clear();
  model.SyncURDF(urdf_path);
  // The request names the same serial-based URDF file that model construction fetches.
  EXPECT_EQ(script->file_name, "Kappa3-LX12345.urdf");
  // joint4 takes the origin the arm7 fixture gives that joint.
  EXPECT_EQ(OriginOf(urdf_path, "joint4"),
            std::make_pair(std::string("0 0 3.14159265358979"), std::string("-0.02 -0.03 0.19")));
  model.SyncKinematicsYAML(yaml_path);
  // The empty joint7 map gains keys, and its pitch is the second rpy value of joint7's origin in
  // the fixture.
  EXPECT_DOUBLE_EQ(YAML::LoadFile(yaml_path)["kinematics"]["joint7"]["pitch"].as<double>(), -1.5707963267949);
  // Once the scripted file request fails, SyncURDF throws with exactly this message.
  script->file_status = Status(kZelFault);
  try {
    model.SyncURDF(urdf_path);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::mox::Model::SyncURDF] Failed to obtain URDF from server");
  }
}

}  // namespace
}  // namespace tavrel::mox
