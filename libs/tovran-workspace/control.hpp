#pragma once

#include <optional>
#include <string>

#include "tovran-provider-android/devices.hpp"
#include "tovran-toolchain/registry.hpp"

// Booting and shutting down simulators, stopping emulators and the command that starts one, with
// the toolchain checks in front of them.
namespace tovran::workspace {

// Nothing when it worked, else the text for the user.
using Outcome = std::optional<std::string>;

Outcome boot_simulator(const toolchain::ProviderRegistry& registry, const std::string& udid, bool show,
                       const toolchain::ToolchainContext& context);
Outcome shutdown_simulator(const std::string& udid, const toolchain::ToolchainContext& context);
Outcome stop_emulator(const toolchain::ProviderRegistry& registry, const std::string& serial,
                      const toolchain::ToolchainContext& context);
std::optional<provider::android::devices::EmulatorCommand> emulator_launch(const toolchain::ProviderRegistry& registry,
                                                                            const std::string& avd,
                                                                            const toolchain::ToolchainContext& context);

}  // namespace tovran::workspace
