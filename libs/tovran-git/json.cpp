#include "tovran-git/json.hpp"

#include "tovran-work/names.hpp"

namespace tovran::git {
namespace {

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return text::name_text(path.native()); }

void to_json(Json& j, FileStatus status) { j = file_status_text(status); }
void to_json(Json& j, Operation operation) { j = operation_text(operation); }

void to_json(Json& j, const FileChange& c) {
  j = Json{{"path", text::name_text(c.path)},
           {"absolute_path", path_text(c.absolute_path)},
           {"status", c.status},
           {"original_path", c.original_path ? Json(text::name_text(*c.original_path)) : Json(nullptr)},
           {"staged", c.staged},
           {"conflict_kind", optional_value(c.conflict_kind)}};
}

void to_json(Json& j, const Status& s) {
  j = Json{{"is_repository", s.is_repository},
           {"root", path_text(s.root)},
           {"branch", s.branch},
           {"detached", s.detached},
           {"upstream", optional_value(s.upstream)},
           {"ahead", s.ahead},
           {"behind", s.behind},
           {"staged", s.staged},
           {"unstaged", s.unstaged},
           {"conflicted", s.conflicted},
           {"operation", optional_value(s.operation)}};
}

void to_json(Json& j, const Summary& s) {
  j = Json{{"branch", s.branch},
           {"detached", s.detached},
           {"upstream", optional_value(s.upstream)},
           {"ahead", s.ahead},
           {"behind", s.behind},
           {"changed", s.changed},
           {"conflicted", s.conflicted},
           {"operation", optional_value(s.operation)}};
}

void to_json(Json& j, const Branch& b) {
  j = Json{{"name", b.name},
           {"current", b.current},
           {"remote", b.remote},
           {"upstream", optional_value(b.upstream)},
           {"ahead", b.ahead},
           {"behind", b.behind},
           {"unborn", b.unborn}};
}

void to_json(Json& j, const StashEntry& e) { j = Json{{"index", e.index}, {"message", e.message}}; }

void to_json(Json& j, const Worktree& w) {
  j = Json{{"path", path_text(w.path)},
           {"branch", optional_value(w.branch)},
           {"head", w.head},
           {"detached", w.detached},
           {"main", w.main},
           {"bare", w.bare},
           {"locked", w.locked},
           {"lock_reason", optional_value(w.lock_reason)},
           {"prunable", w.prunable}};
}

void to_json(Json& j, const Commit& c) {
  j = Json{{"hash", c.hash},     {"short_hash", c.short_hash}, {"subject", c.subject},
           {"body", c.body},     {"author", c.author},         {"email", c.email},
           {"date", c.date},     {"relative_date", c.relative_date},
           {"parents", c.parents}, {"refs", c.refs}};
}

void to_json(Json& j, const CommitFile& f) {
  j = Json{{"path", text::name_text(f.path)}, {"status", f.status}, {"additions", f.additions}, {"deletions", f.deletions}};
}

void to_json(Json& j, const CommitDetail& d) {
  to_json(j, d.commit);
  j["files"] = d.files;
}

void to_json(Json& j, const BlameLine& l) {
  j = Json{{"line", l.line},       {"hash", l.hash},       {"short_hash", l.short_hash}, {"author", l.author},
           {"time", l.time},       {"summary", l.summary}, {"uncommitted", l.uncommitted}};
}

}  // namespace tovran::git
