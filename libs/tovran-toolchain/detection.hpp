#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-toolchain/probe.hpp"
#include "tovran-toolchain/provider.hpp"
#include "tovran-toolchain/types.hpp"

namespace tovran::toolchain {

using ProjectProviders = std::vector<std::unique_ptr<ProjectProvider>>;

// Folders the workspace walk never enters: dependencies, build output, caches and tool state.
bool is_excluded_directory(std::string_view name);

// Asks every provider serving the host about the root; nothing when none recognises it.
std::optional<Project> detect_project(const std::filesystem::path& root, const ProjectProviders& providers,
                                      const DetectOptions& options);
std::optional<Project> detect_project_with_probe(const FileSystemProbe& probe, const ProjectProviders& providers,
                                                 const DetectOptions& options);

// 16 lower-case hex digits naming the folder as written, made absolute without touching the disk.
std::string project_id_for(const std::filesystem::path& root);

// The projects of a workspace: every folder within `max_depth` whose best match is above the
// generic 0.1, not looking inside kept folders; the root itself when nothing better was found.
std::vector<Project> detect_workspace_projects(const std::filesystem::path& root, const ProjectProviders& providers,
                                               const DetectOptions& options);

// Absolute form of a path without resolving anything: "." and repeated separators go, ".." and a
// trailing separator stay. Unchanged when empty or when the working folder cannot be read.
std::filesystem::path lexically_absolute(const std::filesystem::path& p);

}  // namespace tovran::toolchain
