#include "tovran-provider-apple/run.hpp"


#include "tovran-provider-apple/json_read.hpp"
#include "tovran-provider-apple/tools.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::apple::run {
namespace {

using std::chrono::seconds;

}  // namespace

std::optional<std::string> outcome(proc::ExecResult result, std::string_view fallback) {
  if (succeeded(result)) return std::nullopt;
  if (auto line = first_line(result.stderr_text)) return line;
  return std::string(fallback);
}

std::optional<std::string> install_app(bool physical, const std::string& udid, const std::filesystem::path& app_path,
                                       const ToolchainContext& context) {
  if (physical)
    return outcome(run_tool(Tool::xcrun, {"devicectl", "device", "install", "app", "--device", udid, app_path.native()},
                            seconds(600), context),
                   "The app could not be installed on the device. Check that it is unlocked and trusted.");
  return outcome(run_tool(Tool::xcrun, {"simctl", "install", udid, app_path.native()}, seconds(300), context),
                 "The app could not be installed.");
}

std::optional<std::string> launch_app(bool physical, const std::string& udid, const std::string& bundle_id,
                                      const ToolchainContext& context) {
  if (physical)
    return outcome(run_tool(Tool::xcrun, {"devicectl", "device", "process", "launch", "--device", udid, bundle_id},
                            seconds(180), context),
                   "The app could not be launched.");
  auto launch = run_tool(Tool::xcrun, {"simctl", "launch", udid, bundle_id}, seconds(300), context);
  if (succeeded(launch)) return std::nullopt;
  if (context.cancel.is_cancelled()) return "The launch was stopped.";
  // simctl can give up waiting on an app that did start; launchctl knows whether it runs.
  const auto running = run_tool(Tool::xcrun, {"simctl", "spawn", udid, "launchctl", "list"}, seconds(20), context);
  if (succeeded(running)) {
    const std::string marker = "UIKitApplication:" + bundle_id + "[";
    for (std::string_view line : text::lines(running.stdout_text))
      if (line.find(marker) != std::string_view::npos) return std::nullopt;
  }
  if (launch.killed) return "The simulator took too long to start the app. Run it again.";
  return outcome(std::move(launch), "The app could not be launched.");
}

std::optional<std::string> wait_for_simulator(const std::string& udid, const ToolchainContext& context) {
  return outcome(run_tool(Tool::xcrun, {"simctl", "bootstatus", udid, "-b"}, seconds(300), context),
                 "The simulator did not finish booting.");
}

void show_simulator(const ToolchainContext& context) {
  if (succeeded(run_tool(Tool::open, {"-a", "Simulator"}, seconds(20), context))) return;
  run_tool(Tool::open, {"-b", "com.apple.dt.Devices"}, seconds(20), context);
}

std::optional<std::pair<std::filesystem::path, std::string>> product_info(const std::vector<std::string>& args,
                                                                          const std::filesystem::path& dir,
                                                                          const ToolchainContext& context) {
  std::vector<std::string> full = args;
  full.push_back("-showBuildSettings");
  full.push_back("-json");
  auto result = run_tool(Tool::xcodebuild, full, seconds(180), context, dir);
  if (!succeeded(result)) return std::nullopt;
  return parse_build_settings(result.stdout_text);
}

std::optional<std::pair<std::filesystem::path, std::string>> parse_build_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  for (const json::Json& element : *doc) {
    const json::Json* settings = json::object_member(&element, "buildSettings");
    auto dir = json::string_member(settings, "TARGET_BUILD_DIR");
    auto product = json::string_member(settings, "FULL_PRODUCT_NAME");
    auto bundle = json::string_member(settings, "PRODUCT_BUNDLE_IDENTIFIER");
    if (dir && product && bundle && product->ends_with(".app"))
      return std::pair{std::filesystem::path(*dir) / *product, *bundle};
  }
  return std::nullopt;
}

}  // namespace tovran::provider::apple::run
