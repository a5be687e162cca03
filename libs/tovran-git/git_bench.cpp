// The status and log reads beside the bare git commands they wrap, on a synthetic repository of
// 50,000 files with 1,000 changes and 10,000 commits; the difference is what parsing, the
// operation probe and the records cost on top of git itself.
#include <benchmark/benchmark.h>

#include <sstream>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace {

namespace fs = std::filesystem;
using tovran::git::Git;
using tovran::git::testing::Repo;

constexpr int kFiles = 50'000;
constexpr int kChanges = 1'000;
constexpr int kCommits = 10'000;

// Built once: the files go in as one commit, then the history grows through fast-import.
const Repo& fixture() {
  static const Repo repo_value;  // removed with its folder when the run ends
  static const Repo* repo = [] {
    const Repo* r = &repo_value;
    for (int i = 0; i < kFiles; ++i) {
      tovran::git::testing::write_file(r->dir / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
                                       "line " + std::to_string(i) + "\n");
    }
    r->commit("files");
    std::ostringstream stream;
    for (int i = 0; i < kCommits; ++i) {
      stream << "commit refs/heads/main\ncommitter Ada <ada@example.com> " << 1700000000 + i << " +0000\n";
      const std::string message = "commit " + std::to_string(i);
      stream << "data " << message.size() << "\n" << message << "\n";
      if (i == 0) stream << "from refs/heads/main^0\n";
      const std::string content = std::to_string(i) + "\n";
      stream << "M 100644 inline history.txt\ndata " << content.size() << "\n" << content << "\n";
    }
    r->git({"fast-import", "--quiet"}, stream.str());
    r->git({"reset", "-q", "--hard"});
    for (int i = 0; i < kChanges / 2; ++i) {
      tovran::git::testing::write_file(r->dir / ("d" + std::to_string(i)) / ("f" + std::to_string(i * 100) + ".txt"),
                                       "changed\n");
      tovran::git::testing::write_file(r->dir / "new" / ("n" + std::to_string(i) + ".txt"), "new\n");
    }
    return r;
  }();
  return *repo;
}

tovran::proc::ExecOptions plain(const fs::path& dir) {
  tovran::proc::ExecOptions options;
  options.cwd = dir.string();
  options.timeout = std::chrono::seconds(120);
  return options;
}

void GitStatus(benchmark::State& state) {
  const Git git(fixture().dir);
  for (auto _ : state) {
    auto status = git.status();
    if (status.unstaged.size() != kChanges) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitStatusDirect(benchmark::State& state) {
  const auto options = plain(fixture().dir);
  for (auto _ : state) {
    auto result = tovran::proc::execute("git", {"status", "--porcelain=v1", "-z"}, options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(GitStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitLog(benchmark::State& state) {
  const Git git(fixture().dir);
  for (auto _ : state) {
    auto commits = git.log(kCommits, std::nullopt);
    if (commits.size() != kCommits) state.SkipWithError("unexpected log");
    benchmark::DoNotOptimize(commits);
  }
}
BENCHMARK(GitLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitLogDirect(benchmark::State& state) {
  const auto options = plain(fixture().dir);
  for (auto _ : state) {
    auto result = tovran::proc::execute("git", {"log", "--max-count=10000", tovran::git::commit_format()}, options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(GitLogDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
