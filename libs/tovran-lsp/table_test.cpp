#include "tovran-lsp/table.hpp"

#include <gtest/gtest.h>

#include "tovran-lsp/testing.hpp"

namespace tovran::lsp {
namespace {

using testing::TempDir;

TEST(Table, DefinitionsByExactLanguageId) {
  const std::pair<std::string, std::string> cases[] = {
      {"rust", "rust-analyzer"},   {"typescript", "typescript-language-server"},
      {"javascript", "typescript-language-server"},
      {"go", "gopls"},             {"python", "pyright"},
      {"swift", "SourceKit-LSP"},  {"objective-c", "SourceKit-LSP"},
      {"kotlin", "kotlin-language-server"},
      {"Rust", ""},                {"typescriptreact", ""},
      {"", ""},                    {"pyright", ""},
  };
  for (const auto& [language, name] : cases) {
    const auto* row = definition_for(language);
    EXPECT_EQ(row ? std::string(row->name) : "", name) << language;
  }
  EXPECT_EQ(definition_for("python")->program, "pyright-langserver");
  EXPECT_EQ(definition_for("kotlin")->startup, std::chrono::seconds(900));
  EXPECT_EQ(definition_for("go")->install, "go install golang.org/x/tools/gopls@latest");
}

TEST(Table, LocateOrder) {
  TempDir t;
  const std::string a = t.folder("a"), b = t.folder("b"), home = t.folder("home");
  t.file("a/tool", "", 0644);                 // no execute bit: passed over
  t.folder("b/tool2");                        // a folder named like the program
  t.file("b/tool", "", 0700);
  t.file("home/.local/bin/only-home", "", 0755);
  t.file("home/go/bin/both", "", 0755);
  t.file("home/.local/bin/both", "", 0755);
  t.file("rel/tool", "", 0755);
  const Environment env{{"PATH", "::rel:" + a + ":" + b}, {"HOME", home}};

  EXPECT_EQ(locate("tool", env), b + "/tool");
  EXPECT_EQ(locate("tool2", env), std::nullopt);
  EXPECT_EQ(locate("only-home", env), home + "/.local/bin/only-home");
  EXPECT_EQ(locate("both", env), home + "/go/bin/both");
  EXPECT_EQ(locate(b + "/tool", env), b + "/tool");
  EXPECT_EQ(locate(a + "/tool", env), std::nullopt);
  EXPECT_EQ(locate("", env), std::nullopt);

  // Empty and relative PATH entries (and a relative HOME) are skipped: the module's folder is not
  // the server's, so they would check one file and run another.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  EXPECT_EQ(locate("tool", Environment{{"PATH", ":rel:."}}), std::nullopt);
  EXPECT_EQ(locate("both", Environment{{"HOME", "home"}}), std::nullopt);
  EXPECT_EQ(locate("./rel/tool", {}), "./rel/tool");  // a path is examined as given
  std::filesystem::current_path(cwd);
  EXPECT_EQ(locate("tool", {}), std::nullopt);
}

TEST(Table, KotlinEnvironment) {
  TempDir t;
  const std::string sdk_root = t.folder("root"), home_sdk = t.folder("home/Android/Sdk");
  t.folder("root/platform-tools");
  t.folder("home/Android/Sdk/platform-tools");
  t.folder("plain");  // exists, but without platform-tools
  const auto& kotlin = *definition_for("kotlin");
  using P = Pairs;
  struct Case {
    Environment env;
    P want;
  };
  const std::string flag = "-Dorg.gradle.configuration-cache=false";
  const Case cases[] = {
      {{}, {{"GRADLE_OPTS", flag}}},
      {{{"GRADLE_OPTS", "-Xmx2g"}}, {{"GRADLE_OPTS", "-Xmx2g " + flag}}},
      {{{"GRADLE_OPTS", ""}}, {{"GRADLE_OPTS", flag}}},
      {{{"GRADLE_OPTS", flag}}, {{"GRADLE_OPTS", flag + " " + flag}}},
      {{{"GRADLE_OPTS", "\xff"}}, {{"GRADLE_OPTS", flag}}},
      {{{"ANDROID_HOME", home_sdk}, {"ANDROID_SDK_ROOT", sdk_root}},
       {{"ANDROID_SDK_ROOT", sdk_root}, {"ANDROID_HOME", sdk_root}, {"GRADLE_OPTS", flag}}},
      {{{"ANDROID_SDK_ROOT", t.path() + "/plain"}, {"HOME", t.path() + "/home"}},
       {{"ANDROID_SDK_ROOT", home_sdk}, {"ANDROID_HOME", home_sdk}, {"GRADLE_OPTS", flag}}},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_for(kotlin, c.env), c.want);
  EXPECT_TRUE(environment_for(*definition_for("rust"), {{"GRADLE_OPTS", "x"}}).empty());
}

TEST(Table, KotlinStorage) {
  TempDir t;
  const Environment env{{"HOME", t.path()}};
  const auto& kotlin = *definition_for("kotlin");
  const std::string parent = t.path() + "/Library/Caches/Tovran/language-servers/kotlin-language-server/";
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a("/work/app")));
  EXPECT_EQ(storage_for(kotlin, "/work/app", env), parent + "app-" + hash);
  EXPECT_TRUE(std::filesystem::is_directory(parent + "app-" + hash));
  const auto slash = storage_for(kotlin, "/work/app/", env);
  EXPECT_TRUE(slash->starts_with(parent + "app-"));
  EXPECT_NE(*slash, parent + "app-" + hash);
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a("/")));
  EXPECT_EQ(storage_for(kotlin, "/", env), parent + "workspace-" + hash);
  EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(storage_for(*definition_for("rust"), "/work/app", env), std::nullopt);
  EXPECT_EQ(storage_for(kotlin, "/work/app", {}), std::nullopt);
  EXPECT_EQ(storage_for(kotlin, std::string("/work/app\0x", 11), env), std::nullopt);
  t.file("blocked", "a file where a folder must go");
  EXPECT_EQ(storage_for(kotlin, "/work/app", {{"HOME", t.path() + "/blocked"}}), std::nullopt);
}

}  // namespace
}  // namespace tovran::lsp
