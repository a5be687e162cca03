#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-toolchain/context.hpp"
#include "tovran-toolchain/types.hpp"

// What an Apple app can run on: cabled devices through devicectl, simulators through simctl, and
// the scheme and configuration pairs of a project through xcodebuild. Keeps no state.
namespace tovran::provider::apple::devices {

using toolchain::ToolchainContext;

std::vector<toolchain::RunTarget> list_targets(const ToolchainContext& context);
std::vector<toolchain::RunTarget> list_simulators(const ToolchainContext& context);
std::vector<toolchain::RunTarget> list_physical_devices(const ToolchainContext& context);

// Nothing on success, else one line for the user. `show` brings the Simulator app forward.
std::optional<std::string> boot_simulator(const std::string& udid, bool show, const ToolchainContext& context);
std::optional<std::string> shutdown_simulator(const std::string& udid, const ToolchainContext& context);

std::vector<toolchain::BuildVariant> list_variants(const toolchain::Project& project, const ToolchainContext& context);

std::vector<toolchain::RunTarget> parse_devicectl_devices(std::string_view text);

}  // namespace tovran::provider::apple::devices
