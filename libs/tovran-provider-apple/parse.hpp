#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-toolchain/types.hpp"

// Pure readers of what Apple's tools print: none runs a tool, touches the disk or fails.
namespace tovran::provider::apple {

enum class SimPlatform : std::uint8_t { ios = 0, tvos = 1, watchos = 2, visionos = 3 };
inline constexpr SimPlatform kSimPlatforms[] = {SimPlatform::ios, SimPlatform::tvos, SimPlatform::watchos,
                                                SimPlatform::visionos};

const char* display_name(SimPlatform p);     // "iOS", "tvOS", ...
const char* package_pattern(SimPlatform p);  // ".iOS(", ...
const char* product_family(SimPlatform p);   // "iPhone", "Apple TV", ...

// What xcodebuild's JSON listing says about a workspace or project.
struct XcodeListing {
  std::vector<std::string> schemes;
  std::vector<std::string> configurations;

  bool operator==(const XcodeListing&) const = default;
};

XcodeListing parse_xcode_list(std::string_view text);
std::vector<toolchain::BuildVariant> variants_from(const XcodeListing& listing, const std::vector<std::string>& container);

// "-workspace"/"-project" and the path from the project's Apple match; present but empty for a
// Swift package; nothing without an Apple match holding a container.
std::optional<std::vector<std::string>> container_arguments(const toolchain::Project& project);

// "com.apple.CoreSimulator.SimRuntime.iOS-17-2" reads "iOS 17.2".
std::string format_runtime_name(std::string_view identifier);
std::optional<std::string> parse_xcode_version(std::string_view text);
std::vector<toolchain::RunTarget> parse_simctl_devices(std::string_view text);

}  // namespace tovran::provider::apple
