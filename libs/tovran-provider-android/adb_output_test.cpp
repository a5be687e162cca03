#include "tovran-provider-android/adb_output.hpp"

#include <gtest/gtest.h>

#include "tovran-provider-android/run.hpp"
#include "tovran-provider-android/sdk.hpp"

namespace tovran::provider::android {
namespace {

using toolchain::Json;
using toolchain::Metadata;
using toolchain::RunTarget;
using toolchain::RunTargetKind;
using toolchain::RunTargetState;
using Strings = std::vector<std::string>;

Strings names(const std::vector<RunTarget>& list) {
  Strings out;
  for (const auto& t : list) out.push_back(t.name);
  return out;
}

TEST(ParseAdbDevices, LinesToTargets) {
  auto list = parse_adb_devices(
      "* daemon not running; starting now at tcp:5037\r\n"
      "List of devices attached\r\n"
      "emulator-5554 device product:sdk_gphone64_arm64 model:sdk_gphone64_arm64 device:emu64a transport_id:1\r\n"
      "R58M123 unauthorized usb:1-1 transport_id:3\n"
      "lonely\n"
      "adb server version (41) doesn't match this client\n"
      "X1 recovery :odd model: serial:fake\n"
      "X2 sideload\nX3 no permissions; see [http://developer.android.com/tools/device.html]\n"
      "X4 offline\nX5 connecting\n\n");
  ASSERT_EQ(list.size(), 7u);
  const RunTarget& emu = list[0];
  EXPECT_EQ(emu.id, "emulator-5554");
  EXPECT_EQ(emu.name, "sdk gphone64 arm64");
  EXPECT_EQ(emu.kind, RunTargetKind::emulator);
  EXPECT_EQ(emu.state, RunTargetState::online);
  EXPECT_EQ(emu.description, "emu64a");
  EXPECT_EQ(emu.metadata, (Metadata{{"adbState", "device"},
                                    {"device", "emu64a"},
                                    {"model", "sdk_gphone64_arm64"},
                                    {"product", "sdk_gphone64_arm64"},
                                    {"serial", "emulator-5554"},
                                    {"transport_id", "1"}}));
  EXPECT_EQ(list[1].kind, RunTargetKind::device);
  EXPECT_EQ(list[1].state, RunTargetState::offline);
  EXPECT_EQ(list[1].name, "R58M123");
  EXPECT_EQ(list[1].description, "Unauthorized. Accept the debugging prompt on the device");
  EXPECT_EQ(list[1].metadata.at("usb"), "1-1");
  EXPECT_EQ(list[2].name, "") << "an empty model field gives an empty name";
  EXPECT_EQ(list[2].metadata.at("serial"), "fake") << "a field named serial replaces the entry";
  EXPECT_EQ(serial_of(list[2]), "fake");
  const RunTargetState states[] = {RunTargetState::unknown, RunTargetState::unknown, RunTargetState::unknown,
                                   RunTargetState::offline, RunTargetState::booting};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(list[2 + i].state, states[i]) << list[2 + i].id;
  EXPECT_TRUE(parse_adb_devices("").empty());
  EXPECT_TRUE(parse_adb_devices("[").empty());
}

TEST(ParseAdbDevices, EachSerialOnceAndAtMostTheBound) {
  auto once = parse_adb_devices("A device model:first\nB offline\nA offline model:second\nB device\n");
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0].name, "first") << "the first line of a serial holds";
  EXPECT_EQ(once[1].state, RunTargetState::offline);

  std::string many, names;
  for (std::size_t i = 0; i < 3 * MAX_LISTED_TARGETS; ++i) {
    many += "S" + std::to_string(i) + " device\nS0 device\n";
    names += "Avd_" + std::to_string(i) + "\n";
  }
  const auto devices = parse_adb_devices(many);
  ASSERT_EQ(devices.size(), MAX_LISTED_TARGETS);
  EXPECT_EQ(devices.back().id, "S" + std::to_string(MAX_LISTED_TARGETS - 1)) << "the first serials, in order";
  EXPECT_EQ(parse_avd_names(names).size(), MAX_LISTED_TARGETS);
  std::string blocks = "Available Android Virtual Devices:\n";
  for (std::size_t i = 0; i < 3 * MAX_LISTED_TARGETS; ++i) blocks += "Name: A" + std::to_string(i) + "\n---\n";
  EXPECT_EQ(parse_avd_list(blocks).size(), MAX_LISTED_TARGETS);
}

TEST(ParseGetprop, BracketedPairs) {
  auto props = parse_getprop(
      "[ro.product.model]: [Pixel 7]\r\n[ro.build.version.release]: [14]\n[a]:[]\n[b]: c\n[c] [d]\n"
      "  [ spaced ]: [ kept ]  \n[dup]: [1]\n[dup]: [2]\n[bad]: [\n");
  EXPECT_EQ(props, (Properties{{"ro.product.model", "Pixel 7"},
                               {"ro.build.version.release", "14"},
                               {"a", ""},
                               {" spaced ", " kept "},
                               {"dup", "2"}}));
}

TEST(ParseAvdList, BlocksValidityAndDetails) {
  auto list = parse_avd_list(
      "Available Android Virtual Devices:\n"
      "    Name: Pixel_7\n    Device: pixel_7 (Google)\n    Path: /h/.android/avd/Pixel_7.avd\n"
      "  Target: Google APIs (Google Inc.)\n"
      "  Based on: Android 14.0 (UpsideDownCake) Tag/ABI: google_apis/arm64-v8a\n"
      "---------\n"
      "    Name: Tablet\n  Target: Google APIs (Google Inc.)\n"
      "    Name: Second_without_separator\n"
      "The following Android Virtual Devices could not be loaded:\n"
      "    Name: Broken\n    Error: missing config\n---------\n"
      "Available Android Virtual Devices:\n    Name: Later\n    Based on: Android 15\n"
      "    Name:\n    : no key\n");
  EXPECT_EQ(names(list), (Strings{"Pixel 7", "Tablet", "Second without separator", "Later"}));
  EXPECT_EQ(list[0].id, "avd:Pixel_7");
  EXPECT_EQ(list[0].description, "Android 14.0");
  EXPECT_EQ(list[0].metadata.at("avdName"), "Pixel_7");
  EXPECT_EQ(list[0].metadata.at("Device"), "pixel_7 (Google)");
  EXPECT_EQ(list[1].description, "Google APIs (Google Inc.)");
  EXPECT_EQ(list[3].description, "Android 15");
  EXPECT_EQ(list[0].kind, RunTargetKind::emulator);
  EXPECT_EQ(list[0].state, RunTargetState::offline);
  EXPECT_TRUE(parse_avd_list("Available Android Virtual Devices:\n").empty());
}

TEST(ParseAvdNames, WordsOnly) {
  EXPECT_EQ(parse_avd_names("Pixel_7\r\nINFO    | Storing crashdata\n\n Tablet \nPixel_7\n"),
            (Strings{"Pixel_7", "Tablet", "Pixel_7"}));
  EXPECT_EQ(parse_avd_names("a\xC2\xA0" "b\n"), Strings{}) << "Unicode white space makes a log line";
}

TEST(AvdTarget, Descriptions) {
  struct Case {
    AvdDetails details;
    std::optional<std::string> description;
  } cases[] = {
      {{{"Based on", "Android 14.0 (UpsideDownCake) Tag/ABI: google_apis/arm64-v8a"}}, "Android 14.0"},
      {{{"Based on", "API 34"}}, "API 34"},
      {{{"Based on", "(x)"}, {"Target", "T"}}, "T"},
      {{{"Based on", "  "}}, std::nullopt},
      {{{"Target", "Google APIs (Google Inc.)"}}, "Google APIs (Google Inc.)"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(avd_target("A_B", c.details).description, c.description);
}

RunTarget target(std::string name, RunTargetState state, Metadata meta = {}) {
  RunTarget t;
  t.id = name;
  t.name = std::move(name);
  t.state = state;
  t.metadata = std::move(meta);
  return t;
}

TEST(MergeAndSort, EmulatorsJoinTheirAvds) {
  std::vector<RunTarget> avds{avd_target("Pixel_7", {}), avd_target("Tablet", {}), avd_target("Idle", {})};
  std::vector<RunTarget> running{
      target("emulator-5554", RunTargetState::online, {{"serial", "emulator-5554"}, {"model", "sdk"}}),
      target("emulator-5556", RunTargetState::online, {{"serial", "emulator-5556"}}),
      target("emulator-5558", RunTargetState::offline, {{"serial", "emulator-5558"}}),
  };
  auto merged = merge_emulator_targets(
      avds, running, {{"emulator-5554", "Pixel_7"}, {"emulator-5556", "Pixel_7"}, {"emulator-5558", "Tablet"}});
  EXPECT_EQ(names(merged), (Strings{"Pixel 7", "emulator-5556", "Idle", "Tablet"}));
  EXPECT_EQ(merged[0].id, "avd:Pixel_7");
  EXPECT_EQ(merged[0].metadata.at("serial"), "emulator-5554");
  EXPECT_EQ(merged[0].metadata.at("model"), "sdk");
  EXPECT_EQ(merged[3].state, RunTargetState::booting) << "an offline emulator is a booting AVD";

  std::vector<RunTarget> list{target("A", RunTargetState::offline), target("b", RunTargetState::online),
                              target("Pixel 7", RunTargetState::online), target("Pixel", RunTargetState::online),
                              target("B", RunTargetState::unknown)};
  sort_targets(list);
  EXPECT_EQ(names(list), (Strings{"Pixel", "Pixel 7", "b", "A", "B"}));
}

TEST(AdbVersion, VersionLine) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {"Android Debug Bridge version 1.0.41\nVersion 34.0.4-10411341\nInstalled as /x/adb\n", "34.0.4"},
      {"Android Debug Bridge version 1.0.41\n", std::nullopt},
      {"Version abc", std::nullopt},
      {"Version 29.0.6-debian", "29.0.6"},
      {"Version Version 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adb_version(c.text), c.version) << c.text;
}

TEST(InstallFailures, CodesAndReasons) {
  struct Case {
    const char* output;
    const char* error;
  } cases[] = {
      {"Performing Streamed Install\nFailure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected]",
       "S has a newer version of com.x than this build. Uninstall it with `adb -s S uninstall com.x` and run again, or raise versionCode."},
      {"Success\nFailure [INSTALL_FAILED_TEST_ONLY]", "The device refused a test-only APK. Update adb (platform-tools)."},
      {"Failure [INSTALL_PARSE_FAILED_INCONSISTENT_CERTIFICATES]",
       "com.x is already on S, signed with a different key. Uninstall it with `adb -s S uninstall com.x` and run again. Its data goes with it."},
      {"Failure [INSTALL_FAILED_OLDER_SDK]", "The app's minSdk is higher than the Android version on S."},
      {"INSTALL_FAILED_NO_MATCHING_ABIS", "The app has no native code for the CPU of S. Use a device or emulator with an ABI the app is built for."},
      {"x INSTALL_FAILED_INSUFFICIENT_STORAGE", "S does not have enough free storage for the app."},
      {"Failure [INSTALL_PARSE_FAILED_NO_CERTIFICATES]", "The APK is not signed. Give this build type a signingConfig, or run a debug variant."},
      {"INSTALL_FAILED_USER_RESTRICTED",
       "S refused the install. Allow installing over USB in its Developer options, and accept the prompt on the device if one appears."},
      {"  adb: failed to install app.apk: Failure [INSTALL_FAILED_ABORTED: User rejected permissions]  \nmore",
       "Installing com.x on S failed: adb: failed to install app.apk: Failure [INSTALL_FAILED_ABORTED: User rejected permissions]"},
      {"INSTALL_ X_INSTALL_FAILED_OLDER_SDK\nlast words\n\n", "Installing com.x on S failed: last words"},
      {"\n \n", "Installing com.x on S failed: adb did not say why"},
  };
  for (const auto& c : cases) EXPECT_EQ(run::explain_install_failure(c.output, "S", "com.x"), c.error) << c.output;
}

TEST(ResolvedActivity, LastLineOfTheShape) {
  struct Case {
    const char* output;
    std::optional<std::string> component;
  } cases[] = {
      {"priority=0 preferredOrder=0\ncom.x/.MainActivity\n", "com.x/.MainActivity"},
      {"com.x/.Main$Inner", "com.x/.Main$Inner"},
      {"com.x/.MainActivity\ncom.other/.Main\n", std::nullopt},
      {"com.x/.MainActivity\nNo activity found\n", "com.x/.MainActivity"},
      {"No activity found", std::nullopt},
      {"1com.x/.Main", std::nullopt},
      {"com.x/", std::nullopt},
      {"com.x/a/b", std::nullopt},
      {"com.x$/.Main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run::parse_resolved_activity(c.output, "com.x"), c.component) << c.output;
}

TEST(DeviceProfile, AbisLevelAndCodename) {
  struct Case {
    const char* getprop;
    run::DeviceSpec profile;
  } cases[] = {
      {"[ro.product.cpu.abilist]: [arm64-v8a, armeabi-v7a,,armeabi]\n[ro.build.version.sdk]: [34 ]\n[ro.build.version.codename]: [REL]\n",
       {{"arm64-v8a", "armeabi-v7a", "armeabi"}, 34u, std::nullopt}},
      {"[ro.product.cpu.abilist]: []\n[ro.product.cpu.abi]: [armeabi-v7a]\n[ro.build.version.sdk]: [+35]\n"
       "[ro.build.version.codename]: [VanillaIceCream]\n",
       {{"armeabi-v7a"}, 35u, "VanillaIceCream"}},
      {"[ro.build.version.sdk]: [-1]\n", {{}, std::nullopt, std::nullopt}},
      {"[ro.build.version.sdk]: [4294967296]\n", {{}, std::nullopt, std::nullopt}},
      {"[ro.build.version.sdk]: [4294967295]\n[ro.build.version.codename]: [ ]\n", {{}, 4294967295u, std::nullopt}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run::parse_device_profile(c.getprop), c.profile) << c.getprop;
}

TEST(ShellQuoting, OneWordForTheDeviceShell) {
  EXPECT_EQ(run::shell_quoted("com.x_y.app"), "'com.x_y.app'");
  EXPECT_EQ(run::shell_quoted("a'b"), "'a'\\''b'");
  EXPECT_EQ(run::shell_quoted("$(reboot); x"), "'$(reboot); x'");
  EXPECT_EQ(run::build_arguments("freeDebug"), Strings{"assembleFreeDebug"});
  EXPECT_EQ(run::install_arguments("debug"), Strings{"installDebug"});
  EXPECT_EQ(run::build_arguments(""), Strings{"assemble"});
}

}  // namespace
}  // namespace tovran::provider::android
