#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tovran-fs/inside.hpp"

namespace tovran::fs::service {

// Joins a relative path onto the current folder; keeps ".." and a trailing separator, drops "."
// and repeated separators. Nothing on disk is consulted besides the current folder.
std::filesystem::path absolute(const std::filesystem::path& path);

// Drops "." and applies ".." lexically; ".." never climbs above the root, and the leading ".." of a
// relative path vanish. No trailing or repeated separator survives.
std::filesystem::path normalise(const std::filesystem::path& path);

// The path the kernel would reach: every symbolic link resolved, a dangling link followed to its
// target too. The part below the nearest existing folder is appended as written, so a path that
// does not exist yet still has a canonical form.
std::filesystem::path canonical(const std::filesystem::path& path);

// The last ordinary name of the path, its bytes; trailing separators and "." do not count, and a
// path that is empty, a root, or ends in ".." has none.
std::optional<std::string> final_name(const std::filesystem::path& path);

}  // namespace tovran::fs::service
