#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovran::lsp {

// The variables a server is started with and its program is looked up by. The binding reads
// them on the JS thread at the call; nothing in this library reads the process environment.
using Environment = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The process environment now. Only the JS thread calls this (and tests).
Environment current_environment();

std::optional<std::string> variable(const Environment& environment, const std::string& name);

// `NAME=value` entries of the environment with the pairs set over it in order.
std::vector<std::string> entries_with(const Environment& environment, const Pairs& pairs);

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::string& path);

// The first `folder/name` that is an executable file, over the absolute entries of a PATH
// value. Empty and relative entries name folders relative to wherever the module happens to
// run, not where the server will, so they are skipped.
std::optional<std::string> search_path(const std::string& name, std::string_view path_value);

}  // namespace tovran::lsp
