// Problems::feed over build output in task-sized chunks, reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "tovran-toolchain/problems.hpp"

namespace {

using tovran::toolchain::Problems;

// 100 MiB of rustc/cargo-like output: mostly progress lines, diagnostics every 50 lines, cut into
// 64 KiB chunks the way the task readers hand them over.
std::string build_output() {
  std::string block;
  for (int i = 0; i < 500; ++i) {
    if (i % 50 == 0) {
      block += "warning: unused variable: `x" + std::to_string(i) + "`\n";
      block += "  --> src/module" + std::to_string(i) + ".rs:" + std::to_string(i + 1) + ":9\n";
      block += "src/Main" + std::to_string(i) + ".java:" + std::to_string(i + 3) + ": error: cannot find symbol\n";
    } else {
      block += "   Compiling crate-" + std::to_string(i) + " v0." + std::to_string(i) + ".0 (/work/crates/crate-" +
               std::to_string(i) + ")\n";
    }
  }
  std::string all;
  const std::size_t size = 100u * 1024 * 1024;
  all.reserve(size + block.size());
  while (all.size() < size) all += block;
  all.resize(size);
  return all;
}

void BM_ProblemsFeed(benchmark::State& state) {
  static const std::string output = build_output();
  const std::size_t chunk = 64 * 1024;
  for (auto _ : state) {
    // Diagnostics repeat across blocks, so the seen set stays small and all of the text is matched.
    Problems problems(std::nullopt, "/work/app");
    std::size_t found = 0;
    for (std::size_t i = 0; i < output.size(); i += chunk) found += problems.feed(std::string_view(output).substr(i, chunk)).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ProblemsFeed)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
