#include "tovran-search/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "tovran-search/rule_sources.hpp"
#include "tovran-work/environment.hpp"

namespace tovran::search::ignore {

namespace {

enum Result { NOMATCH, MATCH, ABORT_ALL, ABORT_TO_STARSTAR };

struct Wild {
  std::string_view p;
  std::string_view t;
  // A result depends on the two positions alone. Patterns of many "**/" (an ignore file is
  // outside input) tried each split of the path again in every combination, without end in
  // practice; past a few thousand steps the results already found are kept, so each pair of
  // positions is worked out once.
  mutable std::size_t steps = 0;
  mutable std::unordered_map<std::uint64_t, Result> known;

  unsigned char pat(std::size_t i) const { return i < p.size() ? static_cast<unsigned char>(p[i]) : 0; }
  unsigned char txt(std::size_t i) const { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; }

  static bool in_class(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
  }
  static bool known_class(std::string_view name) {
    for (auto k : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper",
                   "xdigit"})
      if (name == k) return true;
    return false;
  }

  Result match(std::size_t pi, std::size_t ti) const {
    if (++steps <= 4096) return match_here(pi, ti);
    const std::uint64_t key = (static_cast<std::uint64_t>(pi) << 32) | static_cast<std::uint32_t>(ti);
    if (const auto found = known.find(key); found != known.end()) return found->second;
    const Result r = match_here(pi, ti);
    known.emplace(key, r);
    return r;
  }

  // Bytes are compared as unsigned values; the text holds no NUL, so 0 marks its end.
  Result match_here(std::size_t pi, std::size_t ti) const {
    for (; pi < p.size(); ++pi, ++ti) {
      unsigned char p_ch = pat(pi);
      unsigned char t_ch = txt(ti);
      if (ti >= t.size() && p_ch != '*') return ABORT_ALL;
      switch (p_ch) {
        case '\\':
          p_ch = pat(++pi);
          [[fallthrough]];
        default:
          if (t_ch != p_ch) return NOMATCH;
          continue;
        case '?':
          if (t_ch == '/') return NOMATCH;
          continue;
        case '*': {
          bool match_slash = false;
          if (pat(++pi) == '*') {
            const std::size_t before = pi - 1;  // index of the first '*'
            while (pat(++pi) == '*') {
            }
            const bool starts = before == 0 || pat(before - 1) == '/';
            const bool ends = pi >= p.size() || pat(pi) == '/' || (pat(pi) == '\\' && pat(pi + 1) == '/');
            if (starts && ends) {
              if (pat(pi) == '/' && match(pi + 1, ti) == MATCH) return MATCH;
              match_slash = true;
            }
          }
          if (pi >= p.size()) {
            if (!match_slash && t.find('/', ti) != std::string_view::npos) return ABORT_TO_STARSTAR;
            return MATCH;
          }
          if (!match_slash && pat(pi) == '/') {
            const auto slash = t.find('/', ti);
            if (slash == std::string_view::npos) return ABORT_ALL;
            ti = slash;
            break;  // the loop consumes the slash on both sides
          }
          while (ti < t.size()) {
            const Result r = match(pi, ti);
            if (r != NOMATCH) {
              if (!match_slash || r != ABORT_TO_STARSTAR) return r;
            } else if (!match_slash && txt(ti) == '/') {
              return ABORT_TO_STARSTAR;
            }
            ++ti;
          }
          return ABORT_ALL;
        }
        case '[': {
          p_ch = pat(++pi);
          if (p_ch == '^') p_ch = '!';
          const bool negated = p_ch == '!';
          if (negated) p_ch = pat(++pi);
          unsigned char prev_ch = 0;
          bool matched = false;
          do {
            if (pi >= p.size()) return ABORT_ALL;
            if (p_ch == '\\') {
              p_ch = pat(++pi);
              if (pi >= p.size()) return ABORT_ALL;
              if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch && pi + 1 < p.size() && pat(pi + 1) != ']') {
              p_ch = pat(++pi);
              if (p_ch == '\\') {
                p_ch = pat(++pi);
                if (pi >= p.size()) return ABORT_ALL;
              }
              if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
              p_ch = 0;
            } else if (p_ch == '[' && pat(pi + 1) == ':') {
              const std::size_t s = pi + 2;
              for (pi = s; pi < p.size() && pat(pi) != ']'; ++pi) {
              }
              if (pi >= p.size()) return ABORT_ALL;
              const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(pi - s) - 1;
              if (len < 0 || pat(pi - 1) != ':') {
                // Not "[:name:]": the "[" is an ordinary member.
                pi = s - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                prev_ch = p_ch;
                p_ch = pat(++pi);
                if (p_ch == ']') break;
                continue;
              }
              const auto name = p.substr(s, static_cast<std::size_t>(len));
              if (!known_class(name)) return ABORT_ALL;
              if (in_class(name, t_ch)) matched = true;
              p_ch = 0;
            } else if (t_ch == p_ch) {
              matched = true;
            }
            prev_ch = p_ch;
            p_ch = pat(++pi);
          } while (p_ch != ']' || pi >= p.size());
          if (matched == negated || t_ch == '/') return NOMATCH;
          continue;
        }
      }
    }
    return ti < t.size() ? NOMATCH : MATCH;
  }
};

bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Git drops trailing spaces unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) end = last_space;
  return line.substr(0, end);
}

std::optional<Rule> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  line = trim_trailing_spaces(line);
  Rule rule;
  if (!line.empty() && line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  rule.basename = line.find('/') == std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  rule.pattern = std::string(line);
  if (!has_glob_chars(line)) {
    rule.shape = Rule::Shape::literal;
    rule.fixed = rule.pattern;
  } else if (rule.basename && line.front() == '*' && !has_glob_chars(line.substr(1))) {
    rule.shape = Rule::Shape::suffix;
    rule.fixed = std::string(line.substr(1));
  }
  return rule;
}

bool rule_matches(const Rule& rule, std::string_view text) {
  switch (rule.shape) {
    case Rule::Shape::literal: return text == rule.fixed;
    case Rule::Shape::suffix: return text.ends_with(rule.fixed);
    case Rule::Shape::glob: return wildmatch(rule.pattern, text);
  }
  return false;
}

Verdict match_layer(const RuleSet& rules, const std::string& lead, std::size_t cut, std::string_view relative,
                    std::string_view name, bool is_dir) {
  const auto below = cut <= relative.size() ? relative.substr(cut) : std::string_view{};
  if (lead.empty()) return rules.match(below, name, is_dir);
  std::string joined = lead;
  joined += below;
  return rules.match(joined, name, is_dir);
}

// Read from the caller's environment snapshot: searches run on worker threads, where getenv
// races node's setenv.
std::string home() { return env_value("HOME").value_or(""); }

std::string expand_home(std::string value) {
  if (value.starts_with("~/")) return home() + value.substr(1);
  return value;
}

// Reads core.excludesFile from one git configuration file; later files override earlier ones.
void read_excludes_setting(const std::string& path, std::string& value, Sources* sources) {
  const std::string text = read_small_file(AT_FDCWD, path.c_str(), true, sources);
  bool in_core = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      std::string section(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      for (auto& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!section.empty() && std::isspace(static_cast<unsigned char>(section.back()))) section.pop_back();
      in_core = section == "core";
      line = close == std::string_view::npos ? std::string_view{} : line.substr(close + 1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = expand_home(std::string(v));
  }
}

std::shared_ptr<const RuleSet> rules_from(int dir_fd, const char* name, bool follow_link, Sources* sources,
                                          std::string_view folder = {}) {
  auto rules = RuleSet::parse(read_small_file(dir_fd, name, follow_link, sources, folder));
  return rules->empty() ? nullptr : rules;
}

bool exists_at(const std::string& dir, const char* name, Sources* sources, bool* is_dir = nullptr) {
  struct stat st;
  const std::string path = dir + "/" + name;
  const bool found = ::lstat(path.c_str(), &st) == 0;
  if (sources) sources->file(path, false, found ? &st : nullptr, nullptr);
  if (!found) return false;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode);
  return true;
}

std::shared_ptr<const Repo> open_repo(const std::string& top, bool dot_git_is_dir, std::string lead, std::size_t cut,
                                      Sources* sources) {
  auto repo = std::make_shared<Repo>();
  const std::string git_dir = git_dir_of(top, dot_git_is_dir, sources);
  if (!git_dir.empty()) repo->info_exclude = rules_from(AT_FDCWD, (git_dir + "/info/exclude").c_str(), true, sources);
  const std::string global = global_excludes_path(git_dir, sources);
  if (!global.empty()) repo->global = rules_from(AT_FDCWD, global.c_str(), true, sources);
  repo->lead = std::move(lead);
  repo->cut = cut;
  return repo;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return Wild{pattern, text}.match(0, 0) == MATCH; }

std::shared_ptr<const RuleSet> RuleSet::parse(std::string_view content) {
  auto set = std::make_shared<RuleSet>();
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < content.size()) {
    auto end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    if (auto rule = parse_line(content.substr(pos, end - pos))) set->rules_.push_back(std::move(*rule));
    pos = end + 1;
  }
  return set;
}

Verdict RuleSet::match(std::string_view relative, std::string_view name, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (rule_matches(*it, it->basename ? name : relative)) return it->negated ? Verdict::include : Verdict::ignore;
  }
  return Verdict::none;
}

bool Frame::ignored(std::string_view relative, std::string_view name, bool is_dir) const {
  for (auto* layer = dot_ignores.get(); layer; layer = layer->outer.get()) {
    const auto v = match_layer(*layer->rules, layer->lead, layer->cut, relative, name, is_dir);
    if (v != Verdict::none) return v == Verdict::ignore;
  }
  if (!honour_git || !repo) return false;
  for (auto* layer = gitignores.get(); layer; layer = layer->outer.get()) {
    const auto v = match_layer(*layer->rules, layer->lead, layer->cut, relative, name, is_dir);
    if (v != Verdict::none) return v == Verdict::ignore;
  }
  for (const auto* rules : {repo->info_exclude.get(), repo->global.get()}) {
    if (!rules) continue;
    const auto v = match_layer(*rules, repo->lead, repo->cut, relative, name, is_dir);
    if (v != Verdict::none) return v == Verdict::ignore;
  }
  return false;
}

std::string read_small_file(int dir_fd, const char* name, bool follow_link, Sources* sources,
                            std::string_view folder) {
  std::string out;
  struct stat st;
  const auto record = [&](bool seen) {
    if (sources) sources->file(folder.empty() ? std::string(name) : std::string(folder) + "/" + name, follow_link,
                               seen ? &st : nullptr, &out);
  };
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Unreadable is recorded as what stands there, so that only a change to it counts.
    if (sources) record(::fstatat(dir_fd, name, &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0);
    return out;
  }
  const bool seen = ::fstat(fd, &st) == 0;
  // Only regular files: a FIFO named like an ignore file must not hang the walk.
  if (seen && S_ISREG(st.st_mode) && st.st_size < (16 << 20)) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  record(seen);
  return out;
}

std::string git_dir_of(const std::string& top, bool dot_git_is_dir, Sources* sources) {
  if (dot_git_is_dir) return top + "/.git";
  std::string text = read_small_file(AT_FDCWD, (top + "/.git").c_str(), true, sources);
  if (!text.starts_with("gitdir:")) return "";
  std::string_view v(text);
  v.remove_prefix(7);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string dir(v);
  if (!dir.starts_with("/")) dir = top + "/" + dir;
  // A linked worktree's own folder has no info/exclude; its common folder has.
  const std::string common = read_small_file(AT_FDCWD, (dir + "/commondir").c_str(), true, sources);
  if (!common.empty()) {
    std::string_view c(common);
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.remove_suffix(1);
    std::string cdir(c);
    return cdir.starts_with("/") ? cdir : dir + "/" + cdir;
  }
  return dir;
}

std::string global_excludes_path(const std::string& git_dir, Sources* sources) {
  std::string value;
  const std::string xdg = env_value("XDG_CONFIG_HOME").value_or("");
  const std::string config_home = !xdg.empty() ? xdg : home() + "/.config";
  if (!env_value("GIT_CONFIG_NOSYSTEM")) read_excludes_setting("/etc/gitconfig", value, sources);
  read_excludes_setting(config_home + "/git/config", value, sources);
  if (!home().empty()) read_excludes_setting(home() + "/.gitconfig", value, sources);
  if (!git_dir.empty()) read_excludes_setting(git_dir + "/config", value, sources);
  if (!value.empty()) return value;
  return config_home + "/git/ignore";
}

std::shared_ptr<const Frame> frame_for_root(const std::string& root, bool honour_git, Sources* sources) {
  auto frame = std::make_shared<Frame>();
  frame->honour_git = honour_git;
  if (!honour_git) return frame;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) return frame;
  std::string top_text = abs.string();
  while (top_text.size() > 1 && top_text.back() == '/') top_text.pop_back();
  abs = top_text;

  // Folders above the root, outermost first, each with the root's path relative to it.
  struct Above {
    std::string dir;
    std::string lead;
  };
  std::vector<Above> above;
  for (auto dir = abs; dir.has_relative_path();) {
    auto parent = dir.parent_path();
    above.push_back({parent.string(), abs.lexically_relative(parent).string() + "/"});
    dir = parent;
  }
  std::reverse(above.begin(), above.end());

  for (const auto& a : above) {
    if (exists_at(a.dir, ".ignore", sources)) {
      if (auto rules = rules_from(AT_FDCWD, (a.dir + "/.ignore").c_str(), true, sources))
        frame->dot_ignores = std::make_shared<Layer>(Layer{frame->dot_ignores, rules, a.lead, 0});
    }
  }
  // A root holding its own ".git" starts its repository itself; the folders above do not count.
  if (exists_at(top_text, ".git", sources)) return frame;
  std::size_t repo_at = above.size();
  bool dot_git_is_dir = false;
  for (std::size_t i = above.size(); i-- > 0;) {
    if (exists_at(above[i].dir, ".git", sources, &dot_git_is_dir)) {
      repo_at = i;
      break;
    }
  }
  if (repo_at == above.size()) return frame;
  frame->repo = open_repo(above[repo_at].dir, dot_git_is_dir, above[repo_at].lead, 0, sources);
  for (std::size_t i = repo_at; i < above.size(); ++i) {
    if (auto rules = rules_from(AT_FDCWD, (above[i].dir + "/.gitignore").c_str(), true, sources))
      frame->gitignores = std::make_shared<Layer>(Layer{frame->gitignores, rules, above[i].lead, 0});
  }
  return frame;
}

std::shared_ptr<const Frame> enter_folder(const std::shared_ptr<const Frame>& parent, const std::string& path,
                                          std::string_view relative, int dir_fd, bool has_dot_git,
                                          bool dot_git_is_dir, bool has_gitignore, bool has_dot_ignore,
                                          Sources* sources) {
  const bool new_repo = parent->honour_git && has_dot_git;
  const bool gitignore = parent->honour_git && has_gitignore && (new_repo || parent->repo);
  if (!has_dot_ignore && !new_repo && !gitignore) return parent;
  auto frame = std::make_shared<Frame>(*parent);
  const std::size_t cut = relative.empty() ? 0 : relative.size() + 1;
  if (has_dot_ignore) {
    if (auto rules = rules_from(dir_fd, ".ignore", false, sources, path))
      frame->dot_ignores = std::make_shared<Layer>(Layer{frame->dot_ignores, rules, "", cut});
  }
  if (new_repo) {
    frame->repo = open_repo(path, dot_git_is_dir, "", cut, sources);
    frame->gitignores = nullptr;
  }
  if (gitignore) {
    if (auto rules = rules_from(dir_fd, ".gitignore", false, sources, path))
      frame->gitignores = std::make_shared<Layer>(Layer{frame->gitignores, rules, "", cut});
  }
  return frame;
}

}  // namespace tovran::search::ignore
