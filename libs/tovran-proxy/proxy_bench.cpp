// Throughput of the traffic store and the rules: recording with a reader draining batches,
// searching a full store of compressed bodies, decoding beside the gzip and brotli tools, and
// planning against a hundred rules.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tovran-proxy/body_decode.hpp"
#include "tovran-proxy/flow_store.hpp"
#include "tovran-proxy/flow_view.hpp"
#include "tovran-proxy/rule_set.hpp"
#include "tovran-proxy/test_bodies.hpp"

extern char** environ;

namespace tovran::proxy {
namespace {

using namespace std::chrono_literals;

// JSON-like API traffic: repetitive keys, varying values, so it compresses as real bodies do.
std::string api_text(std::size_t size, std::uint32_t start = 1) {
  std::string out;
  out.reserve(size + 128);
  std::uint32_t x = start;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    out += R"({"id":)" + std::to_string(x % 100000) + R"(,"name":"user)" + std::to_string(x % 977) +
           R"(","active":)" + (x & 1 ? "true" : "false") + R"(,"score":)" + std::to_string((x >> 8) % 10000) +
           "},\n";
  }
  out.resize(size);
  return out;
}

FlowSummary request_row(const std::string& url, const std::string& method = "GET") {
  UrlParts parts = split_url(url);
  return FlowStore::blank(method, url, parts.scheme, parts.host, parts.path, std::nullopt);
}

// One exchange as the engine records it: insert, a request body, the response head, three body
// chunks and the end, while a reader thread drains the batches.
void BM_RecordExchange(benchmark::State& state) {
  FlowStore store;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> rows{0};
  std::thread reader([&] {
    while (!stop) rows += store.next_batch(50ms).size();
  });
  const std::string chunk = api_text(1024);
  const HeaderList request_headers = {{"Host", "api.example"}, {"Accept", "application/json"}};
  const HeaderList response_headers = {{"Content-Type", "application/json"}};
  for (auto _ : state) {
    const auto id = store.insert(request_row("https://api.example/v1/users?page=2", "POST"), "HTTP/1.1",
                                 request_headers);
    store.append(id, Side::request, chunk);
    store.request_done(id);
    store.respond(id, 200, response_headers);
    for (int i = 0; i < 3; ++i) store.append(id, Side::response, chunk);
    store.finish(id);
  }
  stop = true;
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["batch_rows"] = static_cast<double>(rows.load());
}
BENCHMARK(BM_RecordExchange)->UseRealTime();

// A full store of 3,000 flows, each with a gzip-encoded response body of ~8 KiB.
void BM_SearchFullStore(benchmark::State& state) {
  FlowStore store;
  for (int i = 0; i < 3000; ++i) {
    const auto id = store.insert(request_row("https://api.example/v1/items/" + std::to_string(i)), "HTTP/1.1", {});
    store.respond(id, 200, {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}});
    store.append(id, Side::response, test::gzip(api_text(8192, static_cast<std::uint32_t>(i + 1))));
    store.finish(id);
  }
  const std::string query = state.range(0) == 0 ? "NOT-IN-ANY-BODY" : "ITEMS/2999";
  std::size_t found = 0;
  for (auto _ : state) found = store.search(query).size();
  state.SetItemsProcessed(state.iterations() * 3000);
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchFullStore)->Arg(0)->Arg(1)->ArgNames({"url_hit"})->Unit(benchmark::kMillisecond);

// The same data for the in-process decoders and the command-line tools.
struct Corpus {
  std::filesystem::path dir;
  std::string plain, gzip, deflate, brotli;
  bool have_brotli = false;

  Corpus() {
    char name[] = "/tmp/tovran-proxy-bench-XXXXXX";
    dir = mkdtemp(name);
    plain = api_text(16u << 20);
    gzip = test::deflate_with(plain, 16 + MAX_WBITS);
    deflate = test::zlib_wrapped(plain);
    write(dir / "body", plain);
    write(dir / "body.gz", gzip);
    // The brotli library here decodes only, so the tool encodes the corpus.
    have_brotli = run({"brotli", "-q", "6", "-f", "-o", (dir / "body.br").string(), (dir / "body").string()}) == 0;
    if (have_brotli) {
      std::ifstream in(dir / "body.br", std::ios::binary);
      brotli.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  ~Corpus() { std::filesystem::remove_all(dir); }

  static void write(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  // Runs a tool with its output thrown away; its exit status, or -1 when it could not start.
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_Decode(benchmark::State& state, const char* encoding) {
  const Corpus& c = corpus();
  const std::string& body = std::string_view(encoding) == "gzip" ? c.gzip
                            : std::string_view(encoding) == "deflate" ? c.deflate
                                                                       : c.brotli;
  if (body.empty()) {
    state.SkipWithError("the brotli tool is missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode(std::string_view(encoding), body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.plain.size()));
  state.counters["ratio"] = static_cast<double>(c.plain.size()) / static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_Decode, gzip, "gzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, deflate, "deflate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, br, "br")->Unit(benchmark::kMillisecond);

// Large outputs beside the least a decoder must do: one inflate into one buffer of the exact
// decoded size, allocated afresh each time as `decode`'s result is. Compressible text and zeros
// (a small body that decodes large) at 1, 8 and 30 MiB, as gzip (whose trailer tells the size) and
// as deflate (which does not); the ratio to the one-shot time is the figure.
struct LargeCorpus {
  std::string plain, gzip, deflate;
};

const LargeCorpus& large_corpus(bool zeros, std::size_t mib) {
  static std::map<std::pair<bool, std::size_t>, LargeCorpus> made;
  auto& c = made[{zeros, mib}];
  if (c.plain.empty()) {
    c.plain = zeros ? std::string(mib << 20, '\0') : api_text(mib << 20);
    c.gzip = test::gzip(c.plain);
    c.deflate = test::zlib_wrapped(c.plain);
  }
  return c;
}

void BM_DecodeLarge(benchmark::State& state) {
  const LargeCorpus& c = large_corpus(state.range(0) == 1, static_cast<std::size_t>(state.range(1)));
  const bool gzip = state.range(2) == 0;
  for (auto _ : state) {
    auto out = decode(gzip ? "gzip" : "deflate", gzip ? c.gzip : c.deflate);
    if (!out || out->size() != c.plain.size()) state.SkipWithError("decoded to something else");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.plain.size()));
}
BENCHMARK(BM_DecodeLarge)
    ->ArgsProduct({{0, 1}, {1, 8, 30}, {0, 1}})
    ->ArgNames({"zeros", "mib", "deflate"})
    ->Unit(benchmark::kMillisecond);

void BM_DecodeOneShot(benchmark::State& state) {
  const LargeCorpus& c = large_corpus(state.range(0) == 1, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::string out;
    out.resize_and_overwrite(c.plain.size(), [&](char* data, std::size_t size) {
      z_stream z{};
      inflateInit2(&z, 16 + MAX_WBITS);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.gzip.data()));
      z.avail_in = static_cast<uInt>(c.gzip.size());
      z.next_out = reinterpret_cast<Bytef*>(data);
      z.avail_out = static_cast<uInt>(size);
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("the one-shot inflate failed");
      inflateEnd(&z);
      return size;
    });
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.plain.size()));
}
BENCHMARK(BM_DecodeOneShot)
    ->ArgsProduct({{0, 1}, {1, 8, 30}})
    ->ArgNames({"zeros", "mib"})
    ->Unit(benchmark::kMillisecond);

// The tools decode the same files to /dev/null; process start-up is included.
void BM_DecodeTool(benchmark::State& state, const char* tool, const char* file) {
  const Corpus& c = corpus();
  if (std::string_view(tool) == "brotli" && !c.have_brotli) {
    state.SkipWithError("the brotli tool is missing");
    return;
  }
  const std::string path = (c.dir / file).string();
  for (auto _ : state) {
    if (Corpus::run({tool, "-dc", path}) != 0) state.SkipWithError("the tool failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.plain.size()));
}
BENCHMARK_CAPTURE(BM_DecodeTool, gzip_dc, "gzip", "body.gz")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeTool, brotli_dc, "brotli", "body.br")->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 rules, half wildcards and half regular expressions, none of which matches the request, so
// every rule is tried; then the same with a last rule that matches.
void BM_Plan(benchmark::State& state) {
  std::vector<Rule> rules;
  for (int i = 0; i < 100; ++i) {
    Rule r;
    r.id = std::to_string(i);
    r.name = "rule " + r.id;
    r.enabled = true;
    r.regex = i % 2 == 1;
    r.url = r.regex ? "^https://svc" + r.id + "\\.example\\.com/v[0-9]+/(users|orders)/\\d+"
                    : "*.svc" + r.id + ".example.com/api/*";
    r.action.kind = Action::Delay{1};
    rules.push_back(std::move(r));
  }
  if (state.range(0) == 1) {
    rules.back().url = "*";
    rules.back().regex = false;
  }
  const auto set = RuleSet::compile(rules);
  if (!set) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  const std::string url = "https://api.example.com/v1/users/42?include=orders&page=3";
  for (auto _ : state) benchmark::DoNotOptimize(set->plan("GET", url));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Plan)->Arg(0)->Arg(1)->ArgNames({"last_matches"});

}  // namespace
}  // namespace tovran::proxy
