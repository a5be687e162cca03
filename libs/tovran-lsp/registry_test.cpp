#include "tovran-lsp/registry.hpp"

#include <gtest/gtest.h>

#include "tovran-lsp/testing.hpp"

namespace tovran::lsp {
namespace {

using namespace std::chrono_literals;

TEST(Registry, RootKeys) {
  const std::pair<std::string, std::string> same[] = {
      {"/work/app", "/work/app/"}, {"/work/app", "/work//app"}, {"/work/app", "/work/./app/."},
      {"/", "//"},                 {"app", "app/"},             {"./app", "./app/"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(root_key(a), root_key(b)) << a << " " << b;
  const std::pair<std::string, std::string> apart[] = {
      {"/work/app", "/work/app/.."}, {"/work/app", "work/app"}, {"./app", "app"}, {"/a/b", "/a/B"}};
  for (const auto& [a, b] : apart) EXPECT_NE(root_key(a), root_key(b)) << a << " " << b;
}

TEST(Registry, MissingIsCachedUntilFoundOrOverridden) {
  testing::TempDir t;
  const Environment empty{{"PATH", t.path()}, {"HOME", t.path()}};
  Lsp lsp;
  const Missing missing{"gopls", "go install golang.org/x/tools/gopls@latest"};
  auto first = lsp.ensure("/w", "go", empty);
  ASSERT_TRUE(std::holds_alternative<Missing>(first));
  EXPECT_EQ(std::get<Missing>(first).install, missing.install);
  EXPECT_FALSE(lsp.installed("go", empty));
  EXPECT_FALSE(lsp.installed("cobol", empty));
  EXPECT_TRUE(std::holds_alternative<Unsupported>(lsp.ensure("/w", "cobol", empty)));

  lsp.set_program("gopls", Program{"/no/such/gopls", {}});
  EXPECT_TRUE(lsp.installed("go", empty));
  auto failed = lsp.ensure("/w", "go", empty);
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).reason, "could not start /no/such/gopls: No such file or directory (os error 2)");
  EXPECT_EQ(lsp.server("/w", "go"), nullptr);
  EXPECT_FALSE(lsp.next_event(0ms));
}

}  // namespace
}  // namespace tovran::lsp
