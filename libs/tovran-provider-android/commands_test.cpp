// Every command the Android devices and run steps make, with its options, and how each answer is
// read, against a scripted runner.

#include <gtest/gtest.h>

#include <thread>

#include "tovran-provider-android/devices.hpp"
#include "tovran-provider-android/run.hpp"
#include "tovran-provider-android/sdk.hpp"
#include "tovran-toolchain/test_runner.hpp"
#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::android {
namespace {

using toolchain::Platform;
using toolchain::ToolchainInstallation;
using toolchain::testing::Scripted;
using toolchain::testing::TempTree;
using Strings = std::vector<std::string>;

proc::ExecResult ok(std::string out = "", std::string err = "") { return {std::move(out), std::move(err), 0, false}; }
proc::ExecResult failed(int code, std::string out = "", std::string err = "") { return {std::move(out), std::move(err), code, false}; }

ToolchainInstallation sdk(std::initializer_list<const char*> tools) {
  ToolchainInstallation i;
  i.toolchain_id = "android";
  i.root_path = "/sdk";
  for (const char* t : tools) i.tools[t] = std::string("/sdk/") + t;
  return i;
}

TEST(AndroidCommands, EachRunHasItsLineTimeoutCapAndCancel) {
  const auto full = sdk({"adb", "emulator", "avdmanager"});
  struct Case {
    const char* what;
    std::function<void(const toolchain::ToolchainContext&)> call;
    Strings lines;
    std::vector<int> timeouts;
  } cases[] = {
      {"devices", [&](auto& c) { devices::list_devices(full, c); }, {"/sdk/adb devices -l"}, {10}},
      {"avds, falling back when avdmanager fails", [&](auto& c) { devices::list_avds(full, c); },
       {"/sdk/avdmanager list avd", "/sdk/emulator -list-avds"}, {20, 15}},
      {"avd fallback", [](auto& c) { devices::list_avds(sdk({"emulator"}), c); }, {"/sdk/emulator -list-avds"}, {15}},
      {"stop", [&](auto& c) { devices::stop_emulator(full, "emulator-5554", c); }, {"/sdk/adb -s emulator-5554 emu kill"}, {10}},
      {"profile", [](auto& c) { run::device_profile("/a/adb", c, "S1"); }, {"/a/adb -s S1 shell getprop"}, {10}},
      {"install", [](auto& c) { run::install_apk("/a/adb", c, "S1", "/b/app.apk", "com.x"); },
       {"/a/adb -s S1 install -r -t /b/app.apk"}, {300}},
      // Programs, serials and files whose names are not UTF-8 go to the runner as their bytes.
      {"install, bytes that are not UTF-8", [](auto& c) { run::install_apk("/a\xFF/adb", c, "S\xFE", "/b\xE9/app.apk", "com.x"); },
       {"/a\xFF/adb -s S\xFE install -r -t /b\xE9/app.apk"}, {300}},
      {"launch", [](auto& c) { run::launch_app("/a/adb", c, "S1", "com.x"); },
       {"/a/adb -s S1 shell cmd package resolve-activity --brief -a android.intent.action.MAIN -c android.intent.category.LAUNCHER 'com.x'",
        "/a/adb -s S1 shell monkey -p 'com.x' -c android.intent.category.LAUNCHER 1"},
       {20, 30}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.otherwise(failed(1));
    auto context = s.context(Platform::linux);
    c.call(context);
    auto calls = s.calls();
    EXPECT_EQ(s.lines(), c.lines) << c.what;
    for (std::size_t i = 0; i < calls.size() && i < c.timeouts.size(); ++i) {
      EXPECT_EQ(calls[i].options.timeout, std::chrono::seconds(c.timeouts[i])) << c.what;
      EXPECT_EQ(calls[i].options.max_output, 8u * 1024 * 1024) << c.what;
      EXPECT_TRUE(calls[i].options.env.empty()) << c.what;
      EXPECT_FALSE(calls[i].options.cwd) << c.what;
      ASSERT_TRUE(calls[i].options.cancel) << c.what;
    }
    context.cancel.cancel();
    EXPECT_TRUE(calls.front().options.cancel->is_cancelled()) << c.what << ": the run holds the context's cancel";
  }
}

TEST(AndroidCommands, ListTargetsEnrichesDevicesAndMergesEmulators) {
  Scripted s;
  s.on("/sdk/adb devices -l",
       ok("List of devices attached\nemulator-5554 device product:sdk model:sdk_phone device:emu64a\n"
          "R58 device usb:1 model:SM_G991B\nZZ offline\nemulator-5556 offline\n"))
      .on("/sdk/adb -s R58 shell getprop", ok("[ro.product.model]: [Galaxy S21]\n[ro.build.version.release]: [14]\n[ro.build.version.sdk]: [34]\n"))
      .on("/sdk/adb -s emulator-5554 emu avd name", ok("Pixel_7\r\nOK\r\n"))
      .on("/sdk/adb -s emulator-5556 emu avd name", ok("OK\n"))
      .on("/sdk/avdmanager list avd", ok("Available Android Virtual Devices:\n    Name: Pixel_7\n    Based on: Android 14.0 (U) Tag/ABI: x\n"
                                         "---\n    Name: Tablet\n"));
  auto c = s.context(Platform::linux);
  auto targets = devices::list_targets(sdk({"adb", "avdmanager"}), c);
  Strings got;
  for (const auto& t : targets) got.push_back(t.id + "|" + t.name + "|" + t.description.value_or("-"));
  EXPECT_EQ(got, (Strings{"R58|Galaxy S21|Android 14 (API 34)", "ZZ|ZZ|-", "avd:Pixel_7|Pixel 7|Android 14.0",
                          "avd:Tablet|Tablet|-", "emulator-5556|emulator-5556|-"}));
  EXPECT_EQ(targets[0].metadata.at("ro.build.version.sdk"), "34");
  EXPECT_EQ(targets[2].metadata.at("serial"), "emulator-5554");
  EXPECT_EQ(targets[2].state, toolchain::RunTargetState::online);
  const auto lines = s.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "/sdk/adb -s ZZ shell getprop"), 0) << "offline devices are not asked";
}

TEST(AndroidCommands, ListTargetsEndsByItsDeadline) {
  std::string listing = "List of devices attached\n";
  for (int i = 0; i < 300; ++i) listing += "S" + std::to_string(i) + " device\nemulator-" + std::to_string(i) + " device\n";
  const auto full = sdk({"adb", "avdmanager"});

  // Time already gone: no tool runs at all.
  Scripted none;
  none.otherwise(ok(listing));
  EXPECT_TRUE(devices::list_targets(full, none.context(Platform::linux), std::chrono::steady_clock::now()).empty());
  EXPECT_EQ(none.calls().size(), 0u);

  // Every question answered slowly: the runs stop at the deadline, far short of one per device,
  // none is given longer than the time left, and the devices are still listed as adb gave them.
  Scripted slow;
  slow.on("/sdk/adb devices -l", ok(listing)).otherwise(ok()).also([](const auto& call) {
    if (call.args.front() == "-s") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const auto budget = std::chrono::milliseconds(300);
  const auto targets = devices::list_targets(full, slow.context(Platform::linux), std::chrono::steady_clock::now() + budget);
  EXPECT_EQ(targets.size(), 256u);
  const auto calls = slow.calls();
  EXPECT_LT(calls.size(), 100u);
  for (const auto& call : calls) EXPECT_LE(call.options.timeout, budget) << call.line();
}

TEST(AndroidCommands, AvdFallbackReadsIniFiles) {
  TempTree home;
  home.file(".android/avd/Pixel_7.ini", "avd.ini.encoding=UTF-8\ntarget=android-34\n");
  home.file("custom/Tablet.ini", "target=Google APIs\n");
  Scripted s;
  s.on("/sdk/emulator -list-avds", ok("Pixel_7\nTablet\n"));
  auto c = s.context(Platform::linux);
  c.home = home.root();
  for (const char* avd_home : {"", "custom"}) {
    c.environment = {{"ANDROID_AVD_HOME", *avd_home ? (home / avd_home).string() : ""}};
    auto avds = devices::list_avds(sdk({"emulator"}), c);
    ASSERT_EQ(avds.size(), 2u);
    if (!*avd_home) {
      EXPECT_EQ(avds[0].description, "API 34");
      EXPECT_EQ(avds[0].metadata.at("Based on"), "API 34");
      EXPECT_FALSE(avds[1].description);
    } else {
      EXPECT_FALSE(avds[0].description);
      EXPECT_EQ(avds[1].description, "Google APIs");
    }
  }
  Scripted empty;
  empty.on("/sdk/avdmanager list avd", ok("Available Android Virtual Devices:\n"));
  auto ce = empty.context(Platform::linux);
  EXPECT_TRUE(devices::list_avds(sdk({"avdmanager", "emulator"}), ce).empty());
  EXPECT_EQ(empty.lines(), Strings{"/sdk/avdmanager list avd"}) << "a succeeding avdmanager is not second-guessed";
}

TEST(AndroidCommands, StopAndLaunchLine) {
  struct Case {
    proc::ExecResult answer;
    std::optional<std::string> error;
  } cases[] = {
      {ok(), std::nullopt},
      {{"", "", 0, true}, std::nullopt},
      {failed(1, "", "\nerror: no devices/emulators found\n"), "error: no devices/emulators found"},
      {failed(1, " out line ", ""), "out line"},
      {failed(1), "adb could not stop emulator-5554."},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.otherwise(c.answer);
    auto ctx = s.context(Platform::linux);
    EXPECT_EQ(devices::stop_emulator(sdk({"adb"}), "emulator-5554", ctx), c.error);
  }
  Scripted none;
  auto cn = none.context(Platform::linux);
  EXPECT_EQ(devices::stop_emulator(sdk({}), "x", cn), "adb is not available.");
  auto launch = devices::emulator_launch(sdk({"emulator"}), "Pixel_7");
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, (devices::EmulatorCommand{"/sdk/emulator", {"-avd", "Pixel_7"}, "/sdk"}));
  EXPECT_FALSE(devices::emulator_launch(sdk({"adb"}), "Pixel_7"));
}

TEST(WaitForDevice, MatchesTheAvdAnnouncesOnceAndStops) {
  // The emulator appears on the second pass, boots on the third.
  int pass = 0;
  Scripted s;
  s.also([&](const toolchain::testing::Call& call) {
    if (call.args == Strings{"devices"}) ++pass;
  });
  auto c = s.context(Platform::linux);
  c.runner = std::make_shared<const toolchain::Runner>(
      [&, inner = c.runner](const std::string& p, const Strings& a, const proc::ExecOptions& o) {
        (*inner)(p, a, o);
        if (a == Strings{"devices"})
          return pass == 1 ? ok("List of devices attached\n") : ok("List of devices attached\nemulator-5554\tdevice\n");
        if (a == Strings{"-s", "emulator-5554", "emu", "avd", "name"}) return ok("Pixel_7\nOK\n");
        return ok(pass >= 3 ? "1\n" : "\n");
      });
  Strings progress;
  run::WaitRequest request{std::nullopt, "Pixel_7", std::chrono::seconds(20)};
  auto result = run::wait_for_device("/a/adb", c, request, [&](const std::string& l) { progress.push_back(l); });
  EXPECT_EQ(result, run::Serial("emulator-5554"));
  EXPECT_EQ(progress, Strings{"emulator-5554 attached, waiting for Android to finish starting"});
  const auto lines = s.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "/a/adb -s emulator-5554 emu avd name"), 1) << "matched once";
}

TEST(WaitForDevice, Failures) {
  struct Case {
    const char* what;
    run::WaitRequest request;
    proc::ExecResult devices;
    bool cancel;
    std::string error;
  } cases[] = {
      {"nothing to wait for", {std::nullopt, std::nullopt, std::chrono::seconds(5)}, ok(), false,
       "Tovran does not know which device to wait for."},
      {"unauthorised", {"R58", std::nullopt, std::chrono::seconds(5)}, ok("R58 unauthorized usb:1\n"), false,
       "The device has not authorised this computer. Accept the USB debugging prompt on it."},
      {"emulator never came", {std::nullopt, "Pixel_7", std::chrono::milliseconds(300)}, ok("\n"), false,
       "The emulator did not start in time."},
      {"device never booted", {"R58", std::nullopt, std::chrono::milliseconds(300)}, ok("R58 offline\n"), false,
       "The device did not finish booting in time."},
      {"cancelled", {"R58", std::nullopt, std::chrono::seconds(30)}, ok("R58 offline\n"), true, "Cancelled."},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.on("/a/adb devices", c.devices).otherwise(ok("0"));
    auto ctx = s.context(Platform::linux);
    if (c.cancel) {
      std::thread([cancel = ctx.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.cancel();
      }).detach();
    }
    auto r = run::wait_for_device("/a/adb", ctx, c.request, [](const std::string&) {});
    EXPECT_EQ(r, run::Serial(run::Failed{c.error})) << c.what;
    if (!c.request.serial && !c.request.avd) {
      EXPECT_TRUE(s.calls().empty()) << c.what;
    }
  }
}

TEST(InstallAndLaunch, Answers) {
  struct Install {
    proc::ExecResult answer;
    std::optional<std::string> error;
  } installs[] = {
      {ok("Performing Streamed Install\nSuccess\n"), std::nullopt},
      {ok("Success\n", "Failure [INSTALL_FAILED_TEST_ONLY]"), "The device refused a test-only APK. Update adb (platform-tools)."},
      {failed(1, "Success\n"), "Installing com.x on S1 failed: Success"},
      {{"", "", std::nullopt, true}, "Cancelled."},
      {failed(1), "Installing com.x on S1 failed: adb did not say why"},
  };
  for (const auto& c : installs) {
    Scripted s;
    s.otherwise(c.answer);
    auto ctx = s.context(Platform::linux);
    EXPECT_EQ(run::install_apk("/a/adb", ctx, "S1", "/b/app.apk", "com.x"), c.error) << c.answer.stdout_text;
  }

  const std::string resolve =
      "/a/adb -s S1 shell cmd package resolve-activity --brief -a android.intent.action.MAIN -c android.intent.category.LAUNCHER 'com.x'";
  const std::string start =
      "/a/adb -s S1 shell am start -n com.x/.Main\\$Inner -a android.intent.action.MAIN -c android.intent.category.LAUNCHER";
  const std::string monkey = "/a/adb -s S1 shell monkey -p 'com.x' -c android.intent.category.LAUNCHER 1";
  struct Launch {
    const char* what;
    std::optional<proc::ExecResult> resolved, started, monkeyed;
    run::LaunchResult result;
    Strings lines;
  } launches[] = {
      {"resolved and started", ok("com.x/.Main$Inner\n"), ok("Starting: Intent"), {}, run::Launched{"com.x/.Main$Inner"}, {resolve, start}},
      {"start printed an error", ok("com.x/.Main$Inner\n"), ok("Error: Activity not started"), ok(), run::Launched{"com.x/.Main$Inner"},
       {resolve, start, monkey}},
      {"no activity", ok("No activity found\n"), {}, ok("** No activities found to run, monkey aborted."),
       run::Failed{"com.x is installed on S1, but it has no launchable activity."}, {resolve, monkey}},
      {"monkey only", failed(255), {}, ok("Events injected: 1"), run::Launched{std::nullopt}, {resolve, monkey}},
      {"not installed", failed(255), {}, failed(252), run::Failed{"com.x could not be started on S1. It may not be installed."},
       {resolve, monkey}},
  };
  for (const auto& c : launches) {
    Scripted s;
    if (c.resolved) s.on(resolve, *c.resolved);
    if (c.started) s.on(start, *c.started);
    if (c.monkeyed) s.on(monkey, *c.monkeyed);
    s.otherwise(failed(1));
    auto ctx = s.context(Platform::linux);
    EXPECT_EQ(run::launch_app("/a/adb", ctx, "S1", "com.x"), c.result) << c.what;
    EXPECT_EQ(s.lines(), c.lines) << c.what;
  }
}

TEST(AppPid, FirstNumericWordOrNothing) {
  Scripted s;
  s.on("/a/adb -s S1 shell pidof -s 'com.x'", ok("1234 5678\n"));
  auto c = s.context(Platform::linux);
  EXPECT_EQ(run::app_pid("/a/adb", c, "S1", "com.x"), "1234");
  Scripted none;
  none.otherwise(ok("\n"));
  auto cn = none.context(Platform::linux);
  EXPECT_EQ(run::app_pid("/a/adb", cn, "S1", "com.x"), std::nullopt);
  EXPECT_EQ(none.calls().size(), 20u);
  Scripted cancelled;
  auto cc = cancelled.context(Platform::linux);
  cc.cancel.cancel();
  EXPECT_EQ(run::app_pid("/a/adb", cc, "S1", "com.x"), std::nullopt);
  EXPECT_TRUE(cancelled.calls().empty());
}

TEST(SdkDetection, CandidatesInOrderAbsoluteOnly) {
  TempTree t;
  auto make_sdk = [&](const std::string& root, bool emulator) {
    t.file(root + "/platform-tools/adb", "#!/bin/sh\n");
    std::filesystem::permissions(t / (root + "/platform-tools/adb"), std::filesystem::perms::owner_all);
    if (emulator) {
      t.file(root + "/emulator/emulator", "");
      std::filesystem::permissions(t / (root + "/emulator/emulator"), std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
  };
  make_sdk("home-sdk", true);
  t.file("noexec/platform-tools/adb", "");
  t.dir("dir/platform-tools/adb");
  make_sdk("home/Library/Android/sdk", false);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Platform platform;
    std::optional<std::string> root;
    toolchain::ToolchainSource source;
  } cases[] = {
      {"home after a root without adb", {{"ANDROID_SDK_ROOT", (t / "noexec").string()}, {"ANDROID_HOME", (t / "home-sdk").string()}},
       Platform::linux, (t / "home-sdk").string(), toolchain::ToolchainSource::environment},
      {"a folder named adb", {{"ANDROID_SDK_ROOT", (t / "dir").string()}, {"ANDROID_HOME", (t / "home-sdk").string()}},
       Platform::linux, (t / "home-sdk").string(), toolchain::ToolchainSource::environment},
      {"macOS default", {}, Platform::macos, (t / "home/Library/Android/sdk").string(), toolchain::ToolchainSource::well_known},
      {"windows without LOCALAPPDATA", {}, Platform::windows, std::nullopt, toolchain::ToolchainSource::path},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.otherwise(ok("Android Debug Bridge version 1.0.41\nVersion 34.0.4-10411341\n"));
    auto ctx = s.context(c.platform);
    ctx.environment = c.env;
    ctx.home = t / "home";
    auto found = AndroidToolchainProvider().detect(ctx);
    ASSERT_EQ(bool(found), bool(c.root)) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->root_path, *c.root) << c.what;
    EXPECT_EQ(found->source, c.source) << c.what;
    EXPECT_EQ(found->version, "34.0.4");
  }

  // An empty or relative variable names the host's working folder: never a candidate. Without
  // one on macOS with an empty home, nothing is found and nothing runs.
  TempTree cwd_sdk;
  Scripted s;
  auto ctx = s.context(Platform::macos);
  ctx.environment = {{"ANDROID_SDK_ROOT", ""}, {"ANDROID_HOME", "relative/sdk"}};
  ctx.home = "";
  EXPECT_FALSE(AndroidToolchainProvider().detect(ctx));
  EXPECT_TRUE(s.calls().empty());

  auto v = AndroidToolchainProvider().validate(sdk({"adb"}), ctx);
  ASSERT_EQ(v.problems.size(), 2u);
  EXPECT_EQ(v.problems[0].message, "The Android emulator is not installed.");
  EXPECT_EQ(v.problems[1].remedy, "Install the \"Android SDK Command-line Tools\" package.");
  EXPECT_TRUE(v.valid);
  EXPECT_TRUE(AndroidToolchainProvider().validate(sdk({"adb", "emulator", "sdkmanager"}), ctx).problems.empty());
}

}  // namespace
}  // namespace tovran::provider::android
