#pragma once

#include <string>
#include <string_view>

namespace tovran::simulator::screen {

// A dynamic loader's error shortened to its first reason, at most 240 UTF-16 units.
std::string shorten_load_error(std::string_view text);

// Simulator mode: opens the frameworks, finds the device and its screen, hooks its changes to the
// encoder and serves commands. Never returns. Fixed system paths lie below `sysroot` (empty on a
// real system).
[[noreturn]] void run(const std::string& udid, const std::string& developer_dir, const std::string& sysroot);

}  // namespace tovran::simulator::screen
