#include "tovran-proc/exec.hpp"
#include "tovran-proc/spawn.hpp"
#include "tovran-proc/test_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tovran::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ExecOptions quick(std::chrono::nanoseconds timeout = 20s) {
  ExecOptions o;
  o.timeout = timeout;
  return o;
}

ExecResult sh(const std::string& script, const ExecOptions& options = quick()) {
  return execute("sh", {"-c", script}, options);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovran-exec-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Execute, InputGetsOneFinalNewlineUnlessExact) {
  struct Case {
    std::string input;
    bool exact;
    std::string seen;
  };
  const Case cases[] = {
      {"", false, "\n"},        {"abc", false, "abc\n"}, {"abc\n", false, "abc\n"},
      {"a\nb", false, "a\nb\n"}, {"abc", true, "abc"},    {"", true, ""},
  };
  for (const Case& c : cases) {
    ExecOptions o = quick();
    o.exact_input = c.exact;
    const ExecResult r = execute_with_input("cat", {}, o, c.input);
    EXPECT_EQ(r.stdout_text, c.seen) << "input '" << c.input << "' exact " << c.exact;
    EXPECT_EQ(r.code, 0);
  }
}

TEST(Execute, WithoutInputTheChildReadsTheNullDevice) {
  const ExecResult r = execute("cat", {}, quick());
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.killed);
}

TEST(Execute, KeepsStreamsApartAndReportsTheExitCode) {
  const ExecResult r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.killed);
}

TEST(Execute, ArgumentsReachTheProgramUnchanged) {
  // No shell sits between: quotes, globs and variables stay literal.
  const ExecResult r = execute("printf", {"%s|%s|%s", "a b", "*", "$HOME"}, quick());
  EXPECT_EQ(r.stdout_text, "a b|*|$HOME");
}

TEST(Execute, EnvironmentPairsGoOverTheInheritedOnesAndTheLaterWins) {
  ::setenv("TOVRAN_EXEC_INHERITED", "kept", 1);
  const ExecOptions o = quick().with_env("TOVRAN_A", "1").with_env("TOVRAN_B", "x").with_env("TOVRAN_A", "2");
  const ExecResult r = sh("printf '%s %s %s' \"$TOVRAN_A\" \"$TOVRAN_B\" \"$TOVRAN_EXEC_INHERITED\"", o);
  EXPECT_EQ(r.stdout_text, "2 x kept");
}

TEST(Execute, ProgramIsFoundThroughTheChildsPath) {
  TempDir dir;
  const fs::path tool = dir.path / "tovran-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho fake \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  const ExecOptions o = quick().with_env("PATH", dir.path.string() + ":/usr/bin:/bin");
  EXPECT_EQ(execute("tovran-fake-tool", {"x"}, o).output(), "fake x");
}

TEST(Execute, RunsInTheWorkingFolder) {
  TempDir dir;
  ExecOptions o = quick();
  o.cwd = dir.path.string();
  EXPECT_EQ(execute("pwd", {"-P"}, o).output(), fs::canonical(dir.path).string());
}

TEST(Execute, OutputIsTrimmedOnlyForACleanExit) {
  EXPECT_EQ(sh("printf '  \\n\\t '").output(), "");
  EXPECT_EQ(sh("printf '\\n  v1.2 \\n'").output(), "v1.2");
  EXPECT_EQ(sh("echo text; exit 1").output(), std::nullopt);
}

TEST(Execute, KeepsOnlyTheCapOfEachStreamAndStillLetsTheChildFinish) {
  const ExecResult r = sh("head -c 20971520 /dev/zero; head -c 20971520 /dev/zero >&2");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.stdout_text.size(), kOutputCap);
  EXPECT_EQ(r.stderr_text.size(), kOutputCap);
}

TEST(Execute, StreamedOutputArrivesWholeUpToTheCap) {
  // Several pipe-fulls, so the sink is called more than once; the cap still holds.
  for (const std::size_t cap : {std::size_t{300000}, std::size_t{5}}) {
    ExecOptions o = quick();
    o.max_output = cap;
    std::string got;
    std::size_t calls = 0;
    o.on_stdout = [&](std::string_view bytes) {
      got.append(bytes);
      ++calls;
    };
    const ExecResult r = sh("seq 1 40000; echo done >&2", o);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "done\n");
    std::string expected;
    for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(got, expected.substr(0, cap));
    if (cap > 65536) EXPECT_GT(calls, 1u);
  }
}

// What a pipe thread's work throws fails that one run on the caller's thread, with its message;
// the thread reads on meanwhile, so a child with much more to print still ends.
TEST(Execute, ASinkThatThrowsFailsTheRunAndNotTheProcess) {
  ExecOptions o = quick();
  o.on_stdout = [](std::string_view) { throw std::runtime_error("the sink broke"); };
  try {
    sh("head -c 3000000 /dev/zero; echo finished > /dev/null", o);
    ADD_FAILURE() << "the run did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the sink broke");
  }
  EXPECT_EQ(sh("echo after", quick()).stdout_text, "after\n");
}

TEST(Execute, DecodesOutputLossily) {
  EXPECT_EQ(sh("printf 'a\\377b'").stdout_text, "a\xEF\xBF\xBD" "b");
  // A cap that cuts a two-byte character leaves one replacement character.
  ExecOptions o = quick();
  o.max_output = 2;
  EXPECT_EQ(sh("printf 'a\\303\\251'", o).stdout_text, "a\xEF\xBF\xBD");
}

TEST(Execute, ProgramsThatCannotStartGiveNothingAndAreNotKilled) {
  TempDir dir;
  const fs::path plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {
      {"tovran-no-such-program", std::nullopt},
      {"/nonexistent/tovran-program", std::nullopt},  // no PATH lookup: exec itself must fail
      {plain.string(), std::nullopt},
      {dir.path.string(), std::nullopt},
      {"sh", (dir.path / "missing").string()},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    ExecOptions o = quick();
    o.cwd = c.cwd;
    const ExecResult r = execute(c.program, {"-c", "echo ran"}, o);
    EXPECT_EQ(r.stdout_text, "") << c.program;
    EXPECT_EQ(r.stderr_text, "") << c.program;
    EXPECT_EQ(r.code, std::nullopt) << c.program;
    EXPECT_FALSE(r.killed) << c.program;
  }
}

TEST(Execute, ValuesHoldingANulStartNothing) {
  // The kernel would see each value cut at its NUL: "marker\0 --x" used to touch "marker".
  TempDir dir;
  const std::string marker = (dir.path / "marker").string();
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Case cases[] = {
      {"program", "/usr/bin/touch" + nul + "-x", {marker}, std::nullopt, {}},
      {"argument", "/usr/bin/touch", {marker + nul + " --extra"}, std::nullopt, {}},
      {"folder", "/usr/bin/touch", {marker}, dir.path.string() + nul + "/x", {}},
      {"value", "/usr/bin/touch", {marker}, std::nullopt, {{"TOVRAN_V", "abc" + nul + "def"}}},
      {"name", "/usr/bin/touch", {marker}, std::nullopt, {{"TOVRAN" + nul + "V", "abc"}}},
  };
  for (const Case& c : cases) {
    ExecOptions o = quick();
    o.cwd = c.cwd;
    o.env = c.env;
    const ExecResult r = execute(c.program, c.args, o);
    EXPECT_EQ(r.code, std::nullopt) << c.name;
    EXPECT_FALSE(r.killed) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    const auto refused = spawn({c.program, c.args, c.cwd, c.env, false, nullptr});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().text().find("contains a NUL character"), std::string::npos) << refused.error().text();
  }
}

TEST(Execute, ChildrenStartWithTheGivenOrScopedEnvironment) {
  ::setenv("TOVRAN_EXEC_SNAPSHOT", "process", 1);
  const auto given = std::make_shared<const Environment>(std::vector<std::string>{"TOVRAN_EXEC_SNAPSHOT=given"});
  const auto scoped = std::make_shared<const Environment>(std::vector<std::string>{"TOVRAN_EXEC_SNAPSHOT=scoped"});
  const std::string script = "printf %s \"$TOVRAN_EXEC_SNAPSHOT\"";
  EXPECT_EQ(sh(script).stdout_text, "process");
  ExecOptions explicit_one = quick();
  explicit_one.environment = given;
  {
    Environment::Scope scope(scoped);
    EXPECT_EQ(sh(script).stdout_text, "scoped");
    EXPECT_EQ(sh(script, explicit_one).stdout_text, "given");
  }
  EXPECT_EQ(sh(script).stdout_text, "process");
}

TEST(Execute, ChildEndedByItsOwnSignalHasNoCodeAndIsNotKilled) {
  const ExecResult r = sh("echo before; kill -KILL $$");
  EXPECT_EQ(r.stdout_text, "before\n");
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_FALSE(r.killed);
}

TEST(Execute, ChildThatIgnoresTerminationIsKilledAfterTheGrace) {
  const auto start = Clock::now();
  const ExecResult r = sh("trap '' TERM; echo waiting; exec sleep 30", quick(500ms));
  const double took = seconds_since(start);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_EQ(r.stdout_text, "waiting\n");
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 6.0);
}

TEST(Execute, ChildThatExitsCleanlyOnTerminationIsStillKilled) {
  const ExecResult r = sh("trap 'exit 0' TERM; while :; do sleep 0.05; done", quick(300ms));
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output(), std::nullopt);
}

TEST(Execute, CancelDuringTheRunEndsItPromptly) {
  ExecOptions o = quick(60s);
  o.cancel = Cancel();
  std::thread canceller([c = *o.cancel] {
    std::this_thread::sleep_for(200ms);
    c.cancel();
  });
  const auto start = Clock::now();
  const ExecResult r = execute("sleep", {"30"}, o);
  canceller.join();
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Execute, CancelSetBeforehandStartsNothing) {
  TempDir dir;
  ExecOptions o = quick();
  o.cancel = Cancel();
  o.cancel->cancel();
  const ExecResult r = sh("touch '" + (dir.path / "ran").string() + "'", o);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

TEST(Execute, DescendantHoldingThePipesDoesNotHoldTheRun) {
  const auto start = Clock::now();
  const ExecResult r = sh("sleep 20 & echo started", quick(60s));
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.killed);
  EXPECT_LT(seconds_since(start), 6.0);
}

// A time-out or a cancel reaches what the child started, whether it runs in the foreground, in
// the background, or ignores SIGTERM (holding the output or not); a daemon in a session of its
// own is left alone. The run returns only once all of it has ended.
TEST(Execute, AStopEndsWhatTheChildStartedAndLeavesADaemonAlone) {
  using testing::running;
  TempDir dir;
  // Written once a case is set up: its run is cancelled then rather than timed out.
  const std::string ready = (dir.path / "ready").string();
  struct Case {
    const char* name;
    std::string script;
    bool cancel_when_ready = false;
    bool daemon = false;  // the pid in the ready file is a daemon's
  } cases[] = {
      {"a child in the foreground", "sleep 30"},
      {"a child in the background that the shell waits for", "sleep 30 & wait"},
      {"a child that ignores SIGTERM and holds the output", "(trap '' TERM; exec sleep 30) & wait"},
      {"a child that ignores SIGTERM and let go of the output",
       "(trap '' TERM; touch " + ready + "; exec sleep 30 </dev/null >/dev/null 2>&1) & wait", true},
      {"a daemon in its own session",
       "setsid sh -c 'echo $$ > " + ready + ".new; mv " + ready + ".new " + ready +
           "; exec sleep 30' </dev/null >/dev/null 2>&1 & sleep 30",
       true, true},
  };
  for (const Case& c : cases) {
    fs::remove(ready);
    ExecOptions o = quick(c.cancel_when_ready ? 60s : 300ms);
    o.cancel = Cancel();
    const std::string mark = std::to_string(::getpid()) + "-" + c.name;
    o.env.emplace_back(testing::kMark, mark);
    std::thread canceller([&, cancel = *o.cancel] {
      if (!c.cancel_when_ready) return;
      for (const auto until = Clock::now() + 20s; !fs::exists(ready) && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      cancel.cancel();
    });
    const ExecResult r = sh(c.script, o);
    canceller.join();
    EXPECT_TRUE(r.killed) << c.name;
    pid_t daemon = 0;
    if (c.daemon) std::ifstream(ready) >> daemon;
    EXPECT_EQ(testing::left_running(mark, daemon), std::vector<pid_t>{}) << c.name;
    if (c.daemon) {
      ASSERT_GT(daemon, 0) << c.name;
      EXPECT_TRUE(running(daemon)) << c.name << ": the daemon was ended";
      ::kill(daemon, SIGKILL);
    }
  }
}

TEST(Execute, LargeInputAndOutputTogetherDoNotDeadlock) {
  // The child fills its output pipe before it reads any input.
  const std::string input(3 << 20, 'i');
  const ExecResult r =
      execute_with_input("sh", {"-c", "head -c 3145728 /dev/zero; cat"}, quick(), input);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text.size(), 2 * input.size() + 1);
}

TEST(Execute, ChildThatNeverReadsItsInputIsHarmless) {
  const ExecResult r = execute_with_input("true", {}, quick(), std::string(1 << 20, 'x'));
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.killed);
}

TEST(Execute, RunsInParallelWithoutSharingPipes) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] { seen[i] = sh("sleep 0.2; echo " + std::to_string(i)).stdout_text; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace tovran::proc
