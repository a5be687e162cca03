#pragma once

// Helpers for the search tests: temporary trees, real git, real processes.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tovran::search::testing {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (stdfs::temp_directory_path() / "tovran-search-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  stdfs::path path_;
};

inline void write_file(const stdfs::path& path, std::string_view content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program (no shell) in `cwd` and returns its standard output; throws when it fails.
inline std::string run(const stdfs::path& cwd, std::vector<std::string> args, const std::string& input = "") {
  int out_pipe[2], in_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // check-ignore answers 1 when nothing is ignored
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !(args[1] == "check-ignore" && WEXITSTATUS(status) == 1)))
    throw std::runtime_error(args[0] + " failed in " + cwd.string());
  return out;
}

inline void git_init(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  run(dir, {"git", "init", "-q"});
}

inline std::set<std::string> split_nul(const std::string& text) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

inline std::set<std::string> split_lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Points HOME at a fresh folder (and keeps git from reading system or XDG settings) for the
// life of the object, so global excludes come from the fixture alone.
class TempHome {
 public:
  TempHome() : old_home_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write_file(dir_ / ".gitconfig", "[user]\n\tname = t\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n");
  }
  ~TempHome() { ::setenv("HOME", old_home_.c_str(), 1); }
  const stdfs::path& path() const { return dir_.path(); }

 private:
  std::string old_home_;
  TempDir dir_;
};

// The tree every ignore test shares: nested ignore files, negations, folder-only and anchored
// patterns, "**", info/exclude, a global excludes file under `home`, a nested repository,
// names that are not UTF-8, links, hidden entries and noise folders.
inline void make_ignore_fixture(const stdfs::path& repo, const stdfs::path& home) {
  git_init(repo);
  write_file(home / ".config/git/ignore", "*.global\n");
  write_file(repo / ".git/info/exclude", "by-info.txt\n");
  write_file(repo / ".gitignore",
             "# comment\n"
             "*.log\n"
             "!keep.log\n"
             "/anchored/\n"
             "docs/*.tmp\n"
             "folder-only/\n"
             "**/deep/*.gen\n"
             "lib/**/gen\n"
             "trailing.txt   \n"
             "space\\ \n"
             "\\#hash.txt\n"
             "[abc]-class.txt\n"
             "q?.txt\n"
             "ex/\n"
             "!ex/keep.txt\n"
             "bad\xff*.bin\n"
             "crlf.txt\r\n");
  const char* files[] = {
      "a.txt",           "x.log",           "keep.log",          "anchored/f.txt",   "sub/anchored/f.txt",
      "docs/a.tmp",      "docs/sub/b.tmp",  "folder-only/f.txt", "sub/folder-only",  "a/deep/x.gen",
      "deep/y.gen",      "a/b/deep/z.gen",  "deep/y.txt",        "lib/gen",          "lib/x/y/gen",
      "lib/genx",        "trailing.txt",    "space ",            "#hash.txt",        "b-class.txt",
      "d-class.txt",     "q1.txt",          "q12.txt",           "ex/keep.txt",      "ex/other.txt",
      "by-info.txt",     "sub/by-info.txt", "x.global",          "crlf.txt",         "sub/n.txt",
      "sub/important.txt", "sub/deeper/m.txt", "nested/a.log",   "nested/only-nested.txt", "nested/n.txt",
      ".hidden/f.txt",   ".hid.txt",        "node_modules/m.js", "build/b.txt",      "src/build/c.txt",
      "src/main.c",
  };
  for (const char* f : files) write_file(repo / f, std::string("content of ") + f + "\n");
  write_file(repo / "sub/.gitignore", "*.txt\n!important.txt\n");
  write_file(repo / std::string("bad\xff.txt"), "not utf-8 name\n");
  write_file(repo / std::string("bad\xff.bin"), "ignored\n");
  write_file(repo / std::string("ok-\xc3\xa9.txt"), "utf-8 name\n");
  git_init(repo / "nested");
  write_file(repo / "nested/.gitignore", "only-nested.txt\n");
  stdfs::create_symlink("a.txt", repo / "link-to-file");
  // A linked ignore file inside the tree is not read (git stopped following those links).
  write_file(repo / "linked-rules", "linked-away.txt\n");
  write_file(repo / "linkdir/linked-away.txt", "x");
  stdfs::create_symlink("../linked-rules", repo / "linkdir/.gitignore");
  stdfs::create_directory_symlink("sub", repo / "link-to-dir");
}

}  // namespace tovran::search::testing
