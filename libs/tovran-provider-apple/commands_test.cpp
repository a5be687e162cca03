// Every command the Apple library runs, exactly, and how each answer is read, against a scripted
// runner on a macOS context.

#include <gtest/gtest.h>

#include "tovran-provider-apple/apple.hpp"
#include "tovran-provider-apple/devices.hpp"
#include "tovran-provider-apple/run.hpp"
#include "tovran-provider-apple/setup.hpp"
#include "tovran-toolchain/test_runner.hpp"

namespace tovran::provider::apple {
namespace {

using toolchain::testing::exited;
using toolchain::testing::killed_run;
using toolchain::testing::Scripted;


using Strings = std::vector<std::string>;
using std::chrono::seconds;

toolchain::Project xcode_project() {
  toolchain::Project p{"p", "/work/App", "App", {}};
  auto m = toolchain::ProjectMatch::make("apple", 1.0f);
  m.metadata = {{"container", "App.xcodeproj"}, {"containerKind", "project"}};
  p.matches.push_back(m);
  return p;
}

TEST(AppleCommands, EachOperationRunsItsCommandLineWithItsOptions) {
  struct Case {
    const char* what;
    std::function<void(const toolchain::ToolchainContext&)> call;
    const char* line;
    int timeout_s;
    std::optional<std::string> cwd;
  } cases[] = {
      {"simulators", [](auto& c) { devices::list_simulators(c); }, "/usr/bin/xcrun simctl list devices --json", 20, {}},
      {"boot", [](auto& c) { devices::boot_simulator("U1", false, c); }, "/usr/bin/xcrun simctl boot U1", 120, {}},
      {"shutdown", [](auto& c) { devices::shutdown_simulator("U1", c); }, "/usr/bin/xcrun simctl shutdown U1", 60, {}},
      {"variants", [](auto& c) { devices::list_variants(xcode_project(), c); },
       "/usr/bin/xcodebuild -project /work/App/App.xcodeproj -list -json", 60, "/work/App"},
      {"install device", [](auto& c) { run::install_app(true, "D1", "/b/App.app", c); },
       "/usr/bin/xcrun devicectl device install app --device D1 /b/App.app", 600, {}},
      {"install simulator", [](auto& c) { run::install_app(false, "U1", "/b/App.app", c); },
       "/usr/bin/xcrun simctl install U1 /b/App.app", 300, {}},
      {"launch device", [](auto& c) { run::launch_app(true, "D1", "com.x", c); },
       "/usr/bin/xcrun devicectl device process launch --device D1 com.x", 180, {}},
      {"launch simulator", [](auto& c) { run::launch_app(false, "U1", "com.x", c); }, "/usr/bin/xcrun simctl launch U1 com.x",
       300, {}},
      {"wait", [](auto& c) { run::wait_for_simulator("U1", c); }, "/usr/bin/xcrun simctl bootstatus U1 -b", 300, {}},
      {"show", [](auto& c) { run::show_simulator(c); }, "/usr/bin/open -a Simulator", 20, {}},
      {"product", [](auto& c) { run::product_info({"-scheme", "App"}, "/work/App", c); },
       "/usr/bin/xcodebuild -scheme App -showBuildSettings -json", 180, "/work/App"},
      {"validate", [](auto& c) { AppleToolchainProvider().validate({}, c); }, "/usr/bin/xcodebuild -checkFirstLaunchStatus", 30,
       {}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.otherwise(exited(0));
    auto context = s.context();
    c.call(context);
    auto calls = s.calls();
    ASSERT_FALSE(calls.empty()) << c.what;
    const auto& first = calls.front();
    EXPECT_EQ(first.line(), c.line) << c.what;
    EXPECT_EQ(first.options.timeout, seconds(c.timeout_s)) << c.what;
    EXPECT_EQ(first.options.cwd, c.cwd) << c.what;
    EXPECT_EQ(first.options.max_output, 8u * 1024 * 1024) << c.what;
    EXPECT_TRUE(first.options.env.empty()) << c.what;
    ASSERT_TRUE(first.options.cancel) << c.what;
    context.cancel.cancel();
    EXPECT_TRUE(first.options.cancel->is_cancelled()) << c.what << ": the run holds a clone of the context's cancel";
  }
}

TEST(AppleCommands, BootAndShutdownAnswers) {
  struct Case {
    bool boot;
    proc::ExecResult answer;
    std::optional<std::string> error;
  } cases[] = {
      {true, exited(0), std::nullopt},
      {true, exited(149, "", "Unable to boot device in current state: BOOTED"), std::nullopt},
      {true, {"", "Current State: Booted", std::nullopt, true}, std::nullopt},
      {true, exited(1), "The simulator could not be booted."},
      {true, exited(1, "", "\n  \n  Invalid device: U1  \nmore"), "Invalid device: U1"},
      {false, exited(0), std::nullopt},
      {false, exited(149, "", "Unable to shutdown device in current state: SHUTDOWN"), std::nullopt},
      {false, exited(1, "out only", ""), "The simulator could not be shut down."},
      {false, exited(1, "", "No such device"), "No such device"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.otherwise(c.answer);
    auto context = s.context();
    auto got = c.boot ? devices::boot_simulator("U1", false, context) : devices::shutdown_simulator("U1", context);
    EXPECT_EQ(got, c.error) << c.answer.stderr_text;
  }
}

TEST(AppleCommands, BootWithShowBringsTheSimulatorForwardOnlyWhenGood) {
  Scripted good;
  good.on("/usr/bin/xcrun simctl boot U1", exited(164, "", "current state: Booted"))
      .on("/usr/bin/open -a Simulator", exited(1));
  auto c1 = good.context();
  EXPECT_EQ(devices::boot_simulator("U1", true, c1), std::nullopt);
  EXPECT_EQ(good.lines(), (Strings{"/usr/bin/xcrun simctl boot U1", "/usr/bin/open -a Simulator",
                                   "/usr/bin/open -b com.apple.dt.Devices"}));

  Scripted bad;
  bad.otherwise(exited(1, "", "nope"));
  auto c2 = bad.context();
  EXPECT_EQ(devices::boot_simulator("U1", true, c2), "nope");
  EXPECT_EQ(bad.lines(), (Strings{"/usr/bin/xcrun simctl boot U1"}));

  Scripted shown;
  shown.otherwise(exited(0));
  auto c3 = shown.context();
  run::show_simulator(c3);
  EXPECT_EQ(shown.lines(), (Strings{"/usr/bin/open -a Simulator"}));
}

TEST(AppleCommands, SimulatorLaunchChain) {
  const std::string launch = "/usr/bin/xcrun simctl launch U1 com.x.app";
  const std::string check = "/usr/bin/xcrun simctl spawn U1 launchctl list";
  struct Case {
    const char* what;
    proc::ExecResult launch_answer;
    std::optional<proc::ExecResult> check_answer;
    bool cancel;
    std::optional<std::string> error;
    Strings lines;
  } cases[] = {
      {"ok", exited(0), {}, false, std::nullopt, {launch}},
      {"listed", exited(1, "", "timed out"),
       exited(0, "PID\tStatus\tLabel\r\n12\t0\tUIKitApplication:com.x.app[a1b2][rb-legacy]\r\n"), false, std::nullopt,
       {launch, check}},
      {"listed but check failed", exited(1, "", "failed"), exited(1, "UIKitApplication:com.x.app[1]"), false, "failed",
       {launch, check}},
      {"other app", exited(1, "", "failed\n"), exited(0, "UIKitApplication:com.x.apple[1]"), false, "failed", {launch, check}},
      {"stopped", killed_run(), {}, true, "The launch was stopped.", {launch}},
      {"too long", killed_run("late"), exited(0, "nothing"), false,
       "The simulator took too long to start the app. Run it again.", {launch, check}},
      {"fallback", exited(3), exited(0), false, "The app could not be launched.", {launch, check}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.on(launch, c.launch_answer);
    if (c.check_answer) s.on(check, *c.check_answer);
    auto context = s.context();
    if (c.cancel) context.cancel.cancel();
    EXPECT_EQ(run::launch_app(false, "U1", "com.x.app", context), c.error) << c.what;
    EXPECT_EQ(s.lines(), c.lines) << c.what;
  }
}

TEST(AppleCommands, OutcomeAndStepFallbacks) {
  EXPECT_EQ(run::outcome(exited(0, "", "warning"), "f"), std::nullopt);
  EXPECT_EQ(run::outcome(exited(2, "", " \r\n\tfirst \r\nsecond"), "f"), "first");
  EXPECT_EQ(run::outcome(exited(2, "stdout is not read"), "f"), "f");
  EXPECT_EQ(run::outcome(killed_run(), "f"), "f");
  EXPECT_EQ(run::outcome({}, "f"), "f");

  struct Case {
    std::function<std::optional<std::string>(const toolchain::ToolchainContext&)> step;
    const char* fallback;
  } cases[] = {
      {[](auto& c) { return run::install_app(true, "D", "/a.app", c); },
       "The app could not be installed on the device. Check that it is unlocked and trusted."},
      {[](auto& c) { return run::install_app(false, "U", "/a.app", c); }, "The app could not be installed."},
      {[](auto& c) { return run::launch_app(true, "D", "b", c); }, "The app could not be launched."},
      {[](auto& c) { return run::wait_for_simulator("U", c); }, "The simulator did not finish booting."},
  };
  for (const auto& c : cases) {
    Scripted empty, said;
    empty.otherwise(exited(1));
    said.otherwise(exited(1, "", "\nDevice is locked.\n"));
    auto ce = empty.context(), cs = said.context();
    EXPECT_EQ(c.step(ce), c.fallback);
    EXPECT_EQ(c.step(cs), "Device is locked.");
  }
}

TEST(AppleCommands, ProductInfoAndVariantsReadSuccessfulRunsOnly) {
  Scripted s;
  s.on("/usr/bin/xcodebuild -workspace /w/A.xcworkspace -scheme A -showBuildSettings -json",
       exited(0, R"([{"buildSettings":{"TARGET_BUILD_DIR":"/d","FULL_PRODUCT_NAME":"A.app","PRODUCT_BUNDLE_IDENTIFIER":"a"}}])"));
  auto c = s.context();
  auto info = run::product_info({"-workspace", "/w/A.xcworkspace", "-scheme", "A"}, "/w", c);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, "/d/A.app");
  EXPECT_EQ(run::product_info({"-scheme", "A"}, "/w", c), std::nullopt);

  Scripted v;
  v.on("/usr/bin/xcodebuild -project /work/App/App.xcodeproj -list -json",
       exited(0, R"({"project":{"schemes":["App"],"configurations":["Debug"]}})"));
  auto cv = v.context();
  auto variants = devices::list_variants(xcode_project(), cv);
  ASSERT_EQ(variants.size(), 1u);
  EXPECT_EQ(variants[0].metadata.at("container"), toolchain::Json({"-project", "/work/App/App.xcodeproj"}));

  Scripted failing;
  failing.otherwise(exited(65, R"({"project":{"schemes":["App"]}})"));
  auto cf = failing.context();
  EXPECT_TRUE(devices::list_variants(xcode_project(), cf).empty());

  // A match without a container runs nothing; a Swift package lists in its root with no container arguments.
  auto no_container = xcode_project();
  no_container.matches[0].metadata.erase("container");
  Scripted none;
  auto cn = none.context();
  EXPECT_TRUE(devices::list_variants(no_container, cn).empty());
  EXPECT_TRUE(none.calls().empty());
  auto package = xcode_project();
  package.matches[0].metadata = {{"container", "Package.swift"}, {"containerKind", "swiftpm"}};
  Scripted swiftpm;
  swiftpm.otherwise(exited(0, R"({"workspace":{"schemes":["Lib"]}})"));
  auto cp = swiftpm.context();
  auto lib = devices::list_variants(package, cp);
  EXPECT_EQ(swiftpm.lines(), (Strings{"/usr/bin/xcodebuild -list -json"}));
  ASSERT_EQ(lib.size(), 2u);
  EXPECT_EQ(lib[0].metadata.at("container"), toolchain::Json::array());
}

TEST(AppleToolchainProvider, DetectAndValidate) {
  struct Case {
    const char* what;
    std::optional<proc::ExecResult> select, version, first_launch;
    bool found;
    std::optional<std::string> version_text;
    std::vector<std::string> problems;
    bool valid;
  } cases[] = {
      {"xcode", exited(0, "/Applications/Xcode.app/Contents/Developer\n"), exited(0, "Xcode 16.2\nBuild version 16C5032a\n"),
       exited(0), true, "16.2", {}, true},
      {"command line tools", exited(0, "/Library/Developer/CommandLineTools\n"), exited(1, "", "requires Xcode"), exited(1),
       true, std::nullopt,
       {"Only the Command Line Tools are selected, so simulators are unavailable.",
        "Xcode requires first-launch setup before builds can run."},
       false},
      {"first launch killed", exited(0, "/Applications/Xcode.app/Contents/Developer"), exited(0, "garbage"), killed_run(), true,
       std::nullopt, {}, true},
      {"first launch did not start", exited(0, "/Applications/Xcode.app/Contents/Developer"), exited(0, "Xcode 15"),
       proc::ExecResult{}, true, "15", {"Xcode requires first-launch setup before builds can run."}, false},
      {"nothing selected", exited(2), {}, {}, false, std::nullopt, {}, true},
      {"empty", exited(0, "  \n"), {}, {}, false, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    Scripted s;
    if (c.select) s.on("/usr/bin/xcode-select -p", *c.select);
    if (c.version) s.on("/usr/bin/xcodebuild -version", *c.version);
    if (c.first_launch) s.on("/usr/bin/xcodebuild -checkFirstLaunchStatus", *c.first_launch);
    auto context = s.context();
    AppleToolchainProvider provider;
    auto found = provider.detect(context);
    ASSERT_EQ(bool(found), c.found) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->toolchain_id, "apple");
    EXPECT_EQ(found->version, c.version_text) << c.what;
    EXPECT_EQ(found->source, toolchain::ToolchainSource::well_known);
    EXPECT_EQ(found->tools.size(), 4u);
    EXPECT_EQ(found->tools.at("swift"), "/usr/bin/swift");
    auto v = provider.validate(*found, context);
    Strings messages;
    for (const auto& p : v.problems) messages.push_back(p.message);
    EXPECT_EQ(messages, c.problems) << c.what;
    EXPECT_EQ(v.valid, c.valid) << c.what;
  }
  AppleToolchainProvider p;
  EXPECT_EQ(p.name(), "Apple Developer Tools");
  EXPECT_EQ(p.platforms(), std::vector<toolchain::Platform>{toolchain::Platform::macos});
  EXPECT_EQ(p.capabilities().size(), 7u);
}

TEST(AppleCommands, SetupSurveyRunsOnlyWhatTheMachineCalls) {
  setup::ProjectNeeds ios{"/p", "App.xcodeproj", {{{SimPlatform::ios, "17.0"}}, {SimPlatform::ios}, false}, true};
  Scripted xcode;
  xcode.on("/usr/bin/xcode-select -p", exited(0, "/Applications/Xcode.app/Contents/Developer\n"))
      .on("/usr/bin/xcodebuild -license check", exited(0))
      .on("/usr/bin/xcodebuild -checkFirstLaunchStatus", exited(0))
      .on("/usr/bin/xcrun simctl list runtimes --json",
          exited(1, R"({"runtimes":[{"platform":"iOS","identifier":"r","version":"17.2"}]})"))
      .on("/usr/bin/xcrun simctl list devices --json", exited(0, R"({"devices":{"r":[{}]}})"));
  auto c = xcode.context();
  auto m = setup::read_machine(ios, c);
  EXPECT_EQ(xcode.lines(), (Strings{"/usr/bin/xcode-select -p", "/usr/bin/xcodebuild -license check",
                                    "/usr/bin/xcodebuild -checkFirstLaunchStatus", "/usr/bin/xcrun simctl list runtimes --json",
                                    "/usr/bin/xcrun simctl list devices --json"}));
  auto timeouts = xcode.calls();
  EXPECT_EQ(timeouts[0].options.timeout, seconds(10));
  EXPECT_EQ(timeouts[1].options.timeout, seconds(20));
  EXPECT_EQ(timeouts[3].options.timeout, seconds(30));
  EXPECT_EQ(m.developer_dir, "/Applications/Xcode.app/Contents/Developer");
  EXPECT_TRUE(m.license_accepted && m.first_launch_done);
  ASSERT_EQ(m.runtimes.size(), 1u) << "runtimes are read whatever the exit status";
  EXPECT_EQ(m.simulator_runtimes, Strings{"r"});

  setup::ProjectNeeds mac_only{"/p", "Package.swift", {{}, {}, true}, false};
  Scripted plain;
  plain.on("/usr/bin/xcode-select -p", exited(0, "/Applications/Xcode.app/Contents/Developer"))
      .on("/usr/bin/xcodebuild -license check", killed_run());
  auto cp = plain.context();
  auto mm = setup::read_machine(mac_only, cp);
  EXPECT_EQ(plain.lines().size(), 3u) << "no chosen platform: no simctl runs";
  EXPECT_FALSE(mm.license_accepted);
}

}  // namespace
}  // namespace tovran::provider::apple
