// Task output streaming: a child writing 256 MiB drained through Sessions::next_batch, beside
// `cat file > /dev/null` on the same file, which is as fast as the data can leave a process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tovran-proc/exec.hpp"
#include "tovran-proc/stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = 256u * 1024 * 1024;

// Printable text in lines, like build output, written once for every benchmark.
class DataFile {
 public:
  DataFile() {
    std::string pattern = (fs::temp_directory_path() / "tovran-stream-bench-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    ::close(fd);
    path_ = pattern;
    std::string line = "> Task :app:compileDebugKotlin w: file.kt:12:5 Parameter 'x' is never used 0123456789\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    std::ofstream out(path_, std::ios::binary);
    for (std::size_t written = 0; written < kBytes; written += block.size()) out.write(block.data(), block.size());
  }
  ~DataFile() { fs::remove(path_); }
  const std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

const DataFile& data_file() {
  static DataFile file;
  return file;
}

void BM_TaskStreamThroughNextBatch(benchmark::State& state) {
  const std::string path = data_file().path();
  tovran::proc::stream::Sessions sessions;
  for (auto _ : state) {
    if (sessions.start("bench", "cat", {path}, std::nullopt, {}).kind !=
        tovran::proc::stream::StartOutcome::Kind::started) {
      state.SkipWithError("cat did not start");
      return;
    }
    std::size_t received = 0;
    bool exited = false;
    while (!exited) {
      auto batch = sessions.next_batch(1s);
      if (!batch) continue;
      for (const auto& chunk : batch->chunks) received += chunk.text.size();
      exited = !batch->exits.empty();
    }
    if (received != kBytes) state.SkipWithError("output was lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_TaskStreamThroughNextBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatToDevNull(benchmark::State& state) {
  const std::string script = "cat '" + data_file().path() + "' > /dev/null";
  tovran::proc::ExecOptions options;
  options.timeout = 120s;
  for (auto _ : state) {
    if (tovran::proc::execute("sh", {"-c", script}, options).code != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
