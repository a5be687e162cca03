#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovran::search::ignore {

class Sources;

// Git's glob match with path semantics, on bytes: "*" and "?" stop at "/", "**" between slashes
// spans folders, "[...]" classes (with "!"/"^", ranges and [:name:]), "\" escapes.
bool wildmatch(std::string_view pattern, std::string_view text);

enum class Verdict { none, ignore, include };

struct Rule {
  std::string pattern;    // as wildmatch takes it: leading "/", trailing "/" and "!" removed
  bool negated = false;   // "!" re-includes
  bool dir_only = false;  // trailing "/"
  bool basename = false;  // no "/" inside: matched against the name at any depth
  // A plain name or "*suffix" is matched without wildmatch; most ignore lines are one of these.
  enum class Shape { glob, literal, suffix } shape = Shape::glob;
  std::string fixed;
};

// The rules of one ignore file, for paths relative to the folder the file applies to.
class RuleSet {
 public:
  static std::shared_ptr<const RuleSet> parse(std::string_view content);

  // The last matching rule decides.
  Verdict match(std::string_view relative, std::string_view name, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<Rule> rules_;
};

// Rules of one kind in effect in a folder, innermost first. `lead` + the entry's root-relative
// path from `cut` on gives the path relative to the folder the rules came from.
struct Layer {
  std::shared_ptr<const Layer> outer;
  std::shared_ptr<const RuleSet> rules;
  std::string lead;
  std::size_t cut = 0;
};

// The repository a folder belongs to, and the rules that apply across it.
struct Repo {
  std::shared_ptr<const RuleSet> info_exclude;
  std::shared_ptr<const RuleSet> global;
  std::string lead;  // as in Layer, towards the repository's top folder
  std::size_t cut = 0;
};

// Everything that decides about the entries of one folder.
struct Frame {
  std::shared_ptr<const Layer> dot_ignores;  // ".ignore", innermost first, beats any git rule
  std::shared_ptr<const Layer> gitignores;   // ".gitignore" of the current repository only
  std::shared_ptr<const Repo> repo;          // absent outside a repository
  bool honour_git = true;

  // `relative` is the entry's path below its walk root.
  bool ignored(std::string_view relative, std::string_view name, bool is_dir) const;
  bool has_rules() const { return dot_ignores || gitignores || repo; }
};

// The global excludes file git would read: core.excludesFile from the user's configuration
// (or the repository's), else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
std::string global_excludes_path(const std::string& git_dir, Sources* sources = nullptr);

// The git folder of a repository whose top folder holds `dot_git` (a folder, or a file
// "gitdir: <path>" as in worktrees and submodules). Empty when unusable.
std::string git_dir_of(const std::string& top, bool dot_git_is_dir, Sources* sources = nullptr);

// Reads a whole small regular file; empty when unreadable. Ignore files inside the tree are read
// without following a link, as git reads them. With `sources`, what was read is recorded there
// under `folder` joined with `name` (`name` alone when `folder` is empty).
std::string read_small_file(int dir_fd, const char* name, bool follow_link = true, Sources* sources = nullptr,
                            std::string_view folder = {});

// The frame in effect for a walk root, from the ignore files of the folders above it.
// With `sources`, every file and folder the rules came from is recorded there.
std::shared_ptr<const Frame> frame_for_root(const std::string& root, bool honour_git, Sources* sources = nullptr);

// The frame for a folder, from its parent's frame and the ignore files in the folder itself.
// `relative` is the folder's path below the walk root ("" for the root).
std::shared_ptr<const Frame> enter_folder(const std::shared_ptr<const Frame>& parent, const std::string& path,
                                          std::string_view relative, int dir_fd, bool has_dot_git,
                                          bool dot_git_is_dir, bool has_gitignore, bool has_dot_ignore,
                                          Sources* sources = nullptr);

}  // namespace tovran::search::ignore
