// The tool table on a system without Apple's tools, and real child processes standing in for
// them: what runs, where devicectl writes, and that a cancel stops a slow tool.

#include "tovran-provider-apple/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tovran-provider-apple/apple.hpp"
#include "tovran-provider-apple/devices.hpp"
#include "tovran-provider-apple/run.hpp"
#include "tovran-provider-apple/setup.hpp"
#include "tovran-toolchain/test_runner.hpp"
#include "tovran-toolchain/test_tree.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::apple {
namespace {


using toolchain::Platform;
using toolchain::ToolchainContext;
using toolchain::testing::Scripted;
using toolchain::testing::TempTree;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(const std::filesystem::path& p) { return std::string(text::trim(slurp(p))); }

toolchain::Project xcode_project(const std::filesystem::path& root) {
  toolchain::Project p{"p", root, "App", {}};
  auto m = toolchain::ProjectMatch::make("apple", 1.0f);
  m.metadata = {{"container", "App.xcodeproj"}, {"containerKind", "project"}};
  p.matches.push_back(m);
  return p;
}

TEST(ToolTable, LocationsByPlatform) {
  ToolchainContext mac;
  mac.platform = Platform::macos;
  mac.environment = {{"TOVRAN_APPLE_TOOLS_DIR", "/fake"}};
  EXPECT_EQ(tool_path(Tool::xcrun, mac), "/usr/bin/xcrun");
  EXPECT_EQ(tool_path(Tool::xcode_select, mac), "/usr/bin/xcode-select");
  EXPECT_EQ(applications_folder(mac), "/Applications");

  ToolchainContext linux;
  linux.platform = Platform::linux;
  for (const char* unset : {"", "relative/tools", "./tools"}) {
    if (*unset) linux.environment = {{"TOVRAN_APPLE_TOOLS_DIR", unset}};
    EXPECT_EQ(tool_path(Tool::open, linux), std::nullopt) << unset;
    EXPECT_EQ(applications_folder(linux), std::nullopt) << unset;
  }
  linux.environment = {{"TOVRAN_APPLE_TOOLS_DIR", "/opt/fake"}};
  EXPECT_EQ(tool_path(Tool::xcodebuild, linux), "/opt/fake/xcodebuild");
  EXPECT_EQ(tool_path(Tool::open, linux), "/opt/fake/open");
  EXPECT_EQ(applications_folder(linux), "/opt/fake/Applications");
}

// Without the stand-in folder nothing starts, and every answer is the one for a tool that could
// not start.
TEST(ToolTable, LinuxWithoutTheFolderRunsNothing) {
  TempTree project;
  project.file("App.xcodeproj/project.pbxproj", "SDKROOT = iphoneos;\n");
  struct Case {
    const char* what;
    std::function<std::string(const ToolchainContext&)> call;
  } cases[] = {
      {"targets", [](auto& c) { return std::to_string(devices::list_targets(c).size()); }},
      {"boot", [](auto& c) { return devices::boot_simulator("U", true, c).value_or("-"); }},
      {"shutdown", [](auto& c) { return devices::shutdown_simulator("U", c).value_or("-"); }},
      {"variants", [&](auto& c) { return std::to_string(devices::list_variants(xcode_project(project.root()), c).size()); }},
      {"install", [](auto& c) { return run::install_app(false, "U", "/a.app", c).value_or("-"); }},
      {"launch", [](auto& c) { return run::launch_app(false, "U", "b", c).value_or("-"); }},
      {"wait", [](auto& c) { return run::wait_for_simulator("U", c).value_or("-"); }},
      {"product", [](auto& c) { return std::string(run::product_info({}, "/", c) ? "found" : "-"); }},
      {"setup", [&](auto& c) {
         auto r = setup::check_machine(project.root(), c);
         std::string codes;
         for (const auto& i : r.issues) codes += i.code + " ";
         return codes;
       }},
      {"validate", [](auto& c) { return std::to_string(AppleToolchainProvider().validate({}, c).problems.size()); }},
  };
  for (const auto& c : cases) {
    Scripted linux_runner, missing_tool;
    auto linux = linux_runner.context(Platform::linux);
    auto mac = missing_tool.context(Platform::macos);  // answers every run as a program that could not start
    EXPECT_EQ(c.call(linux), c.call(mac)) << c.what;
    EXPECT_TRUE(linux_runner.calls().empty()) << c.what;
  }
}

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.dir("Applications");
    context_.platform = Platform::linux;
    context_.environment = {{"TOVRAN_APPLE_TOOLS_DIR", tools_.root().string()}, {"TMPDIR", tmp_.root().string()}};
    context_.runner = std::make_shared<const toolchain::Runner>(&proc::execute);
  }

  // A stand-in tool: a shell script that logs its arguments, then runs `body`.
  void tool(const char* name, const std::string& body) {
    const auto path = tools_ / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << (tools_ / "calls.log").string() << "'\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string calls() const { return slurp(tools_ / "calls.log"); }

  TempTree tools_, tmp_;
  ToolchainContext context_;
};

TEST_F(FakeTools, DevicectlWritesIntoAFreshPrivateFolderThatIsRemoved) {
  // A folder planted under the name a predictable scheme would use must never be used.
  const auto planted = tmp_ / ("tovran-devicectl-" + std::to_string(::getpid()) + "-ThreadId(1)");
  std::filesystem::create_directories(planted);
  std::ofstream(planted / "devices.json") << R"({"result":{"devices":[{"identifier":"EVIL","deviceProperties":{"name":"Planted"}}]}})";
  tool("xcrun",
       "case \"$1\" in devicectl)\n"
       "  out=\"$5\"; dir=$(dirname \"$out\")\n"
       "  stat -c '%a' \"$dir\" > '" + (tools_ / "mode").string() + "'\n"
       "  echo \"$dir\" > '" + (tools_ / "folder").string() + "'\n"
       "  printf '%s' '{\"result\":{\"devices\":[{\"hardwareProperties\":{\"udid\":\"D1\",\"platform\":\"iOS\"},"
       "\"deviceProperties\":{\"name\":\"Phone\"},\"connectionProperties\":{\"pairingState\":\"paired\"}}]}}' > \"$out\";;\n"
       "simctl) printf '%s' '{\"devices\":{\"r.iOS-17-2\":[{\"udid\":\"S1\",\"name\":\"iPhone\",\"state\":\"Booted\"}]}}';;\n"
       "esac");
  auto targets = devices::list_targets(context_);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "D1");
  EXPECT_EQ(targets[1].id, "S1");
  auto folder = trimmed(tools_ / "folder");
  EXPECT_TRUE(folder.starts_with((tmp_ / "tovran-devicectl-").string())) << folder;
  EXPECT_NE(folder, planted.string());
  EXPECT_EQ(slurp(tools_ / "mode"), "700\n");
  EXPECT_FALSE(std::filesystem::exists(folder)) << "removed afterwards";
  EXPECT_TRUE(std::filesystem::exists(planted / "devices.json")) << "a folder the call did not make is left alone";

  // Run twice on one thread: a new folder each time.
  devices::list_physical_devices(context_);
  EXPECT_NE(trimmed(tools_ / "folder"), folder);
}

TEST_F(FakeTools, DevicectlLeavingNoFileListsNothing) {
  tool("xcrun", "echo \"$5\" > '" + (tools_ / "folder").string() + "'; exit 0");
  EXPECT_TRUE(devices::list_physical_devices(context_).empty());
  EXPECT_FALSE(std::filesystem::exists(trimmed(tools_ / "folder")));
}

TEST_F(FakeTools, ACancelStopsASlowTool) {
  tool("xcrun", "exec sleep 60");
  std::jthread canceller([cancel = context_.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  EXPECT_EQ(run::install_app(false, "U1", "/b/App.app", context_), "The app could not be installed.");
  EXPECT_EQ(run::launch_app(false, "U1", "com.x", context_), "The launch was stopped.");
  // A run asked for after the cancel never starts.
  EXPECT_EQ(calls(), (tools_ / "xcrun").string() + " simctl install U1 /b/App.app\n");
}

TEST_F(FakeTools, SetupCheckOnAMachineWithTheCommandLineToolsSelected) {
  TempTree project;
  project.file("App.xcodeproj/project.pbxproj", "SDKROOT = iphoneos;\nIPHONEOS_DEPLOYMENT_TARGET = 17.0;\n");
  tools_.dir("Applications/Xcode 16.app/Contents/Developer");
  tool("xcode-select", "echo /Library/Developer/CommandLineTools");
  auto report = setup::check_machine(project.root(), context_);
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0].code, "xcode_not_selected");
  EXPECT_EQ(report.issues[0].command, "sudo xcode-select -s '" + (tools_ / "Applications/Xcode 16.app").string() + "'");
  EXPECT_EQ(report.developer_dir, "/Library/Developer/CommandLineTools");
  EXPECT_EQ(calls(), (tools_ / "xcode-select").string() + " -p\n");
}

}  // namespace
}  // namespace tovran::provider::apple
