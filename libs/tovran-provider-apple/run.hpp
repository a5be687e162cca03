#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovran-proc/exec.hpp"
#include "tovran-toolchain/context.hpp"

// The steps that put a built app on a simulator or a cabled device and start it. Each answers
// with nothing when it worked, or one line for the user; the context's cancel stops its command.
namespace tovran::provider::apple::run {

using toolchain::ToolchainContext;

std::optional<std::string> install_app(bool physical, const std::string& udid, const std::filesystem::path& app_path,
                                       const ToolchainContext& context);
std::optional<std::string> launch_app(bool physical, const std::string& udid, const std::string& bundle_id,
                                      const ToolchainContext& context);
std::optional<std::string> wait_for_simulator(const std::string& udid, const ToolchainContext& context);
void show_simulator(const ToolchainContext& context);

// The built app's path and bundle identifier from xcodebuild's build settings.
std::optional<std::pair<std::filesystem::path, std::string>> product_info(const std::vector<std::string>& args,
                                                                          const std::filesystem::path& dir,
                                                                          const ToolchainContext& context);
std::optional<std::pair<std::filesystem::path, std::string>> parse_build_settings(std::string_view text);

// Nothing when the run succeeded; else its first non-blank standard-error line, else the fallback.
std::optional<std::string> outcome(proc::ExecResult result, std::string_view fallback);

}  // namespace tovran::provider::apple::run
