#include "tovran-provider-apple/needs.hpp"

#include <gtest/gtest.h>

#include "tovran-provider-apple/setup.hpp"
#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::apple::setup {
namespace {

using toolchain::testing::TempTree;
using Strings = std::vector<std::string>;
using Deploy = std::vector<std::pair<SimPlatform, std::string>>;

TEST(Older, ComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"17.2", "17.10", true}, {"18", "17.4", false}, {"", "0", false},   {"17", "17.0", false}, {"17.0", "17", false},
      {"9.3", "10", true},     {"1a", "0.1", true},   {"+2", "1", false}, {" 3 . 1", "3.2", true},
      {"4294967296", "1", true},  // too large reads as 0
  };
  for (const auto& c : cases) EXPECT_EQ(older(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(WorkspaceProjects, LocationsThatAreProjects) {
  const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<Workspace version = "1.0">
   <FileRef location = "group:App.xcodeproj"></FileRef>
   <FileRef location = "group:Pods/Pods.xcodeproj"></FileRef>
   <FileRef location = "container:Sub/Lib.xcodeproj"></FileRef>
   <FileRef location = "absolute:/abs/Tool.xcodeproj"></FileRef>
   <FileRef location = "group:Notes.md"></FileRef>
   <FileRef location = "NoKind.xcodeproj"></FileRef>
   <FileRef location = "group:x/Podsy/Y.xcodeproj"></FileRef>
   <FileRef location = "group:Unclosed.xcodeproj)";
  EXPECT_EQ(workspace_projects(text),
            (Strings{"App.xcodeproj", "Sub/Lib.xcodeproj", "/abs/Tool.xcodeproj", "x/Podsy/Y.xcodeproj", "Unclosed.xcodeproj"}));
  EXPECT_TRUE(workspace_projects("").empty());
}

TEST(ReadPbxproj, PlatformsAndLowestTargets) {
  struct Case {
    const char* what;
    const char* text;
    Deploy deploy;
    std::set<SimPlatform> platforms;
    bool macos;
  } cases[] = {
      {"two configurations", "IPHONEOS_DEPLOYMENT_TARGET = 16.0;\nSDKROOT = iphoneos;\n\t\tIPHONEOS_DEPLOYMENT_TARGET = 15.0;\n",
       {{SimPlatform::ios, "15.0"}}, {SimPlatform::ios}, false},
      {"target without platform", "IPHONEOS_DEPLOYMENT_TARGET = 15.0;\nSDKROOT = macosx;\n", {}, {}, true},
      {"build setting reference", "SDKROOT = iphoneos;\nIPHONEOS_DEPLOYMENT_TARGET = \"$(RECOMMENDED)\";\n", {},
       {SimPlatform::ios}, false},
      {"supported platforms", "SUPPORTED_PLATFORMS = \"appletvos appletvsimulator watchsimulator xros\";\r\n"
                              "\"TVOS_DEPLOYMENT_TARGET\" = \"17.0\";\nWATCHOS_DEPLOYMENT_TARGET = 10.;\nXROS_DEPLOYMENT_TARGET = 1.0;;\n",
       {{SimPlatform::tvos, "17.0"}, {SimPlatform::visionos, "1.0"}},
       {SimPlatform::tvos, SimPlatform::watchos, SimPlatform::visionos}, false},
      {"case matters", "SDKROOT = iPhoneOS;\nIPHONEOS_DEPLOYMENT_TARGET = 15.0;\n", {}, {}, false},
      {"no spaces round =", "SDKROOT=iphoneos;\n", {}, {}, false},
      {"first of equals stays", "SDKROOT = iphoneos;\nIPHONEOS_DEPLOYMENT_TARGET = 15;\nIPHONEOS_DEPLOYMENT_TARGET = 15.0;\n",
       {{SimPlatform::ios, "15"}}, {SimPlatform::ios}, false},
  };
  for (const auto& c : cases) {
    Targets t;
    read_pbxproj(c.text, t);
    EXPECT_EQ(t.deploy, c.deploy) << c.what;
    EXPECT_EQ(t.platforms, c.platforms) << c.what;
    EXPECT_EQ(t.macos, c.macos) << c.what;
  }
}

TEST(ReadPackage, PlatformsVersionsAndMacos) {
  struct Case {
    const char* text;
    Deploy deploy;
    std::set<SimPlatform> platforms;
    bool macos;
  } cases[] = {
      {"platforms: [.iOS(.v16), .macOS(.v13)]", {{SimPlatform::ios, "16"}}, {SimPlatform::ios}, true},
      {"platforms: [.iOS(.v15_4), .tvOS(\"17.0\"), .watchOS(.v10)]",
       {{SimPlatform::ios, "15.4"}, {SimPlatform::tvos, "17.0"}, {SimPlatform::watchos, "10"}},
       {SimPlatform::ios, SimPlatform::tvos, SimPlatform::watchos}, false},
      {"platforms: [.macOS(.v13)]", {}, {}, true},
      {"let package = Package(name: \"x\")", {}, {}, true},
      {"platforms: [.visionOS(.vOne)]", {}, {SimPlatform::visionos}, false},
      {"platforms: [.iOS(", {}, {SimPlatform::ios}, false},
  };
  for (const auto& c : cases) {
    Targets t;
    read_package(c.text, t);
    EXPECT_EQ(t.deploy, c.deploy) << c.text;
    EXPECT_EQ(t.platforms, c.platforms) << c.text;
    EXPECT_EQ(t.macos, c.macos) << c.text;
  }
}

TEST(ProjectNeeds, Layouts) {
  const char* ios_pbx = "SDKROOT = iphoneos;\nIPHONEOS_DEPLOYMENT_TARGET = 16.0;\n";
  {
    TempTree t;  // workspace and project at the root: the referenced project is read once
    t.file("App.xcworkspace/contents.xcworkspacedata",
           "<FileRef location = \"group:App.xcodeproj\"/><FileRef location = \"group:Pods/Pods.xcodeproj\"/>");
    t.file("App.xcodeproj/project.pbxproj", ios_pbx);
    t.file("Pods/Pods.xcodeproj/project.pbxproj", "SDKROOT = appletvos;\n");
    auto n = project_needs(t.root());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->dir, t.root());
    EXPECT_EQ(n->container, "App.xcworkspace");
    EXPECT_TRUE(n->xcode);
    EXPECT_EQ(n->targets.platforms, std::set{SimPlatform::ios});
    EXPECT_EQ(n->targets.deploy, (Deploy{{SimPlatform::ios, "16.0"}}));
  }
  {
    TempTree t;  // a Flutter-style layout
    t.file("pubspec.yaml", "name: x\n");
    t.file("ios/Runner.xcodeproj/project.pbxproj", ios_pbx);
    t.file("ios/Runner.xcworkspace/contents.xcworkspacedata", "<FileRef location = \"group:Runner.xcodeproj\"/>");
    auto n = project_needs(t.root());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->dir, t.root() / "ios");
    EXPECT_EQ(n->container, "Runner.xcworkspace");
  }
  {
    TempTree t;  // a Swift package; a file named like a project counts too
    t.file("Package.swift", "platforms: [.iOS(.v17)]");
    auto n = project_needs(t.root());
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->xcode);
    EXPECT_EQ(n->container, "Package.swift");
    EXPECT_EQ(n->targets.deploy, (Deploy{{SimPlatform::ios, "17"}}));
    t.file("B.xcodeproj", "");
    n = project_needs(t.root());
    EXPECT_EQ(n->container, "B.xcodeproj");
    EXPECT_TRUE(n->targets.platforms.empty()) << "the package is read only without Xcode files";
  }
  {
    TempTree t;
    t.file("README.md").dir("ios");
    EXPECT_EQ(project_needs(t.root()), std::nullopt);
    EXPECT_EQ(project_needs(t / "missing"), std::nullopt);
  }
}

TEST(ProjectNeeds, FilesThatAreNotRegularAreSkipped) {
  TempTree t;
  t.dir("App.xcodeproj");
  t.link("App.xcodeproj/project.pbxproj", "/dev/zero");
  ASSERT_EQ(::mkfifo((t / "Package.swift").c_str(), 0600), 0);
  t.dir("W.xcworkspace");
  ASSERT_EQ(::mkfifo((t / "W.xcworkspace/contents.xcworkspacedata").c_str(), 0600), 0);
  auto n = project_needs(t.root());  // must return, not block on the FIFOs or read /dev/zero
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->targets.platforms.empty());
}

Machine xcode_machine() {
  Machine m;
  m.developer_dir = "/Applications/Xcode.app/Contents/Developer";
  m.license_accepted = m.first_launch_done = true;
  return m;
}

Runtime runtime(std::string id, std::string version, bool available = true,
                std::vector<DeviceType> types = {{"t.ipad", "iPad", "iPad"}, {"t.iphone", "iPhone 15", "iPhone"}}) {
  return {id, "iOS " + version, version, std::move(types), available, SimPlatform::ios};
}

TEST(Check, FindingsInOrder) {
  const ProjectNeeds ios{"/p", "App.xcodeproj", {{{SimPlatform::ios, "18.0"}}, {SimPlatform::ios}, false}, true};
  const ProjectNeeds tvos{"/p", "App.xcodeproj", {{{SimPlatform::tvos, "17.0"}}, {SimPlatform::tvos}, false}, true};
  const ProjectNeeds package_mac{"/p", "Package.swift", {{}, {}, true}, false};
  struct Case {
    const char* what;
    ProjectNeeds needs;
    Machine machine;
    Strings codes;
    Strings runtimes;
  };
  Machine clt;
  clt.developer_dir = "/Library/Developer/CommandLineTools";
  clt.xcodes = {"/Applications/Xcode.app", "/Applications/Xcode-beta.app"};
  Machine bare;
  Machine unaccepted = xcode_machine();
  unaccepted.license_accepted = unaccepted.first_launch_done = false;
  Machine old = xcode_machine();
  old.runtimes = {runtime("r17.0", "17.0"), runtime("r17.2", "17.2"), runtime("r18.2", "18.2", false)};
  Machine fits_no_sim = xcode_machine();
  fits_no_sim.runtimes = {runtime("r18.0", "18.0"), runtime("r18.4", "18.4"), runtime("r17", "17.0")};
  fits_no_sim.simulator_runtimes = {"r17"};
  Machine fits = fits_no_sim;
  fits.simulator_runtimes = {"r18.0"};
  Case cases[] = {
      {"command line tools", ios, clt, {"xcode_not_selected"}, {}},
      {"no xcode", ios, bare, {"no_xcode"}, {}},
      {"mac package without xcode", package_mac, bare, {}, {}},
      {"license and first launch first", ios, unaccepted, {"xcode_license", "first_launch", "no_runtime"}, {}},
      {"old runtimes", ios, old, {"old_runtime"}, {}},
      {"no simulator", ios, fits_no_sim, {"no_simulator"}, {"iOS 18.4", "iOS 18.0"}},
      {"ready", ios, fits, {}, {"iOS 18.4", "iOS 18.0"}},
      {"tvos without runtimes", tvos, xcode_machine(), {"no_runtime"}, {}},
  };
  for (const auto& c : cases) {
    auto r = check(c.needs, c.machine);
    Strings codes;
    for (const auto& i : r.issues) codes.push_back(i.code);
    EXPECT_EQ(codes, c.codes) << c.what;
    EXPECT_EQ(r.runtimes, c.runtimes) << c.what;
    EXPECT_EQ(r.needs, c.needs);
  }

  auto r = check(ios, clt);
  EXPECT_EQ(r.issues[0].message, "The Command Line Tools are selected, not Xcode.");
  EXPECT_EQ(r.issues[0].command, "sudo xcode-select -s /Applications/Xcode.app");
  EXPECT_EQ(r.platform, SimPlatform::ios);
  EXPECT_EQ(r.deployment_target, "18.0");
  Machine none_selected;
  none_selected.xcodes = {"/Applications/Xcode 16.app"};
  r = check(ios, none_selected);
  EXPECT_EQ(r.issues[0].message, "No Xcode is selected.");
  EXPECT_EQ(r.issues[0].command, "sudo xcode-select -s '/Applications/Xcode 16.app'");
  EXPECT_EQ(check(ios, bare).issues[0].message, "Xcode is not installed. It comes from the App Store.");

  r = check(ios, old);
  EXPECT_EQ(r.issues[0].message,
            "The iOS Simulator runtimes here (iOS 17.2, iOS 17.0) are older than the project's deployment target, iOS 18.0.");
  EXPECT_EQ(r.issues[0].download, SimPlatform::ios);

  r = check(ios, fits_no_sim);
  EXPECT_EQ(r.issues[0].message, "There is no iOS simulator to run on.");
  EXPECT_EQ(r.issues[0].simulator, (NewSimulator{"iPhone 15", "t.iphone", "r18.4"}));
  Machine family_missing = fits_no_sim;
  family_missing.runtimes = {runtime("r18", "18.0", true, {{"t.ipad", "iPad", "iPad"}})};
  EXPECT_EQ(check(ios, family_missing).issues[0].simulator, (NewSimulator{"iPad", "t.ipad", "r18"}));
  family_missing.runtimes = {runtime("r18", "18.0", true, {})};
  EXPECT_EQ(check(ios, family_missing).issues[0].simulator, std::nullopt);

  r = check(tvos, xcode_machine());
  EXPECT_EQ(r.issues[0].message, "No tvOS Simulator runtime is installed.");
  EXPECT_EQ(r.platform, SimPlatform::tvos);
  EXPECT_EQ(r.deployment_target, "17.0");
}

TEST(ChosenPlatform, IosFirstElseLowestWithoutMac) {
  auto needs = [](std::set<SimPlatform> p, bool macos) { return ProjectNeeds{"/", "", {{}, std::move(p), macos}, true}; };
  EXPECT_EQ(chosen_platform(needs({SimPlatform::tvos, SimPlatform::ios}, true)), SimPlatform::ios);
  EXPECT_EQ(chosen_platform(needs({SimPlatform::visionos, SimPlatform::watchos}, false)), SimPlatform::watchos);
  EXPECT_EQ(chosen_platform(needs({SimPlatform::tvos}, true)), std::nullopt);
  EXPECT_EQ(chosen_platform(needs({}, false)), std::nullopt);
}

TEST(XcodesIn, XcodeAppFirstThenPathOrder) {
  TempTree t;
  for (const char* app : {"Xcode_15.4.app", "Xcode-beta.app", "Xcode.app", "Xcode 16.app"}) t.dir(std::string(app) + "/Contents/Developer");
  t.dir("Xcode-empty.app").dir("Xcode.ap/Contents/Developer").file("Xcode-file.app");
  t.dir("Other.app/Contents/Developer");
  std::vector<std::filesystem::path> expected;
  for (const char* app : {"Xcode.app", "Xcode 16.app", "Xcode-beta.app", "Xcode_15.4.app"}) expected.push_back(t / app);
  EXPECT_EQ(xcodes_in(t.root()), expected);
  EXPECT_TRUE(xcodes_in(t / "missing").empty());
}

TEST(ShellWord, QuotesOnlyWhatAShellWouldRead) {
  EXPECT_EQ(shell_word("/Applications/Xcode.app"), "/Applications/Xcode.app");
  EXPECT_EQ(shell_word("/A/Xcode-beta_1+2=3@x%y,z:w.app"), "/A/Xcode-beta_1+2=3@x%y,z:w.app");
  EXPECT_EQ(shell_word("/Applications/Xcode 16.app"), "'/Applications/Xcode 16.app'");
  EXPECT_EQ(shell_word("/A/X';rm -rf ~;'.app"), "'/A/X'\\'';rm -rf ~;'\\''.app'");
  EXPECT_EQ(shell_word("/A/$(id).app"), "'/A/$(id).app'");
}

}  // namespace
}  // namespace tovran::provider::apple::setup
