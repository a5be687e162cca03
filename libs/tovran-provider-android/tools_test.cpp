// Android steps against real child processes: a fake SDK whose adb runs "shell" commands through
// sh with logging stand-ins for the device programs, the real adb from Debian's package, the
// setup check and the built-APK search on fixture folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tovran-provider-android/devices.hpp"
#include "tovran-provider-android/run.hpp"
#include "tovran-provider-android/sdk.hpp"
#include "tovran-provider-android/setup.hpp"
#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::android {
namespace {

using toolchain::Platform;
using toolchain::testing::TempTree;
using Strings = std::vector<std::string>;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void script(const TempTree& t, const std::string& rel, const std::string& body) {
  t.file(rel, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(t / rel, std::filesystem::perms::owner_all);
}

toolchain::ToolchainContext live(const TempTree& home) {
  toolchain::ToolchainContext c;
  c.platform = Platform::linux;
  c.home = home.root();
  c.runner = std::make_shared<const toolchain::Runner>(&proc::execute);
  return c;
}

// A fake device: adb's "shell" hands the rest of its arguments to sh as one command line, as the
// device does, with stand-in programs that log each argument on a line of its own.
class FakeDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"cmd", "am", "monkey", "pidof"})
      script(sdk_, std::string("device/") + program,
             "for a in \"$@\"; do echo \"" + std::string(program) + " [$a]\" >> '" + (sdk_ / "device.log").string() + "'; done\n" +
                 (std::string(program) == "pidof" ? "echo 4242" : std::string(program) == "cmd" ? "echo \"$9\"" : "true"));
    script(sdk_, "platform-tools/adb",
           "shift 2\ncase \"$1\" in shell) shift; PATH='" + (sdk_ / "device").string() + "' exec /bin/sh -c \"$*\";; esac\nexit 1");
  }
  std::filesystem::path adb() const { return sdk_ / "platform-tools/adb"; }
  Strings logged() const {
    Strings out;
    std::istringstream in(slurp(sdk_ / "device.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempTree sdk_, home_;
};

TEST_F(FakeDevice, HostileApplicationIdsReachTheDeviceAsOneWord) {
  const std::string hostile = "com.x'; touch /tmp/owned-by-id; echo '$(id) `id` a b";
  auto context = live(home_);
  EXPECT_EQ(run::app_pid(adb(), context, "S1", hostile), "4242");
  auto launched = run::launch_app(adb(), context, "S1", hostile);
  auto log = logged();
  // pidof got "-s" and the id; the resolver got the id as its last argument; the monkey too.
  EXPECT_EQ(std::count(log.begin(), log.end(), "pidof [" + hostile + "]"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cmd [" + hostile + "]"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "monkey [" + hostile + "]"), 1);
  EXPECT_FALSE(std::filesystem::exists("/tmp/owned-by-id"));
  EXPECT_EQ(launched, run::LaunchResult(run::Launched{std::nullopt}));
}

TEST_F(FakeDevice, ComponentsKeepTheirDollar) {
  // The resolver stand-in echoes its ninth argument (the id); make it print a component instead.
  script(sdk_, "device/cmd", "echo 'com.x/.Main$Inner'");
  auto context = live(home_);
  auto launched = run::launch_app(adb(), context, "S1", "com.x");
  EXPECT_EQ(launched, run::LaunchResult(run::Launched{"com.x/.Main$Inner"}));
  auto log = logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "am [com.x/.Main$Inner]"), log.end());
}

TEST_F(FakeDevice, ACancelledInstallStopsPromptly) {
  script(sdk_, "platform-tools/adb", "exec sleep 60");
  auto context = live(home_);
  std::jthread canceller([cancel = context.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  EXPECT_EQ(run::install_apk(adb(), context, "S1", "/b/app.apk", "com.x"), "Cancelled.");
  auto wait = run::wait_for_device(adb(), context, {"S1", std::nullopt, std::chrono::seconds(60)}, [](const std::string&) {});
  EXPECT_EQ(wait, run::Serial(run::Failed{"Cancelled."}));
}

TEST(RealAdb, FoundAsTheWellKnownDebianSdk) {
  if (!is_executable("/usr/lib/android-sdk/platform-tools/adb")) GTEST_SKIP() << "Debian's adb package is not installed";
  TempTree home;
  auto context = live(home);  // a fresh home and no SDK variables: only the default folders remain
  // adb's server must not start or talk to one on the usual port.
  context.environment = {{"ANDROID_ADB_SERVER_PORT", "5987"}};
  auto found = AndroidToolchainProvider().detect(context);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root_path, "/usr/lib/android-sdk");
  EXPECT_EQ(found->source, toolchain::ToolchainSource::well_known);
  EXPECT_TRUE(found->version && !found->version->empty());
  EXPECT_EQ(*found->version, parse_adb_version(context.try_exec("/usr/lib/android-sdk/platform-tools/adb", {"version"}).value_or("")));
  auto v = AndroidToolchainProvider().validate(*found, context);
  ASSERT_EQ(v.problems.size(), 2u);
  EXPECT_EQ(v.problems[0].severity, toolchain::Severity::info);
  EXPECT_EQ(v.problems[1].severity, toolchain::Severity::info);
}

TEST(SetupCheck, IssueTable) {
  TempTree t;
  const std::string build = "plugins { id(\"com.android.application\") }\nandroid { compileSdk = 34 }\n";
  auto project = [&](const std::string& root, const std::string& props = "") {
    t.file(root + "/settings.gradle.kts", "include(\":app\")\n");
    t.file(root + "/app/build.gradle.kts", build);
    if (!props.empty()) t.file(root + "/local.properties", props);
  };
  auto full_sdk = [&](const std::string& root) {
    for (const char* p : {"platforms/android-34/x", "platform-tools/adb", "emulator/emulator", "licenses/android-sdk-license"})
      t.file(root + "/" + p, "x");
  };
  full_sdk("sdk-ok");
  t.file("sdk-bare/platforms/android-34/x", "x");
  t.dir("sdk-bare/emulator");  // an empty package folder counts as missing
  project("p-ok", "sdk.dir=" + (t / "sdk-ok").string() + "\n");
  project("flutter/android", "sdk.dir=" + (t / "sdk-bare").string() + "\n");
  project("p-broken", "sdk.dir=/nowhere/sdk\n");
  project("p-env");
  project("p-none");
  t.file("plain/README.md");
  struct Case {
    const char* what;
    std::string folder;
    std::optional<std::filesystem::path> detected;
    std::map<std::string, std::string> env;
    Strings codes;
    setup::SdkSource source;
  } cases[] = {
      {"ready", "p-ok", std::nullopt, {}, {}, setup::SdkSource::local_properties},
      {"android folder, bare SDK", "flutter", std::nullopt, {}, {"missing_package", "no_emulator", "licenses"},
       setup::SdkSource::local_properties},
      {"broken entry skips the environment", "p-broken", t / "sdk-ok", {{"ANDROID_HOME", (t / "sdk-ok").string()}}, {"sdk_dir"},
       setup::SdkSource::none},
      {"from ANDROID_SDK_ROOT", "p-env", std::nullopt, {{"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", (t / "sdk-ok").string()}}, {},
       setup::SdkSource::environment},
      {"nothing anywhere", "p-none", std::nullopt, {}, {"no_sdk", "sdk_dir", "missing_package"}, setup::SdkSource::none},
      {"no Gradle build", "plain", std::nullopt, {}, {}, setup::SdkSource::none},
  };
  for (const auto& c : cases) {
    setup::SetupInput input;
    input.install_to = t / "default-sdk";
    input.detected_sdk = c.detected;
    input.project = (t / c.folder).string();
    input.env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto report = setup::check_setup(input);
    Strings codes;
    for (const auto& i : report.issues) codes.push_back(i.code);
    EXPECT_EQ(codes, c.codes) << c.what;
    EXPECT_EQ(report.sdk_source, c.source) << c.what;
  }
  setup::SetupInput none{t / "default-sdk", std::nullopt, (t / "p-none").string(), [](const std::string&) { return std::nullopt; }};
  auto r = setup::check_setup(none);
  EXPECT_EQ(r.issues[1].message, "local.properties will need sdk.dir once the SDK is installed.");
  EXPECT_EQ(r.issues[1].sdk_dir, t / "default-sdk");
  EXPECT_EQ(r.issues[2].message, "Android SDK Platform 34 is not installed. The project compiles against it.");
  EXPECT_EQ(r.issues[2].packages, Strings{"platforms/android-34"});
  EXPECT_EQ(r.install_to, t / "default-sdk");
  setup::SetupInput broken{t / "default-sdk", t / "sdk-ok", (t / "p-broken").string(), [](const std::string&) { return std::nullopt; }};
  r = setup::check_setup(broken);
  EXPECT_EQ(r.issues[0].message, "local.properties points the build at /nowhere/sdk, which does not exist.");
  EXPECT_EQ(r.sdk, t / "sdk-ok");
  EXPECT_EQ(setup::gradle_root(t / "flutter"), t / "flutter/android");
}

TEST(SetupCheck, LocalPropertiesValues) {
  struct Case {
    const char* text;
    std::optional<std::string> dir;
  } cases[] = {
      {"sdk.dir=/opt/sdk\n", "/opt/sdk"},
      {"# comment\r\n  sdk.dir : /a b \r\n", "/a b"},
      {"sdk.dir=C\\:\\\\Users\\\\me\\\\sdk\n", "C:\\Users\\me\\sdk"},
      {"sdk.dir=\\\nsdk.dir=/second\n", "/second"},
      {"sdk.dir=/x\\\n", "/x"},
      {"sdk.dirx=/no\nsdk.dir\nsdk.dir=  \n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = setup::local_sdk_dir(c.text);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.dir) << c.text;
  }
  EXPECT_EQ(setup::package_label("build-tools/34.0.0"), "Android SDK Build-Tools 34.0.0");
  EXPECT_EQ(setup::package_label("ndk/26.1"), "NDK 26.1");
  EXPECT_EQ(setup::package_label("emulator"), "Android Emulator");
  EXPECT_EQ(setup::package_label("other"), "other");
}

TEST(SetupCheck, HostileLocalPropertiesDoNotBlock) {
  TempTree t;
  t.file("settings.gradle", "");
  ASSERT_EQ(::mkfifo((t / "local.properties").c_str(), 0600), 0);
  setup::SetupInput input{t / "sdk", std::nullopt, t.root().string(), [](const std::string&) { return std::nullopt; }};
  EXPECT_EQ(setup::check_setup(input).issues.front().code, "no_sdk");
  std::filesystem::remove(t / "local.properties");
  t.link("local.properties", "/dev/zero");
  EXPECT_EQ(setup::check_setup(input).issues.front().code, "no_sdk");
}

TEST(ApkOutput, RedirectListingsAndAbis) {
  TempTree m;
  const std::string listing = R"({"applicationId":"com.x","variantName":"freeDebug","elements":[
    {"outputFile":"app-arm64.apk","filters":[{"filterType":"ABI","value":"arm64-v8a"}]},
    {"outputFile":"app-x86_64.apk","filters":[{"filterType":"DENSITY","value":"x"},{"filterType":"ABI","value":"x86_64"}]},
    {"outputFile":"missing.apk"}]})";
  m.file("build/outputs/apk/free/debug/output-metadata.json", listing);
  m.file("build/outputs/apk/free/debug/app-arm64.apk", "apk");
  m.file("build/outputs/apk/free/debug/app-x86_64.apk", "apk");
  m.file("build/outputs/apk/paid/debug/output-metadata.json",
         R"({"applicationId":"com.x.paid","variantName":"paidDebug","elements":[{"outputFile":"p.apk"}]})");
  m.file("build/outputs/apk/paid/debug/p.apk", "apk");
  m.file("build/outputs/apk/a/b/c/d/output-metadata.json", R"({"applicationId":"deep","variantName":"deep","elements":[]})");

  auto got = run::read_apk_output(m.root(), "FREEDEBUG", {"x86_64", "arm64-v8a"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->application_id, "com.x");
  EXPECT_EQ(got->apk, m / "build/outputs/apk/free/debug/app-x86_64.apk");
  EXPECT_FALSE(run::read_apk_output(m.root(), "freeDebug", {"armeabi-v7a"})) << "two filtered candidates, none fits";
  EXPECT_EQ(run::read_apk_output(m.root(), "paidDebug", {})->apk, m / "build/outputs/apk/paid/debug/p.apk");
  EXPECT_FALSE(run::read_apk_output(m.root(), "deep", {})) << "four levels below apk is too deep";

  // The IDE redirect file wins and is read relative to its own folder.
  m.file("build/intermediates/apk_ide_redirect_file/freeDebug/createFreeDebugApkListingFileRedirect/redirect.txt",
         "#- File Locator -\nlistingFile=../../../../outputs/apk/paid/debug/output-metadata.json\n");
  got = run::read_apk_output(m.root(), "freedebug", {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->application_id, "com.x.paid");

  TempTree single;
  single.file("build/outputs/apk/debug/output-metadata.json",
              R"({"applicationId":"one","elements":[{"outputFile":"a.apk","filters":[{"filterType":"ABI","value":"x86"}]}]})");
  single.file("build/outputs/apk/debug/a.apk", "apk");
  EXPECT_EQ(run::read_apk_output(single.root(), "release", {"arm64-v8a"})->application_id, "one")
      << "the only listing, and a single filtered element, are taken anyway";
  TempTree fifo;
  fifo.dir("build/outputs/apk/debug");
  ASSERT_EQ(::mkfifo((fifo / "build/outputs/apk/debug/output-metadata.json").c_str(), 0600), 0);
  EXPECT_FALSE(run::read_apk_output(fifo.root(), "debug", {}));
}

}  // namespace
}  // namespace tovran::provider::android
