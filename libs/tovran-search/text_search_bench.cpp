// Cold text search (a walk of the disk) beside rg on the same tree, in the same run.
// The tree comes from TOVRAN_SEARCH_TREE; bench/search_bench.mjs prepares the trees and runs this.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tovran-search/names.hpp"
#include "tovran-search/text_search.hpp"

extern char** environ;

namespace {

using namespace tovran::search;

std::string tree() {
  const char* t = std::getenv("TOVRAN_SEARCH_TREE");
  return t ? t : "/usr/include";
}

struct Query {
  const char* text;
  bool case_sensitive;
  bool whole_word;
};

const Query LITERAL{"pthread_mutex_init", true, false};
const Query CASELESS{"PTHREAD_MUTEX_INIT", false, false};
const Query WHOLE_WORD{"uint32_t", true, true};

void run_rg(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

void BM_search_text(benchmark::State& state, Query q) {
  TextSearchOptions o;
  o.query = q.text;
  o.case_sensitive = q.case_sensitive;
  o.whole_word = q.whole_word;
  o.max_matches = 100'000;
  const Roots roots{tree()};
  std::uint64_t matches = 0;
  for (auto _ : state) matches = search_text(roots, o, tovran::Cancel()).match_count;
  state.counters["matches"] = static_cast<double>(matches);
}

// rg prints every matching line with its position, as the search collects every match.
void BM_rg(benchmark::State& state, Query q) {
  std::vector<std::string> args{"rg", "--line-number", "--column", "--no-heading", "--fixed-strings"};
  if (!q.case_sensitive) args.push_back("--ignore-case");
  if (q.whole_word) args.push_back("--word-regexp");
  args.push_back(q.text);
  args.push_back(tree());
  for (auto _ : state) run_rg(args);
}

void BM_search_files(benchmark::State& state) {
  const Roots roots{tree()};
  for (auto _ : state) benchmark::DoNotOptimize(search_files(roots, "mutex", 40, tovran::Cancel()));
}

void BM_rg_files(benchmark::State& state) {
  for (auto _ : state) run_rg({"sh", "-c", "rg --files \"$0\" | rg -i -F mutex", tree()});
}

}  // namespace

BENCHMARK_CAPTURE(BM_search_text, literal, LITERAL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_rg, literal, LITERAL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search_text, caseless, CASELESS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_rg, caseless, CASELESS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_search_text, whole_word, WHOLE_WORD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_rg, whole_word, WHOLE_WORD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_files)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rg_files)->Unit(benchmark::kMillisecond)->UseRealTime();
