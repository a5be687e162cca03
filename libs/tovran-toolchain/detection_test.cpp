#include "tovran-toolchain/detection.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tovran-provider-apple/apple.hpp"
#include "tovran-provider-flutter/flutter.hpp"
#include "tovran-provider-generic/generic.hpp"
#include "tovran-provider-go/go.hpp"
#include "tovran-provider-node/node.hpp"
#include "tovran-provider-python/python.hpp"
#include "tovran-provider-rust/rust.hpp"
#include "tovran-toolchain/test_tree.hpp"

namespace tovran::toolchain {
namespace {

using testing::TempTree;

ProjectProviders all_providers() {
  ProjectProviders p;
  p.push_back(std::make_unique<provider::apple::AppleProjectProvider>());
  p.push_back(std::make_unique<provider::flutter::FlutterProjectProvider>());
  p.push_back(std::make_unique<provider::node::NodeProjectProvider>());
  p.push_back(std::make_unique<provider::rust::RustProjectProvider>());
  p.push_back(std::make_unique<provider::go::GoProjectProvider>());
  p.push_back(std::make_unique<provider::python::PythonProjectProvider>());
  p.push_back(std::make_unique<provider::generic::GenericProjectProvider>());
  return p;
}

// Answers a fixed match and says which host it serves.
class Fixed : public ProjectProvider {
 public:
  Fixed(std::string id, float confidence, std::optional<std::vector<Platform>> platforms = std::nullopt)
      : id_(std::move(id)), confidence_(confidence), platforms_(std::move(platforms)) {}
  std::string id() const override { return id_; }
  std::string name() const override { return id_; }
  std::optional<std::vector<Platform>> platforms() const override { return platforms_; }
  std::optional<ProjectMatch> detect(const DetectContext&) const override { return ProjectMatch::make(id_, confidence_); }

 private:
  std::string id_;
  float confidence_;
  std::optional<std::vector<Platform>> platforms_;
};

std::vector<std::string> roots_of(const std::vector<Project>& projects, const TempTree& tree) {
  std::vector<std::string> out;
  for (const auto& p : projects) out.push_back(p.root_path.lexically_relative(tree.root()).string());
  return out;
}

std::vector<std::string> ids_of(const Project& p) {
  std::vector<std::string> out;
  for (const auto& m : p.matches) out.push_back(m.provider_id);
  return out;
}

TEST(DetectProject, OrdersMatchesByConfidenceThenIdAndKeepsNaNLast) {
  TempTree tree;
  ProjectProviders providers;
  providers.push_back(std::make_unique<Fixed>("node", 1.0f));
  providers.push_back(std::make_unique<Fixed>("weird", std::numeric_limits<float>::quiet_NaN()));
  providers.push_back(std::make_unique<Fixed>("generic", 0.1f));
  providers.push_back(std::make_unique<Fixed>("flutter", 1.0f));
  providers.push_back(std::make_unique<Fixed>("anan", std::numeric_limits<float>::quiet_NaN()));
  providers.push_back(std::make_unique<Fixed>("mac", 1.0f, std::vector<Platform>{Platform::macos}));
  DetectOptions options;
  options.host = Platform::linux;
  auto p = detect_project(tree.root(), providers, options);
  ASSERT_TRUE(p);
  EXPECT_EQ(ids_of(*p), (std::vector<std::string>{"flutter", "node", "generic", "anan", "weird"}));
  EXPECT_EQ(p->name, tree.root().filename().string());
  EXPECT_EQ(p->root_path, tree.root());

  options.host = Platform::macos;
  EXPECT_EQ(ids_of(*detect_project(tree.root(), providers, options)).front(), "flutter");
  EXPECT_EQ(detect_project(tree.root(), providers, options)->matches.size(), 6u);
}

TEST(DetectProject, NamesFromTheBestMatchOrTheFolder) {
  TempTree tree;
  tree.file("app/package.json", R"({"name":"web-app"})").file("app/pubspec.yaml", "name: mobile\nflutter:\n");
  tree.file("plain/Makefile", "all:\n");
  auto providers = all_providers();
  DetectOptions options;
  auto app = detect_project(tree / "app", providers, options);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "mobile") << "flutter sorts before node at equal confidence";
  EXPECT_EQ(ids_of(*app), (std::vector<std::string>{"flutter", "node", "generic"}));
  auto plain = detect_project((tree / "plain").string() + "/", providers, options);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "plain");
  EXPECT_FALSE(detect_project(tree / "missing", providers, options));
  EXPECT_EQ(detect_project("/", ProjectProviders{}, options), std::nullopt);
}

TEST(ProjectIdFor, DependsOnlyOnTheAbsoluteSpelling) {
  TempTree tree;
  tree.dir("a/b");
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tree / "a");
  EXPECT_EQ(project_id_for("b"), project_id_for(tree / "a/b"));
  EXPECT_EQ(project_id_for("./b/"), project_id_for(tree / "a/b/"));
  EXPECT_EQ(project_id_for(tree.root().string() + "//a/./b"), project_id_for(tree / "a/b"));
  std::filesystem::current_path(saved);
  EXPECT_NE(project_id_for("/a/b"), project_id_for("/a/b/"));
  EXPECT_NE(project_id_for("/a/b/../b"), project_id_for("/a/b"));
  const std::string id = project_id_for("/w");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(project_id_for("/w"), id);
}

TEST(DetectWorkspace, KeepsRecognisedFoldersAndDoesNotEnterThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    unsigned max_depth;
    std::vector<std::string> expected;
  } cases[] = {
      {"kept root is not entered", {{"Cargo.toml", "[package]\nname=\"r\"\n"}, {"web/package.json", "{}"}}, 2, {"."}},
      {"generic root gives its children",
       {{"README.md", "x"}, {"server/go.mod", "module s\n"}, {"app/build.gradle.kts", ""}, {"app/pubspec.yaml", "name: a\n"}},
       2,
       {"app", "server"}},
      {"nothing above 0.1 gives the root itself", {{"notes.txt", "x"}, {"docs/readme.md", "x"}}, 2, {"."}},
      {"depth 0 examines only the root", {{"notes.txt", "x"}, {"svc/go.mod", "module s\n"}}, 0, {"."}},
      {"three levels down is too deep", {{"a/b/c/go.mod", "module s\n"}, {"a/b/x", ""}}, 2, {"."}},
      {"two levels down is found", {{"a/b/go.mod", "module s\n"}}, 2, {"a/b"}},
      {"excluded and hidden folders are skipped",
       {{"node_modules/p/package.json", "{}"}, {"target/go.mod", ""}, {".config/go.mod", ""}, {"Pods/go.mod", ""},
        {"Node_Modules/go.mod", ""}},
       2,
       {"Node_Modules"}},
      {"depth-first, siblings by name", {{"z/go.mod", ""}, {"b/c/go.mod", ""}, {"b/a/go.mod", ""}, {"a1/go.mod", ""}}, 2, {"a1", "b/a", "b/c", "z"}},
  };
  auto providers = all_providers();
  for (const auto& c : cases) {
    TempTree tree;
    for (const auto& [path, content] : c.files) tree.file(path, content);
    DetectOptions options;
    options.max_depth = c.max_depth;
    auto found = detect_workspace_projects(tree.root(), providers, options);
    EXPECT_EQ(roots_of(found, tree), c.expected) << c.name;
  }
}

TEST(DetectWorkspace, EmptyRootsLinksLimitsAndCancel) {
  auto providers = all_providers();
  DetectOptions options;
  {
    TempTree empty;
    EXPECT_TRUE(detect_workspace_projects(empty.root(), providers, options).empty());
  }
  {
    TempTree outside, tree;
    outside.file("go.mod", "module x\n");
    tree.file("notes.txt").link("linked", outside.root());
    EXPECT_EQ(roots_of(detect_workspace_projects(tree.root(), providers, options), tree), std::vector<std::string>{"."});
  }
  {
    TempTree tree;
    tree.file("notes.txt");
    for (int i = 0; i < 5; ++i) tree.file("d" + std::to_string(i) + "/go.mod", "module x\n");
    DetectOptions limited;
    limited.max_directories = 3;  // the root and the first two folders
    EXPECT_EQ(roots_of(detect_workspace_projects(tree.root(), providers, limited), tree),
              (std::vector<std::string>{"d0", "d1"}));
    DetectOptions cancelled;
    cancelled.cancel.cancel();
    auto fallback = detect_workspace_projects(tree.root(), providers, cancelled);
    ASSERT_EQ(fallback.size(), 1u) << "a cancelled walk still reports the root itself";
    EXPECT_EQ(fallback[0].matches[0].provider_id, "generic");
  }
  {
    TempTree tree;
    tree.dir("sub").file("sub/go.mod", "module corp/sub\n");
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    auto found = detect_workspace_projects(".", providers, options);
    std::filesystem::current_path(saved);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].root_path.is_absolute());
    EXPECT_EQ(found[0].id, project_id_for(tree / "sub"));
    EXPECT_EQ(found[0].name, "sub");
  }
}

}  // namespace
}  // namespace tovran::toolchain
