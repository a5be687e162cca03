#include "tovran-git/records.hpp"

namespace tovran::git {

const char* file_status_text(FileStatus status) {
  switch (status) {
    case FileStatus::modified: return "modified";
    case FileStatus::added: return "added";
    case FileStatus::deleted: return "deleted";
    case FileStatus::renamed: return "renamed";
    case FileStatus::copied: return "copied";
    case FileStatus::untracked: return "untracked";
    case FileStatus::ignored: return "ignored";
    case FileStatus::conflicted: return "conflicted";
    case FileStatus::unknown: break;
  }
  return "unknown";
}

const char* operation_text(Operation operation) {
  switch (operation) {
    case Operation::merge: return "merge";
    case Operation::rebase: return "rebase";
    case Operation::cherry_pick: return "cherry-pick";
    case Operation::revert: break;
  }
  return "revert";
}

}  // namespace tovran::git
