#include "tovran-git/git.hpp"
#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

namespace tovran::git {
namespace {

std::string max_count(uint64_t limit) { return "--max-count=" + std::to_string(limit); }

// User settings that would change what the commit records hold: signatures printed into the
// output, full ref names in the decorations, colour codes.
std::vector<std::string> log_args(std::initializer_list<std::string> extra) {
  std::vector<std::string> args{"log", "--no-show-signature", "--no-color", "--decorate=short"};
  args.insert(args.end(), extra);
  return args;
}

// The revisions given, then "--": without it, a revision that also names a file or folder at the
// root ("docs", "HEAD") is refused by git as ambiguous, and the read gives nothing.
void add_revisions(std::vector<std::string>& args, std::initializer_list<std::string> revisions) {
  args.insert(args.end(), revisions);
  args.push_back("--");
}

// "<rev>:<path>" for a file at a revision, or at an index stage (":0" to ":3", the empty revision
// being stage 0). git splits the name at its first colon outside braces, and reads a name that
// begins with a colon from the index: a revision holding such a colon, or unbalanced braces, would
// make the split fall elsewhere and name another file, and ":1:x" is the stage 1 of x, not the
// index entry of a file named "1:x". Nothing for such a revision.
std::optional<std::string> object_name(const std::string& rev, const std::string& path) {
  if (rev.empty()) return ":0:" + path;
  if (rev.size() == 2 && rev[0] == ':' && rev[1] >= '0' && rev[1] <= '3') return rev + ":" + path;
  int depth = 0;
  for (const char c : rev) {
    if (c == '{') {
      ++depth;
    } else if (depth > 0 && c == '}') {
      --depth;
    } else if (depth == 0 && c == ':') {
      return std::nullopt;
    }
  }
  if (depth != 0) return std::nullopt;
  return rev + ":" + path;
}

}  // namespace

bool Git::read_log(const std::vector<std::string>& args, const CommitSink& sink) const {
  // Records are read while git still prints the rest, so a long history costs little more than
  // git's own run.
  LogStream stream(sink);
  auto options = git_options(root_, 120);
  options.on_stdout = [&](std::string_view bytes) { stream.feed(bytes); };
  const auto result = run_git(args, options);
  stream.finish();
  return succeeded(result);
}

std::vector<Commit> Git::collect(const std::function<bool(const CommitSink&)>& read) {
  std::vector<Commit> commits;
  if (!read([&](Commit&& commit) { commits.push_back(std::move(commit)); })) commits.clear();
  return commits;
}

std::string commit_format() {
  return "--pretty=format:%H\x1f%h\x1f%s\x1f%b\x1f%an\x1f%ae\x1f%aI\x1f%ar\x1f%P\x1f%D\x1e";
}

bool Git::log(uint64_t limit, const std::optional<std::string>& ref, const CommitSink& sink) const {
  auto args = log_args({max_count(limit), commit_format()});
  if (ref) add_revisions(args, {"--end-of-options", *ref});
  return read_log(args, sink);
}

std::vector<Commit> Git::log(uint64_t limit, const std::optional<std::string>& ref) const {
  return collect([&](const CommitSink& sink) { return log(limit, ref, sink); });
}

bool Git::log_graph(uint64_t limit, const std::optional<std::string>& ref, const CommitSink& sink) const {
  auto args = log_args({"--date-order", max_count(limit), commit_format()});
  if (ref) {
    add_revisions(args, {"--end-of-options", *ref});
  } else {
    args.insert(args.end(), {"--exclude=refs/stash", "--all"});
  }
  return read_log(args, sink);
}

std::vector<Commit> Git::log_graph(uint64_t limit, const std::optional<std::string>& ref) const {
  return collect([&](const CommitSink& sink) { return log_graph(limit, ref, sink); });
}

std::vector<Commit> Git::first_push(uint64_t limit) const {
  std::optional<std::string> start;
  const auto branch = exec({"symbolic-ref", "--short", "-q", "HEAD"}).output();
  if (branch && !branch->empty()) {
    auto reflog = exec({"reflog", "show", "--no-show-signature", "--no-color", "--format=%H %gs", "refs/heads/" + *branch, "--"});
    if (succeeded(reflog)) {
      const auto lines = split_lines(reflog.stdout_text);
      if (!lines.empty()) {
        const std::string_view oldest = lines.back();
        const auto space = oldest.find(' ');
        if (space != std::string_view::npos && oldest.substr(space + 1).starts_with("branch: Created from")) {
          start = std::string(oldest.substr(0, space));
        }
      }
    }
  }
  auto args = log_args({max_count(limit), commit_format(), "HEAD", "--not", "--remotes"});
  if (start) args.push_back(*start);
  args.push_back("--");
  return collect([&](const CommitSink& sink) { return read_log(args, sink); });
}

std::vector<std::string> Git::subjects(const std::string& range) const {
  auto args = log_args({"--reverse", "--pretty=%s"});
  add_revisions(args, {"--end-of-options", range});
  auto result = exec(args);
  return succeeded(result) ? nonempty_lines(result.stdout_text) : std::vector<std::string>{};
}

std::optional<CommitDetail> Git::commit_detail(const std::string& hash) const {
  auto commits = log(1, hash);
  if (commits.empty()) return std::nullopt;
  CommitDetail detail{std::move(commits.front()), {}};
  // NUL-separated and kept as bytes, so every path arrives as it is named, never quoted or escaped.
  const auto files = exec_raw({"show", "--raw", "--numstat", "-z", "-M", "--format=", "--no-color", "--no-ext-diff",
                               "--no-textconv", "--no-show-signature", "--end-of-options", hash, "--"});
  if (files) detail.files = parse_numstat(*files);
  return detail;
}

std::optional<std::string> Git::merge_base(const std::string& a, const std::string& b) const {
  auto result = exec({"merge-base", "--end-of-options", a, b});
  if (!succeeded(result)) return std::nullopt;
  return trimmed(result.stdout_text);
}

std::optional<std::string> Git::rev_parse(const std::string& ref) const {
  auto out = exec({"rev-parse", "--verify", "--end-of-options", ref}).output();
  if (!out || out->empty()) return std::nullopt;
  return out;
}

uint32_t Git::unmerged_commits(const std::string& branch) const {
  // The branch goes last, behind the end of options; the second "--not" makes it positive again.
  auto out = exec({"rev-list", "--count", "--not", "--exclude=" + branch, "--branches", "--remotes", "--not",
                   "--end-of-options", branch, "--"})
                 .output();
  return out ? read_u32(*out).value_or(0) : 0;
}

std::optional<Contents> Git::show_file(const std::string& rev, const std::string& path) const {
  // cat-file reads "<rev>:<path>" as an object name only. "show" first tries it as a file name,
  // and a name that makes it longer than a file name may be fails there, whatever the revision
  // holds.
  const auto name = object_name(rev, path);
  if (!name) return std::nullopt;
  return whole_output({"cat-file", "blob", "--end-of-options", *name}, git_options(root_, 120));
}

std::pair<Contents, Contents> Git::file_at_commit(const std::string& hash, const std::string& path) const {
  return {show_file(hash + "^", path).value_or(Contents{}), show_file(hash, path).value_or(Contents{})};
}

ConflictStages Git::conflict_stages(const std::string& path) const {
  return {show_file(":1", path), show_file(":2", path), show_file(":3", path)};
}

std::string Git::last_commit_message() const {
  auto result = exec(log_args({"-1", "--pretty=%B"}));
  return succeeded(result) ? trimmed(result.stdout_text) : std::string();
}

std::vector<BlameLine> Git::blame(const std::filesystem::path& path) const {
  auto result = exec({"blame", "--porcelain", "-w", "--no-textconv", "--", path.native()});
  return succeeded(result) ? parse_blame(result.stdout_text) : std::vector<BlameLine>{};
}

std::vector<BlameLine> Git::blame_text(const std::string& path, const std::optional<std::string>& rev,
                                       const std::optional<std::string>& text) const {
  // blame cannot be told where its options end, so a revision must not look like one.
  if (rev && looks_like_option(*rev)) return {};
  std::vector<std::string> args{"blame", "--porcelain", "-w", "--no-textconv"};
  if (text) args.insert(args.end(), {"--contents", "-"});
  if (rev) args.push_back(*rev);
  args.insert(args.end(), {"--", path});
  auto result = exec_with_input(args, text);
  return succeeded(result) ? parse_blame(result.stdout_text) : std::vector<BlameLine>{};
}

Contents Git::diff_patch(const std::string& path, bool staged) const {
  // The patch must apply as it comes: no external diff program, no converted text, the a/ b/
  // prefixes git apply expects whatever diff.noprefix or diff.mnemonicPrefix say, and names
  // quoted whatever core.quotePath says. The lines are the file's own bytes, UTF-8 or not.
  std::vector<std::string> args{"-c",           "core.quotePath=true", "diff",           "--no-color",     "--no-ext-diff",
                                "--no-textconv", "--src-prefix=a/",     "--dst-prefix=b/", "-U3"};
  if (staged) args.push_back("--cached");
  args.insert(args.end(), {"--", path});
  auto options = git_options(root_, 120);
  return whole_output(args, literal_paths(options)).value_or(Contents{});
}

}  // namespace tovran::git
