#include "tovran-provider-flutter/setup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "tovran-toolchain/probe.hpp"
#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::flutter::setup {
namespace {

using toolchain::testing::TempTree;

const char* DOCTOR = R"(Doctor summary (to see all details, run flutter doctor -v):
[✓] Flutter (Channel stable, 3.19.0, on macOS 14.2 23C64 darwin-arm64, locale en-US)
    ! Warning: `dart` on your path resolves to /usr/local/bin/dart, which is not inside your current Flutter SDK
      checkout at /opt/flutter. Consider adding /opt/flutter/bin to the front of your path.
    • Framework revision abc
[!] Android toolchain - develop for Android devices (Android SDK version 34.0.0)
    ✗ cmdline-tools component is missing
[!] Xcode - develop for iOS and macOS (Xcode 15.2)
    ✗ CocoaPods not installed.
      ! nested line starting with a bang
    ✗ Xcode license not accepted.
[-] Not a heading
[✗] Network resources
    X A network error occurred while checking "https://pub.dev/": Connection failed
    • info only

! Doctor found issues in 3 categories.
)";

TEST(Doctor, SectionsTitlesDetailsAndMessages) {
  auto sections = parse_doctor(DOCTOR);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].title, "Flutter");
  EXPECT_EQ(sections[0].detail, "Channel stable, 3.19.0, on macOS 14.2 23C64 darwin-arm64, locale en-US");
  ASSERT_EQ(sections[0].messages.size(), 2u);
  EXPECT_EQ(sections[0].messages[0].first, MessageKind::warning);
  EXPECT_EQ(sections[0].messages[0].second,
            "Warning: `dart` on your path resolves to /usr/local/bin/dart, which is not inside your current Flutter SDK "
            "checkout at /opt/flutter. Consider adding /opt/flutter/bin to the front of your path.");
  EXPECT_EQ(sections[1].title, "Android toolchain");
  EXPECT_EQ(sections[1].detail, "Android SDK version 34.0.0");
  EXPECT_EQ(sections[2].title, "Xcode");
  ASSERT_EQ(sections[2].messages.size(), 2u);
  EXPECT_EQ(sections[2].messages[0].second, "CocoaPods not installed. ! nested line starting with a bang");
  EXPECT_EQ(sections[3].title, "Network resources");
  EXPECT_FALSE(sections[3].detail);
  EXPECT_EQ(flutter_version(sections), "3.19.0");
}

TEST(Doctor, VersionNeedsADottedPieceStartingWithADigit) {
  struct Case {
    const char* heading;
    std::optional<std::string> version;
  } cases[] = {
      {"[✓] Flutter (Channel main, on macOS 14.2, locale en-US)\n", std::nullopt},
      {"[✓] Flutter (Channel beta, 3.20.0-1.2.pre, on Linux)\n", "3.20.0-1.2.pre"},
      {"[√] Flutter\n", std::nullopt},
      {"[!] Flutter (Channel stable,  3.1 extra, x)\n", "3.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(flutter_version(parse_doctor(c.heading)), c.version) << c.heading;
}

TEST(Doctor, IssuesOnlyFromFlutterNetworkAndCocoaPodsWithIos) {
  auto sections = parse_doctor(DOCTOR);
  auto with_ios = doctor_issues(sections, true);
  std::vector<SetupIssue> expected = {
      {"flutter", sections[0].messages[0].second},
      {"cocoapods", "CocoaPods not installed. ! nested line starting with a bang"},
      {"network", "A network error occurred while checking \"https://pub.dev/\": Connection failed"},
  };
  EXPECT_EQ(with_ios, expected);
  auto without = doctor_issues(sections, false);
  EXPECT_EQ(without.size(), 2u);
}

TEST(Shortened, CutsAtFourHundredCharacters) {
  EXPECT_EQ(shortened(std::string(400, 'a')), std::string(400, 'a'));
  std::string accented;
  for (int i = 0; i < 401; ++i) accented += "é";
  std::string cut;
  for (int i = 0; i < 400; ++i) cut += "é";
  EXPECT_EQ(shortened(accented), cut + "...");
  EXPECT_EQ(shortened(std::string(398, 'a') + "  bcd"), std::string(398, 'a') + "...");
}

TEST(ReportFrom, EachOutcome) {
  const std::filesystem::path flutter = "/opt/flutter/bin/flutter";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> path;
    std::optional<proc::ExecResult> doctor;
    std::vector<SetupIssue> issues;
    std::optional<std::string> version;
  } cases[] = {
      {"not found", std::nullopt, std::nullopt,
       {{"no_flutter", "Flutter is not installed, or is not on PATH. The install guide is at https://docs.flutter.dev/get-started/install."}},
       std::nullopt},
      {"sections even when killed", flutter, proc::ExecResult{"[✓] Flutter (Channel stable, 3.19.0)\n", "", std::nullopt, true}, {}, "3.19.0"},
      {"killed without sections", flutter, proc::ExecResult{"Downloading...\n", "", std::nullopt, true},
       {{"doctor", "flutter doctor did not finish in time."}}, std::nullopt},
      {"stderr line", flutter, proc::ExecResult{"", "\n   \n  Oops: broken  \nmore\n", 1, false},
       {{"doctor", "flutter doctor failed: Oops: broken"}}, std::nullopt},
      {"could not start", flutter, proc::ExecResult{"", "", std::nullopt, false},
       {{"doctor", "flutter doctor printed nothing Tovran could read."}}, std::nullopt},
      {"long stderr", flutter, proc::ExecResult{"", std::string(500, 'e'), 1, false},
       {{"doctor", "flutter doctor failed: " + std::string(400, 'e') + "..."}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = report_from(c.path, c.doctor, false);
    EXPECT_TRUE(r.flutter_app) << c.name;
    EXPECT_EQ(r.flutter, c.path) << c.name;
    EXPECT_EQ(r.issues, c.issues) << c.name;
    EXPECT_EQ(r.version, c.version) << c.name;
  }
}

TEST(FlutterCandidates, OrderAndNoFolderRelativeToTheWorkingFolder) {
  const std::vector<std::filesystem::path> fixed = {"/opt/homebrew/bin/flutter", "/usr/local/bin/flutter"};
  const std::vector<std::filesystem::path> home = {"/home/u/development/flutter/bin/flutter", "/home/u/flutter/bin/flutter",
                                                   "/home/u/fvm/default/bin/flutter"};
  auto joined = [](std::vector<std::vector<std::filesystem::path>> parts) {
    std::vector<std::filesystem::path> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::filesystem::path home;
    std::vector<std::filesystem::path> expected;
  } cases[] = {
      {"every source in order", {{"FLUTTER_ROOT", "/sdk/flutter"}, {"PATH", "/a::b:/c"}}, "/home/u",
       joined({{"/sdk/flutter/bin/flutter", "/a/flutter", "/c/flutter"}, home, fixed})},
      {"nothing set", {}, "", fixed},
      // An empty or relative root would name "bin/flutter" below the folder the doctor runs in.
      {"empty FLUTTER_ROOT", {{"FLUTTER_ROOT", ""}}, "/home/u", joined({home, fixed})},
      {"relative FLUTTER_ROOT", {{"FLUTTER_ROOT", "sdk"}, {"PATH", "./bin"}}, "/home/u", joined({home, fixed})},
      {"relative HOME", {}, "home/u", fixed},
  };
  for (const auto& c : cases) {
    ToolchainContext context;
    context.environment = c.env;
    context.home = c.home;
    EXPECT_EQ(flutter_candidates(context), c.expected) << c.name;
  }
}

void executable(const TempTree& tree, const char* rel, const std::string& script, mode_t mode = 0755) {
  tree.file(rel, script);
  ::chmod((tree / rel).c_str(), mode);
}

TEST(CheckMachine, RunsTheDoctorInTheProjectOnlyForFlutterApps) {
  TempTree tree;
  tree.file("app/pubspec.yaml", "name: a\ndependencies:\n  flutter:\n    sdk: flutter\n").dir("app/ios");
  tree.file("pkg/pubspec.yaml", "name: p\n");
  tree.file("app/flutter", "#!/bin/sh\necho should never run\n");  // in the project: never a candidate
  // The fake doctor records its arguments and working folder, then prints a report.
  executable(tree, "sdk/bin/flutter",
             "#!/bin/sh\necho \"$@\" > \"$0.args\"\npwd >> \"$0.args\"\n"
             "printf '[✓] Flutter (Channel stable, 3.22.1, on Linux)\\n[!] Xcode\\n    ✗ CocoaPods not installed.\\n'\n");
  auto context = ToolchainContext::real();
  context.environment = {{"FLUTTER_ROOT", (tree / "sdk").string()}, {"PATH", ".:app"}};
  context.home = tree / "home";

  auto report = check_machine(tree / "app", context);
  EXPECT_TRUE(report.flutter_app);
  EXPECT_EQ(report.flutter, tree / "sdk/bin/flutter");
  EXPECT_EQ(report.version, "3.22.1");
  EXPECT_EQ(report.issues, (std::vector<SetupIssue>{{"cocoapods", "CocoaPods not installed."}}));
  std::ifstream args(tree / "sdk/bin/flutter.args");
  std::string line, cwd;
  std::getline(args, line);
  std::getline(args, cwd);
  EXPECT_EQ(line, "--no-version-check --suppress-analytics --no-wrap doctor");
  EXPECT_EQ(std::filesystem::path(cwd), tree / "app");

  std::filesystem::remove(tree / "sdk/bin/flutter.args");
  auto package = check_machine(tree / "pkg", context);
  EXPECT_FALSE(package.flutter_app);
  EXPECT_TRUE(package.issues.empty());
  EXPECT_FALSE(package.flutter);
  EXPECT_FALSE(std::filesystem::exists(tree / "sdk/bin/flutter.args")) << "nothing runs for a Dart package";
  EXPECT_FALSE(check_machine(tree / "missing", context).flutter_app);

  ::chmod((tree / "sdk/bin/flutter").c_str(), 0644);
  auto unstartable = check_machine(tree / "app", context);
  EXPECT_EQ(unstartable.issues, (std::vector<SetupIssue>{{"doctor", "flutter doctor printed nothing Tovran could read."}}));

  // The doctor runs in the project folder as it is named on disk, even when that name is not text.
  ::chmod((tree / "sdk/bin/flutter").c_str(), 0755);
  const std::filesystem::path odd = tree / "caf\xe9";
  std::filesystem::create_directories(odd);
  std::filesystem::copy_file(tree / "app/pubspec.yaml", odd / "pubspec.yaml");
  EXPECT_EQ(check_machine(odd, context).version, "3.22.1");
  std::ifstream odd_args(tree / "sdk/bin/flutter.args");
  std::getline(odd_args, line);
  std::getline(odd_args, cwd);
  EXPECT_EQ(cwd, odd.native());

  context.environment.erase("FLUTTER_ROOT");
  auto none = check_machine(tree / "app", context);
  ASSERT_EQ(none.issues.size(), 1u) << "the flutter inside the project folder was not taken";
  EXPECT_EQ(none.issues[0].code, "no_flutter");
}

TEST(CheckMachine, PubspecThatIsNoBoundedRegularFileIsNoApp) {
  // Before the bounded read, the link to /dev/zero kept the check reading (and growing) for ever.
  const std::string app = "name: a\ndependencies:\n  flutter:\n    sdk: flutter\n";
  TempTree tree;
  tree.link("zero/pubspec.yaml", "/dev/zero");
  tree.file("big/pubspec.yaml", app + std::string(toolchain::DiskProbe::DETECTION_MAX_FILE_BYTES, '#'));
  tree.dir("folder/pubspec.yaml");
  ToolchainContext context;
  for (const char* name : {"zero", "big", "folder"}) {
    const auto report = check_machine(tree / name, context);
    EXPECT_FALSE(report.flutter_app) << name;
    EXPECT_TRUE(report.issues.empty()) << name;
  }
}

}  // namespace
}  // namespace tovran::provider::flutter::setup
