// The C++ side of a 10,000-entry listing, without the JS objects built from it.
#include <benchmark/benchmark.h>

#include <fstream>

#include "tovran-fs/service.hpp"
#include "tovran-fs/test_tree.hpp"

namespace {

using tovran::fs::testing::TempTree;

void BM_List10000(benchmark::State& state) {
  TempTree t;
  const auto big = t.dir("big");
  for (int i = 0; i < 10'000; ++i) {
    if (i % 10 == 0) {
      std::filesystem::create_directory(big / ("dir" + std::to_string(i)));
    } else {
      std::ofstream(big / ("file" + std::to_string(i) + ".txt"));
    }
  }
  tovran::fs::service::FileService s;
  s.set_roots({t.root()});
  for (auto _ : state) benchmark::DoNotOptimize(s.listing(big));
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);

}  // namespace
