#pragma once

// The records in which the git client hands repository state to its callers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovran::git {

enum class FileStatus { modified, added, deleted, renamed, copied, untracked, ignored, conflicted, unknown };

enum class Operation { merge, rebase, cherry_pick, revert };

const char* file_status_text(FileStatus status);
const char* operation_text(Operation operation);

struct FileChange {
  std::string path;
  std::filesystem::path absolute_path;
  FileStatus status = FileStatus::unknown;
  std::optional<std::string> original_path;
  bool staged = false;
  std::optional<std::string> conflict_kind;

  bool operator==(const FileChange&) const = default;
};

struct Status {
  bool is_repository = false;
  std::filesystem::path root;
  std::string branch;
  bool detached = false;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  std::vector<FileChange> staged;
  std::vector<FileChange> unstaged;
  std::vector<FileChange> conflicted;
  std::optional<Operation> operation;
};

struct Summary {
  std::string branch;
  bool detached = false;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  uint32_t changed = 0;
  uint32_t conflicted = 0;
  std::optional<Operation> operation;
};

struct Branch {
  std::string name;
  bool current = false;
  bool remote = false;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  bool unborn = false;

  bool operator==(const Branch&) const = default;
};

struct StashEntry {
  uint64_t index = 0;
  std::string message;

  bool operator==(const StashEntry&) const = default;
};

struct Worktree {
  std::filesystem::path path;
  std::optional<std::string> branch;
  std::string head;
  bool detached = false;
  bool main = false;
  bool bare = false;
  bool locked = false;
  std::optional<std::string> lock_reason;
  bool prunable = false;

  bool operator==(const Worktree&) const = default;
};

struct Commit {
  std::string hash;
  std::string short_hash;
  std::string subject;
  std::string body;
  std::string author;
  std::string email;
  std::string date;
  std::string relative_date;
  std::vector<std::string> parents;
  std::vector<std::string> refs;

  bool operator==(const Commit&) const = default;
};

struct CommitFile {
  std::string path;
  FileStatus status = FileStatus::unknown;
  uint32_t additions = 0;
  uint32_t deletions = 0;

  bool operator==(const CommitFile&) const = default;
};

struct CommitDetail {
  Commit commit;
  std::vector<CommitFile> files;
};

// A file's contents or a patch as the bytes git printed. Output that runs past the output cap is
// never kept: `too_large` is set and `bytes` stays empty, so a cut text cannot pass for the whole.
struct Contents {
  std::string bytes;
  bool too_large = false;

  bool operator==(const Contents&) const = default;
};

struct BlameLine {
  uint32_t line = 0;
  std::string hash;
  std::string short_hash;
  std::string author;
  int64_t time = 0;
  std::string summary;
  bool uncommitted = false;

  bool operator==(const BlameLine&) const = default;
};

}  // namespace tovran::git
