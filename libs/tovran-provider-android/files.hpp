#pragma once

// How the Gradle side touches the disk: one bounded reader for every build file, one listing that
// never follows links into folders, and path comparison by components.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-toolchain/probe.hpp"

namespace tovran::provider::android {

// Build files larger than this read as absent.
inline constexpr std::uint64_t MAX_BUILD_FILE_BYTES = 4 * 1024 * 1024;

// The text of a regular file (links followed) of at most MAX_BUILD_FILE_BYTES that is valid
// UTF-8; a FIFO, a device, a folder or anything unreadable is absent, and nothing blocks.
std::optional<std::string> read_build_file(const std::filesystem::path& path);

// Names are raw bytes; `is_dir` is the entry itself being a folder (a link to one is not).
using FolderEntry = toolchain::DirEntry;

// The entries of a folder sorted by name; empty when it cannot be listed. Entries whose type
// cannot be read are left out.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// Whether the path names an existing folder, links followed.
bool is_folder(const std::filesystem::path& path);

// Whether two paths have the same components, ignoring empty (trailing separator) and "."
// components; ".." is compared as written.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// A text that is equal for two paths exactly when `same_components` holds.
std::string components_key(const std::filesystem::path& p);

// `base` joined with a relative text; an empty text or "." gives `base` unchanged (no trailing
// separator added), an absolute one replaces it.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view relative);

}  // namespace tovran::provider::android
