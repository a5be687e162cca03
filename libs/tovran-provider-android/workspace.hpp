#pragma once

// The text model of one whole Gradle build: its modules, the folders the settings script gives
// them, the catalog's plugin aliases and what its convention plugins add to the modules that
// apply them. Files are read as text through the bounded reader; Gradle never runs.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-provider-android/gradle.hpp"

namespace tovran::provider::android::workspace {

using gradle::GradleModuleInfo;

inline constexpr std::size_t MAX_MODULES = 512;
inline constexpr std::size_t MAX_CONVENTION_SOURCES = 400;
inline constexpr unsigned MAX_SOURCE_DEPTH = 14;
inline constexpr std::size_t MAX_APPLIED_SCRIPTS = 12;

struct GradleWorkspace {
  std::filesystem::path root;
  std::vector<std::string> modules;
  std::map<std::string, std::string> project_dirs;
  std::map<std::string, GradleModuleInfo> conventions;
  std::map<std::string, std::string> plugin_aliases;

  static GradleWorkspace scan(const std::filesystem::path& root);
  // The module's declarations with its applied scripts and convention plugins merged in; nothing
  // when its folder has no readable build script.
  std::optional<GradleModuleInfo> module_info(std::string_view project_path) const;
  void apply_convention_plugins(GradleModuleInfo& info, unsigned depth) const;
  // The plugin id a catalog alias key stands for ("-", "_" and "." alike); other texts unchanged.
  std::string plugin_id(std::string_view plugin) const;
  // The module's folder relative to the root: its projectDir, else the path's own folder.
  std::string module_relative_dir(std::string_view project_path) const;
  std::filesystem::path module_folder(std::string_view project_path) const;
};

// "build.gradle.kts", else "build.gradle", of the folder.
std::optional<std::string> read_build_script(const std::filesystem::path& folder);
// Root folders that are neither hidden nor build output, as ":name", sorted, at most 512.
std::vector<std::string> candidate_modules(const std::filesystem::path& root);
// Convention sources below a folder: this folder's files first, then its subfolders sorted.
std::vector<std::filesystem::path> gradle_sources(const std::filesystem::path& folder, unsigned depth,
                                                  std::size_t& budget);
std::vector<std::string> declared_functions(std::string_view source);
GradleModuleInfo with_called_helpers(std::string_view source, const std::map<std::string, GradleModuleInfo>& functions);

}  // namespace tovran::provider::android::workspace
