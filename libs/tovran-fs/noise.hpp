#pragma once

#include <array>
#include <string_view>

namespace tovran::fs {

// Folders that hold generated or third-party content: the watcher ignores what lies below them,
// listings mark them hidden and search never walks into them.
inline constexpr std::array<std::string_view, 19> NOISE_DIRECTORIES = {
    "node_modules", ".git",  "build", "out",   "dist",  "target", ".gradle",     "DerivedData", "Pods",   ".dart_tool",
    "__pycache__",  ".venv", "venv",  ".next", ".nuxt", ".svelte-kit", ".build", "vendor",      ".idea",
};

// Saves write a temporary sibling and rename it over the file; the sibling is never a change of
// the user's, so watchers leave it out.
inline constexpr std::string_view SAVE_TEMP_PREFIX = ".tovran-save-";

inline bool is_noise(std::string_view name) {
  for (auto n : NOISE_DIRECTORIES)
    if (n == name) return true;
  return false;
}

}  // namespace tovran::fs
