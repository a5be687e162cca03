// A synthetic Android build of 300 modules read without Gradle: the model (scan, every module's
// information, the variant list) and the project needs, each beside the I/O floor of reading the
// same files from disk in the same run. Compare BM_GradleModules, BM_ListVariants and
// BM_ProjectNeeds with BM_ReadSameFiles; the wrapper's own `./gradlew projects` cannot run here (it needs the network).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tovran-provider-android/needs.hpp"
#include "tovran-provider-android/setup.hpp"
#include "tovran-provider-android/variants.hpp"
#include "tovran-provider-android/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovran::provider::android;

constexpr int MODULES = 300;

struct Build {
  fs::path root;
  std::vector<fs::path> files;  // every file the readers open

  Build() {
    std::string pattern = (fs::temp_directory_path() / "tovran-gradle-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    auto put = [&](const std::string& rel, const std::string& text) {
      const fs::path p = root / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
      files.push_back(p);
    };
    std::string settings = "rootProject.name = \"Big\"\ninclude(\n";
    for (int i = 0; i < MODULES; ++i) settings += "  \":m" + std::to_string(i) + "\",\n";
    settings += ")\n";
    for (int i = 0; i < MODULES; ++i)
      settings += "project(\":m" + std::to_string(i) + "\").projectDir = file(\"modules/group" + std::to_string(i % 10) + "/m" +
                  std::to_string(i) + "\")\n";
    put("settings.gradle.kts", settings);
    put("build.gradle.kts", "plugins { alias(libs.plugins.android.application) apply false }\n");
    put("gradle.properties", "android.compileSdk=34\norg.gradle.jvmargs=-Xmx4g\n");
    put("gradle/libs.versions.toml",
        "[versions]\ncompileSdk = \"35\"\nagp = \"8.5.0\"\n[plugins]\n"
        "android-application = { id = \"com.android.application\", version.ref = \"agp\" }\n"
        "android-library = { id = \"com.android.library\", version.ref = \"agp\" }\n"
        "acme-app = { id = \"acme.android.application\" }\nacme-lib = { id = \"acme.android.library\" }\n");
    put("build-logic/convention/build.gradle.kts",
        "gradlePlugin { plugins {\n  register(\"app\") { id = \"acme.android.application\"; implementationClass = \"AppConvention\" }\n"
        "  register(\"lib\") { id = \"acme.android.library\"; implementationClass = \"LibConvention\" }\n} }\n");
    put("build-logic/convention/src/main/kotlin/AppConvention.kt",
        "class AppConvention : Plugin<Project> { override fun apply(target: Project) {\n"
        "  pluginManager.apply(\"com.android.application\")\n  configureFlavors(this)\n"
        "  buildTypes { create(\"benchmark\") { } }\n  compileSdk = 35\n} }\n");
    put("build-logic/convention/src/main/kotlin/LibConvention.kt",
        "class LibConvention : Plugin<Project> { override fun apply(target: Project) {\n"
        "  pluginManager.apply(\"com.android.library\")\n  compileSdk = libs.versions.compileSdk.get().toInt()\n} }\n");
    put("build-logic/convention/src/main/kotlin/Flavors.kt",
        "fun Project.configureFlavors(ext: Ext) {\n  ext.apply {\n    flavorDimensions += listOf(\"tier\", \"env\")\n"
        "    productFlavors {\n      create(\"free\") { dimension = \"tier\" }\n      create(\"paid\") { dimension = \"tier\" }\n"
        "      create(\"dev\") { dimension = \"env\" }\n      create(\"prod\") { dimension = \"env\" }\n    }\n  }\n}\n");
    put("gradle/common.gradle", "android { defaultConfig { minSdk 24 }\n  buildToolsVersion '34.0.0' }\n");
    put("gradle/signing.gradle", "apply from: \"$rootDir/gradle/common.gradle\"\nandroid { signingConfigs { release { } } }\n");
    for (int i = 0; i < MODULES; ++i) {
      const std::string dir = "modules/group" + std::to_string(i % 10) + "/m" + std::to_string(i) + "/";
      const bool app = i % 10 == 0;
      put(dir + "build.gradle.kts",
          std::string("plugins {\n  alias(libs.plugins.") + (app ? "acme.app" : "acme.lib") + ")\n  id(\"org.jetbrains.kotlin.android\")\n}\n"
          "apply(from = \"$rootDir/gradle/signing.gradle\")\n"
          "android {\n  namespace = \"com.big.m" + std::to_string(i) + "\"\n  compileSdk = libs.versions.compileSdk.get().toInt()\n" +
          (app ? "  defaultConfig { applicationId = \"com.big.m" + std::to_string(i) + "\" }\n" : std::string()) +
          "  buildTypes {\n    release { isMinifyEnabled = true }\n    create(\"staging\") { }\n  }\n}\n"
          "dependencies {\n  implementation(project(\":m" + std::to_string((i + 1) % MODULES) + "\"))\n}\n");
      put(dir + "src/main/AndroidManifest.xml", "<manifest/>\n");
      files.pop_back();  // the manifest is never read
    }
  }
  ~Build() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Build& build() {
  static const Build b;
  return b;
}

// scan and every module's information, applied scripts and conventions merged.
void BM_GradleModules(benchmark::State& state) {
  const Build& b = build();
  for (auto _ : state) {
    const auto ws = workspace::GradleWorkspace::scan(b.root);
    std::size_t infos = 0;
    for (const auto& m : ws.modules) infos += ws.module_info(m).has_value();
    benchmark::DoNotOptimize(infos);
    if (infos != MODULES) state.SkipWithError("unexpected modules");
  }
}
BENCHMARK(BM_GradleModules)->Unit(benchmark::kMillisecond);

// The variant list as the host asks for it: its own scan, every module's information, variants.
void BM_ListVariants(benchmark::State& state) {
  const Build& b = build();
  for (auto _ : state) {
    const auto list = variants::list_variants(b.root);
    benchmark::DoNotOptimize(list.size());
    if (list.size() != 30 * 16) state.SkipWithError("unexpected variants");
  }
}
BENCHMARK(BM_ListVariants)->Unit(benchmark::kMillisecond);

void BM_ProjectNeeds(benchmark::State& state) {
  const Build& b = build();
  for (auto _ : state) {
    const auto needs = setup::project_needs(b.root);
    if (needs.compile_sdks != std::set<std::string>{"34", "35"} || needs.unread_compile_sdks != 0) state.SkipWithError(("unexpected needs: " + std::to_string(needs.compile_sdks.size()) + " " + std::to_string(needs.unread_compile_sdks)).c_str());
    benchmark::DoNotOptimize(needs.unread_compile_sdks);
  }
}
BENCHMARK(BM_ProjectNeeds)->Unit(benchmark::kMillisecond);

// The setup check over the same build with a complete SDK beside it: the needs plus the package
// folders it probes.
void BM_SetupCheck(benchmark::State& state) {
  const Build& b = build();
  const fs::path sdk = b.root / "sdk";
  for (const char* p : {"platforms/android-34/x", "platforms/android-35/x", "build-tools/34.0.0/x", "platform-tools/adb",
                        "emulator/emulator", "licenses/android-sdk-license"}) {
    fs::create_directories((sdk / p).parent_path());
    std::ofstream(sdk / p) << "x";
  }
  setup::SetupInput input{sdk, sdk, b.root.string(), [](const std::string&) { return std::nullopt; }};
  for (auto _ : state) {
    const auto report = setup::check_setup(input);
    if (!report.issues.empty() && report.issues.front().code != "sdk_dir") state.SkipWithError(report.issues.front().message.c_str());
    benchmark::DoNotOptimize(report.issues.size());
  }
}
BENCHMARK(BM_SetupCheck)->Unit(benchmark::kMillisecond);

// The floor: each file of the build, read once from disk with plain streams. Each module's
// information also reads the two scripts it applies, so a model pass opens about three times as
// many files as this floor.
void BM_ReadSameFiles(benchmark::State& state) {
  const Build& b = build();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& f : b.files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      bytes += s.str().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = static_cast<double>(b.files.size());
}
BENCHMARK(BM_ReadSameFiles)->Unit(benchmark::kMillisecond);

}  // namespace
