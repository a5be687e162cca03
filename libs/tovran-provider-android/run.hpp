#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovran-provider-android/devices.hpp"

// The steps of running an Android app: Gradle arguments, waiting for a booted device, installing
// an APK, launching it, its process id, the built APK for a device and the device's profile. Each
// step takes the run's context, whose cancel stops it promptly.
namespace tovran::provider::android::run {

using toolchain::ToolchainContext;

std::vector<std::string> build_arguments(std::string_view variant);
std::vector<std::string> install_arguments(std::string_view variant);

struct WaitRequest {
  std::optional<std::string> serial;
  std::optional<std::string> avd;
  std::chrono::milliseconds timeout{300000};
};

// The ready device's serial, or the error text (the unexpected branch).
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
using Serial = std::variant<std::string, Failed>;
Serial wait_for_device(const std::filesystem::path& adb, const ToolchainContext& context, const WaitRequest& request,
                       const std::function<void(const std::string&)>& progress);

// Nothing on success, else the error text.
std::optional<std::string> install_apk(const std::filesystem::path& adb, const ToolchainContext& context,
                                       const std::string& serial, const std::filesystem::path& apk,
                                       const std::string& application_id);
std::string explain_install_failure(std::string_view output, const std::string& serial, const std::string& application_id);

// Success with the component when one was resolved, or the error text.
struct Launched {
  std::optional<std::string> component;
  bool operator==(const Launched&) const = default;
};
using LaunchResult = std::variant<Launched, Failed>;
LaunchResult launch_app(const std::filesystem::path& adb, const ToolchainContext& context, const std::string& serial,
                        const std::string& application_id);
std::optional<std::string> parse_resolved_activity(std::string_view output, const std::string& application_id);

std::optional<std::string> app_pid(const std::filesystem::path& adb, const ToolchainContext& context,
                                   const std::string& serial, const std::string& application_id);

// A sleep that ends early once the context's cancel is set.
void nap(std::chrono::milliseconds duration, const ToolchainContext& context);

// One word for the device's shell: single-quoted, a quote inside written '\''.
std::string shell_quoted(std::string_view text);

struct BuiltApk {
  std::string application_id;
  std::filesystem::path apk;
  bool operator==(const BuiltApk&) const = default;
};
std::optional<BuiltApk> read_apk_output(const std::filesystem::path& module, std::string_view variant,
                                        const std::vector<std::string>& abis);
struct ListingEntry {
  std::optional<std::string> variant;
  std::filesystem::path path;
};
void collect_listings(const std::filesystem::path& folder, unsigned depth, std::vector<ListingEntry>& list);

struct DeviceSpec {
  std::vector<std::string> abis;
  std::optional<std::uint32_t> api_level;
  std::optional<std::string> codename;
  bool operator==(const DeviceSpec&) const = default;
};
DeviceSpec device_profile(const std::filesystem::path& adb, const ToolchainContext& context, const std::string& serial);
DeviceSpec parse_device_profile(std::string_view getprop_output);

// A whole unsigned 32-bit decimal number, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace tovran::provider::android::run
