#include "tovran-toolchain/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::toolchain {
namespace {

struct Call {
  std::string program;
  std::vector<std::string> args;
  proc::ExecOptions options;
};

// A runner that answers with a canned result and records what it was asked to run.
struct Recording {
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

  ToolchainContext context(proc::ExecResult answer) const {
    ToolchainContext c;
    auto calls_ = calls;
    c.runner = std::make_shared<const Runner>([calls_, answer](const std::string& p, const std::vector<std::string>& a,
                                                               const proc::ExecOptions& o) {
      calls_->push_back({p, a, o});
      return answer;
    });
    return c;
  }
};

TEST(ToolchainContext, TryExecGivesTrimmedOutputOnlyForCleanSuccess) {
  struct Case {
    proc::ExecResult answer;
    std::optional<std::string> expected;
  } cases[] = {
      {{"  v20.11.0\n", "", 0, false}, "v20.11.0"},
      {{"", "", 0, false}, ""},
      {{"v1\n", "oops", 1, false}, std::nullopt},
      {{"v1\n", "", std::nullopt, false}, std::nullopt},  // signal or could not start
      {{"v1\n", "", 0, true}, std::nullopt},              // caught SIGTERM after a time-out
  };
  for (const auto& c : cases) {
    Recording rec;
    auto context = rec.context(c.answer);
    EXPECT_EQ(context.try_exec("node", {"--version"}), c.expected) << c.answer.stdout_text;
  }
}

TEST(ToolchainContext, TryExecRunsWithThirtySecondsTheCapAndTheContextsCancel) {
  Recording rec;
  auto context = rec.context({"", "", 0, false});
  context.try_exec("/usr/bin/tool", {"a", "b"});
  ASSERT_EQ(rec.calls->size(), 1u);
  const Call& call = rec.calls->front();
  EXPECT_EQ(call.program, "/usr/bin/tool");
  EXPECT_EQ(call.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(call.options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(call.options.max_output, 8388608u);
  EXPECT_TRUE(call.options.env.empty());
  EXPECT_FALSE(call.options.cwd);
  ASSERT_TRUE(call.options.cancel);
  context.cancel.cancel();
  EXPECT_TRUE(call.options.cancel->is_cancelled()) << "the run must share the context's flag";
}

TEST(ToolchainContext, RealTakesASnapshotOfTheEnvironmentAndHome) {
  ::setenv("TOVRAN_CONTEXT_PROBE", "before", 1);
  auto context = ToolchainContext::real();
  ::setenv("TOVRAN_CONTEXT_PROBE", "after", 1);
  ::setenv("TOVRAN_CONTEXT_LATE", "x", 1);
  EXPECT_EQ(context.env("TOVRAN_CONTEXT_PROBE"), "before");
  EXPECT_FALSE(context.env("TOVRAN_CONTEXT_LATE"));
  EXPECT_EQ(context.platform, Platform::linux);
  EXPECT_FALSE(context.cancel.is_cancelled());

  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_TRUE(ToolchainContext::real().home.empty());
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("TOVRAN_CONTEXT_PROBE");
  ::unsetenv("TOVRAN_CONTEXT_LATE");
}

TEST(ToolchainContext, RealRunnerRunsProgramsButNotOnceCancelled) {
  testing::TempTree tree;
  auto context = ToolchainContext::real();
  EXPECT_EQ(context.try_exec("/bin/sh", {"-c", "printf '  v20.11.0\\n'"}), "v20.11.0");
  context.cancel.cancel();
  const auto marker = tree / "ran";
  EXPECT_FALSE(context.try_exec("/bin/sh", {"-c", "touch " + marker.string()}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ToolchainContext, SearchPathKeepsOnlyAbsoluteEntries) {
  struct Case {
    Platform platform;
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {Platform::linux, "/usr/bin::/bin", {"/usr/bin", "/bin"}},
      {Platform::macos, ":node_modules/.bin:./bin:/opt/x:", {"/opt/x"}},
      {Platform::linux, "", {}},
      {Platform::windows, "C:\\Tools;;bin;\\\\server\\share;D:/x", {"C:\\Tools", "\\\\server\\share", "D:/x"}},
  };
  for (const auto& c : cases) {
    ToolchainContext context;
    context.platform = c.platform;
    context.environment["PATH"] = c.path;
    std::vector<std::string> got;
    for (const auto& p : context.search_path()) got.push_back(p.string());
    EXPECT_EQ(got, c.expected) << c.path;
  }
  ToolchainContext without;
  EXPECT_TRUE(without.search_path().empty());
}

TEST(SystemClock, CountsMillisecondsFromItsCreation) {
  auto clock = system_clock();
  const auto first = clock();
  EXPECT_LT(first, 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(clock(), first + 20);
}

}  // namespace
}  // namespace tovran::toolchain
