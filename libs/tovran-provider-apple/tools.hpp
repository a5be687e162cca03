#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovran-proc/exec.hpp"
#include "tovran-toolchain/context.hpp"

// Where Apple's developer tools live, and the one way this library runs them.
//
// On macOS the tools sit at fixed system paths. Elsewhere they exist only as stand-ins that a
// test (or whoever starts the host) puts in the folder named by TOVRAN_APPLE_TOOLS_DIR; with the
// variable unset or relative, nothing Apple ever starts, so neither an unrelated program of the
// same name nor anything inside the opened project can be run in their place.
namespace tovran::provider::apple {

enum class Tool { xcrun, xcodebuild, xcode_select, open };

// The absolute path the context's platform gives the tool, or nothing.
std::optional<std::string> tool_path(Tool tool, const toolchain::ToolchainContext& context);

// The folder that holds the Xcode apps ("/Applications" on macOS), or nothing.
std::optional<std::filesystem::path> applications_folder(const toolchain::ToolchainContext& context);

// Runs the tool through the context's runner: no added environment, the 8 MiB cap per stream and
// a clone of the context's cancel. A tool without a location gives the answer of a program that
// could not start: empty texts, no exit code, not killed.
proc::ExecResult run_tool(Tool tool, const std::vector<std::string>& args, std::chrono::seconds timeout,
                          const toolchain::ToolchainContext& context,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Exit code 0.
inline bool succeeded(const proc::ExecResult& r) { return r.code && *r.code == 0; }

// The first line that is not blank after trimming, trimmed. Lines end at a line feed; a carriage
// return before it is not part of the line.
std::optional<std::string> first_line(std::string_view text);


}  // namespace tovran::provider::apple
