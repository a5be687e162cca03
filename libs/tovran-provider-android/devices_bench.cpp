// Listing the Android run targets over a fake SDK with 8 attached devices and 20 AVDs, beside the
// same tool runs made directly: the difference is this library's own cost.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "tovran-provider-android/devices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovran::provider::android;
namespace toolchain = tovran::toolchain;
namespace proc = tovran::proc;

struct FakeSdk {
  fs::path root;
  toolchain::ToolchainInstallation installation;

  FakeSdk() {
    std::string pattern = (fs::temp_directory_path() / "tovran-devices-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    std::string devices = "List of devices attached\n";
    for (int i = 0; i < 6; ++i) devices += "R" + std::to_string(i) + " device usb:1-" + std::to_string(i) + " model:Phone_" + std::to_string(i) + "\n";
    devices += "emulator-5554 device model:sdk\nemulator-5556 device model:sdk\n";
    std::string avds = "Available Android Virtual Devices:\n";
    for (int i = 0; i < 20; ++i) avds += "    Name: Avd_" + std::to_string(i) + "\n    Based on: Android 14.0 (U) Tag/ABI: x\n---------\n";
    write("platform-tools/adb",
          "case \"$*\" in 'devices -l') cat <<'X'\n" + devices + "X\n;; *5554*'emu avd name') echo Avd_0; echo OK;; *5556*'emu avd name') echo Avd_1; echo OK;;\n"
          "*getprop) printf '[ro.product.model]: [Phone]\\n[ro.build.version.release]: [14]\\n[ro.build.version.sdk]: [34]\\n';; esac");
    write("cmdline-tools/latest/bin/avdmanager", "cat <<'X'\n" + avds + "X");
    installation.toolchain_id = "android";
    installation.root_path = root;
    installation.tools = {{"adb", root / "platform-tools/adb"}, {"avdmanager", root / "cmdline-tools/latest/bin/avdmanager"}};
  }
  void write(const std::string& rel, const std::string& body) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(root / rel, fs::perms::owner_all);
  }
  ~FakeSdk() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const FakeSdk& sdk() {
  static const FakeSdk s;
  return s;
}

toolchain::ToolchainContext context() {
  toolchain::ToolchainContext c;
  c.runner = std::make_shared<const toolchain::Runner>(&proc::execute);
  return c;
}

void BM_ListTargets(benchmark::State& state) {
  auto c = context();
  for (auto _ : state) {
    auto list = devices::list_targets(sdk().installation, c);
    if (list.size() != 26) state.SkipWithError(("unexpected targets: " + std::to_string(list.size())).c_str());
    benchmark::DoNotOptimize(list.size());
  }
}
BENCHMARK(BM_ListTargets)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 16 runs (listing, AVDs, two AVD names, six property queries) with nothing read.
void BM_SameRunsDirectly(benchmark::State& state) {
  const auto adb = sdk().installation.tools.at("adb").string();
  const auto avdmanager = sdk().installation.tools.at("avdmanager").string();
  proc::ExecOptions options;
  for (auto _ : state) {
    proc::execute(adb, {"devices", "-l"}, options);
    proc::execute(avdmanager, {"list", "avd"}, options);
    for (const char* e : {"emulator-5554", "emulator-5556"}) proc::execute(adb, {"-s", e, "emu", "avd", "name"}, options);
    for (int i = 0; i < 6; ++i) proc::execute(adb, {"-s", "R" + std::to_string(i), "shell", "getprop"}, options);
  }
}
BENCHMARK(BM_SameRunsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


