#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovran-proc/exec.hpp"
#include "tovran-toolchain/context.hpp"
#include "tovran-toolchain/types.hpp"

// The Android run targets of the machine (attached devices, emulators and AVDs), stopping an
// emulator and the command line that starts one. Stateless; every command goes through the
// context's runner with the context's cancel.
namespace tovran::provider::android::devices {

using toolchain::RunTarget;
using toolchain::ToolchainContext;
using toolchain::ToolchainInstallation;

struct EmulatorCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;

  bool operator==(const EmulatorCommand&) const = default;
};

using Deadline = std::chrono::steady_clock::time_point;

// However many devices are attached and however slowly they answer, a listing ends by then: each
// run gets at most the time left, and no run starts once it is gone (the devices not yet asked
// are listed as adb reported them).
inline constexpr std::chrono::seconds LISTING_BUDGET{60};

std::vector<RunTarget> list_targets(const ToolchainInstallation& installation, const ToolchainContext& context,
                                    Deadline deadline = std::chrono::steady_clock::now() + LISTING_BUDGET);
std::vector<RunTarget> list_devices(const ToolchainInstallation& installation, const ToolchainContext& context,
                                    Deadline deadline = std::chrono::steady_clock::now() + LISTING_BUDGET);
std::vector<RunTarget> list_emulators(const ToolchainInstallation& installation, const ToolchainContext& context,
                                      const std::vector<RunTarget>& devices,
                                      Deadline deadline = std::chrono::steady_clock::now() + LISTING_BUDGET);
std::vector<RunTarget> list_avds(const ToolchainInstallation& installation, const ToolchainContext& context,
                                 Deadline deadline = std::chrono::steady_clock::now() + LISTING_BUDGET);
std::optional<std::string> stop_emulator(const ToolchainInstallation& installation, const std::string& serial,
                                         const ToolchainContext& context);
std::optional<EmulatorCommand> emulator_launch(const ToolchainInstallation& installation, const std::string& avd);
std::optional<std::filesystem::path> tool(const ToolchainInstallation& installation, const std::string& name);

// The standard output of one run that exited with 0; nothing otherwise.
std::optional<std::string> run(const ToolchainContext& context, const std::filesystem::path& program,
                               const std::vector<std::string>& arguments, unsigned seconds);

}  // namespace tovran::provider::android::devices

namespace tovran::provider::android::run {

// One adb (or other SDK tool) run: no added environment, no working folder, whole seconds, the
// 8 MiB cap and the context's cancel; the full result.
proc::ExecResult exec(const toolchain::ToolchainContext& context, const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, unsigned seconds);
// `adb devices` (`-l`: with each device's details), its output kept as the bytes adb printed: a
// serial need not be UTF-8, and it is handed back to adb to reach that very device.
proc::ExecResult list_attached(const toolchain::ToolchainContext& context, const std::filesystem::path& adb,
                               bool long_form, std::chrono::nanoseconds timeout);

}  // namespace tovran::provider::android::run
