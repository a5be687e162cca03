#pragma once

// Task worktrees: extra working trees of a repository, each on a branch of its own, in a folder
// beside the repository.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovran-git/git.hpp"
#include "tovran-git/json.hpp"
#include "tovran-git/records.hpp"

namespace tovran::git {

struct WorktreeRow {
  std::filesystem::path path;
  std::string name;
  std::optional<std::string> branch;
  bool main = false;
  bool active = false;
  bool locked = false;
  std::optional<std::string> lock_reason;
  bool prunable = false;
  std::optional<Summary> summary;
  std::string task_prefix;
};

struct WorktreeCheck {
  std::filesystem::path path;
  std::optional<std::string> branch;
  uint32_t unmerged_commits = 0;
  uint32_t changed = 0;
  bool locked = false;
  bool safe = false;
};

struct WorktreeCreated {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<WorktreeRow> worktree;
};

void to_json(Json& j, const WorktreeRow& row);
void to_json(Json& j, const WorktreeCheck& check);

namespace worktrees {

std::string task_prefix(const std::filesystem::path& path);
std::filesystem::path default_root(const std::filesystem::path& repository);
std::string directory_name(const std::string& name);

// Paths compared as written first, then with links and dot components resolved on disk; a path
// that does not exist yet resolves through its deepest existing ancestor.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
std::filesystem::path resolved(const std::filesystem::path& path);
bool contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

WorktreeRow describe(const Worktree& worktree, std::optional<Summary> summary,
                     const std::optional<std::filesystem::path>& active);
std::vector<std::string> submodule_paths(const std::filesystem::path& folder);

// These take a repository folder as given, without asking git whether it is one.
WorktreeCheck worktree_check_in(const std::filesystem::path& repository, const std::string& path);
std::vector<std::vector<WorktreeRow>> worktree_rows_for(const std::vector<std::string>& repositories,
                                                         const std::optional<std::string>& active);
GitOutcome worktree_discard_in(const std::filesystem::path& repository, const std::string& path, bool force);

// The folders mise names as tool folders, put before the module's own PATH; none when mise is
// absent or names no absolute folder.
std::optional<std::string> prepend_paths(const std::string& mise_output, const char* current_path);

}  // namespace worktrees
}  // namespace tovran::git
