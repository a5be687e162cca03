// The encoder alone at a phone simulator's size: BGRA pictures that change every frame, encoded
// one in and one out as the streamer does.
#include <benchmark/benchmark.h>

#include <vector>

#include "annexb.hpp"
#include "h264.hpp"

namespace {

void EncodeSimulatorScreen(benchmark::State& state) {
  using namespace tovran::simulator;
  const int w = 1179, h = 2556;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4, 90);
  Picture p;
  p.width = w;
  p.height = h;
  p.planes[0] = pixels->data();
  p.strides[0] = w * 4;
  p.owner = pixels;
  int status = 0;
  auto session = H264Session::create(w, h, Picture::Format::bgra, true, status);
  std::int64_t pts = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < pixels->size(); i += 4096) (*pixels)[i] += 13;  // a changing screen
    pts += 16666;
    auto frame = session->encode(p, pts, pts == 16666);
    benchmark::DoNotOptimize(access_unit(frame && frame->keyframe, session->parameter_sets(), frame ? frame->length_prefixed : ""));
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(EncodeSimulatorScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
