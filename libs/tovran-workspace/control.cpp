#include "tovran-workspace/control.hpp"

#include "tovran-provider-apple/devices.hpp"

namespace tovran::workspace {

Outcome boot_simulator(const toolchain::ProviderRegistry& registry, const std::string& udid, bool show,
                       const toolchain::ToolchainContext& context) {
  if (!registry.detect_toolchain("apple", context)) return "Xcode is not installed.";
  return provider::apple::devices::boot_simulator(udid, show, context);
}

Outcome shutdown_simulator(const std::string& udid, const toolchain::ToolchainContext& context) {
  return provider::apple::devices::shutdown_simulator(udid, context);
}

Outcome stop_emulator(const toolchain::ProviderRegistry& registry, const std::string& serial,
                      const toolchain::ToolchainContext& context) {
  auto sdk = registry.detect_toolchain("android", context);
  if (!sdk) return "The Android SDK is not installed.";
  return provider::android::devices::stop_emulator(*sdk, serial, context);
}

std::optional<provider::android::devices::EmulatorCommand> emulator_launch(const toolchain::ProviderRegistry& registry,
                                                                            const std::string& avd,
                                                                            const toolchain::ToolchainContext& context) {
  auto sdk = registry.detect_toolchain("android", context);
  if (!sdk) return std::nullopt;
  return provider::android::devices::emulator_launch(*sdk, avd);
}

}  // namespace tovran::workspace
