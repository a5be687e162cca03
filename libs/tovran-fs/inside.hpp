#pragma once

#include <filesystem>

namespace tovran::fs::service {

// Lexical containment: after dropping "." and applying ".." components (nothing is resolved on
// disk), the root's components are a prefix of the path's components.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tovran::fs::service
