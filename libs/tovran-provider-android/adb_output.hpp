#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-toolchain/types.hpp"

// Readers of what adb, getprop, avdmanager and the emulator print, and the run-target records
// made from them. Pure: nothing here runs a tool or touches the disk.
namespace tovran::provider::android {

using Properties = std::map<std::string, std::string>;
using AvdDetails = std::map<std::string, std::string>;

// Each device costs tool runs of its own, so a listing offers at most this many devices (and this
// many AVDs); what a tool prints past them is left out.
inline constexpr std::size_t MAX_LISTED_TARGETS = 256;

// One target per serial (its first line), at most MAX_LISTED_TARGETS of them, in the order of the lines.
std::vector<toolchain::RunTarget> parse_adb_devices(std::string_view text);
Properties parse_getprop(std::string_view text);
// Both stop at MAX_LISTED_TARGETS entries.
std::vector<toolchain::RunTarget> parse_avd_list(std::string_view text);
std::vector<std::string> parse_avd_names(std::string_view text);
toolchain::RunTarget avd_target(const std::string& name, const AvdDetails& details);

// AVD targets with the running emulators matched to them (by serial, through `names`), then the
// emulators that match none; sorted.
std::vector<toolchain::RunTarget> merge_emulator_targets(std::vector<toolchain::RunTarget> avds,
                                                         std::vector<toolchain::RunTarget> running,
                                                         const std::map<std::string, std::string>& names);
std::string serial_of(const toolchain::RunTarget& target);
// Online first, then by name byte by byte; stable.
void sort_targets(std::vector<toolchain::RunTarget>& list);


// The first line of the text that is neither blank nor "OK", trimmed: what "emu avd name" prints.
std::optional<std::string> emulator_avd_name(std::string_view text);

}  // namespace tovran::provider::android
