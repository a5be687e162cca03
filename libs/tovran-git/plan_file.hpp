#pragma once

// The interactive-rebase plan lives in the shared temporary folder while git reads it, where
// anyone may have planted a file or link under the name it is about to take.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovran::git {

// "tovran-rebase-<process id>-<nanoseconds since the epoch>.txt"
std::string plan_file_name();

// Writes `content` to a new file in `folder`, readable by the owner only. The file is created
// exclusively and never through a link; when a name is taken, the next one from `names` is tried.
// None when no file could be written.
std::optional<std::filesystem::path> write_private_file(const std::filesystem::path& folder,
                                                        const std::string& content,
                                                        const std::function<std::string()>& names);

}  // namespace tovran::git
