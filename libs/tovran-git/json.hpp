#pragma once

// The records as JSON objects with snake_case member names and null for absent fields; the JS
// binding re-keys them. Paths become text with invalid UTF-8 replaced, so an odd file name never
// makes a whole value unreadable.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tovran-git/records.hpp"

namespace tovran::git {

using Json = nlohmann::json;

std::string path_text(const std::filesystem::path& path);

void to_json(Json& j, FileStatus status);
void to_json(Json& j, Operation operation);
void to_json(Json& j, const FileChange& change);
void to_json(Json& j, const Status& status);
void to_json(Json& j, const Summary& summary);
void to_json(Json& j, const Branch& branch);
void to_json(Json& j, const StashEntry& entry);
void to_json(Json& j, const Worktree& worktree);
void to_json(Json& j, const Commit& commit);
void to_json(Json& j, const CommitFile& file);
void to_json(Json& j, const CommitDetail& detail);
void to_json(Json& j, const BlameLine& line);

}  // namespace tovran::git
