#include "tovran-provider-python/python.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::python {
namespace {

using namespace tovran::toolchain;

TEST(PythonProjectProvider, StrongestMarkerSetsTheConfidence) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    float confidence;  // 0: no match
    std::vector<std::string> markers;
    std::optional<std::string> project_name;
  } cases[] = {
      {{{"requirements.txt", ""}}, 0.4f, {"requirements.txt"}, std::nullopt},
      {{{"requirements.txt", ""}, {"setup.cfg", ""}}, 0.8f, {"setup.cfg", "requirements.txt"}, std::nullopt},
      {{{"requirements.txt", ""}, {"setup.cfg", ""}, {"Pipfile", ""}}, 1.0f, {"Pipfile", "setup.cfg", "requirements.txt"}, std::nullopt},
      {{{"environment.yml", ""}, {"setup.py", ""}}, 0.8f, {"setup.py", "environment.yml"}, std::nullopt},
      {{{"pyproject.toml", "[tool.poetry]\nname = \"poet\"\n[project]\nname = \"pep\"\n"}}, 1.0f, {"pyproject.toml"}, "pep"},
      {{{"pyproject.toml", "[tool.poetry]\nname = 'poet'\n"}}, 1.0f, {"pyproject.toml"}, "poet"},
      {{{"main.py", ""}}, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    for (const auto& [f, content] : c.files) tree.file(f, content);
    DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
    auto m = PythonProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
    ASSERT_EQ(bool(m), c.confidence > 0) << c.files[0].first;
    if (!m) continue;
    EXPECT_EQ(m->confidence, c.confidence);
    EXPECT_EQ(m->markers, c.markers);
    EXPECT_EQ(m->name, c.project_name);
    EXPECT_TRUE(m->metadata.empty());
  }
}

}  // namespace
}  // namespace tovran::provider::python
