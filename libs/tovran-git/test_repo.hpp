#pragma once

// Fixture repositories for the tests: each lives in its own temporary folder and is built by the
// real git with a fixed identity and fixed dates, under a temporary HOME that holds the only
// configuration git reads.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovran-proc/exec.hpp"

namespace tovran::git::testing {

// Removes the folder when the process ends.
struct RemovedAtExit {
  std::filesystem::path path;
  ~RemovedAtExit() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
};

inline const std::filesystem::path& sandbox_home() {
  static const RemovedAtExit home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovran-git-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / ".gitconfig") << "[init]\n\tdefaultBranch = main\n"
                                      << "[protocol \"file\"]\n\tallow = always\n"
                                      << "[advice]\n\tdetachedHead = false\n";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_CONFIG_COUNT");
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "ada@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Ada Tester", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "ada@example.com", 1);
    ::setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
    return RemovedAtExit{dir};
  }();
  return home.path;
}

// A temporary folder removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    sandbox_home();
    std::string pattern = (std::filesystem::temp_directory_path() / "tovran-git-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs git in `dir` and insists that it succeeds; gives its trimmed standard output.
inline std::string git_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const std::optional<std::string>& input = std::nullopt) {
  sandbox_home();
  proc::ExecOptions options;
  options.cwd = dir.string();
  options.timeout = std::chrono::seconds(60);
  auto result = proc::execute_with_input("git", args, options, input);
  if (result.code != 0) {
    std::string command;
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error("git" + command + " failed: " + result.stderr_text + result.stdout_text);
  }
  auto out = result.stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository with a working tree, in a folder of its own.
struct Repo {
  TempDir temp;
  std::filesystem::path dir;

  explicit Repo(const std::vector<std::string>& init_args = {}) : dir(temp.path() / "repo") {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{"init", "-q"};
    args.insert(args.end(), init_args.begin(), init_args.end());
    git(args);
  }

  std::string git(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    return git_in(dir, args, input);
  }
  void write(const std::string& path, const std::string& content) const { write_file(dir / path, content); }
  std::string read(const std::string& path) const { return read_file(dir / path); }
  // Writes the file, stages everything and commits; gives the new commit's hash.
  std::string commit(const std::string& message, const std::string& path = {}, const std::string& content = {}) const {
    if (!path.empty()) write(path, content);
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return git({"rev-parse", "HEAD"});
  }
};

// A bare "origin" and a clone of it with one pushed commit on main.
struct Remote {
  TempDir temp;
  std::filesystem::path origin;
  Repo clone;

  Remote() : origin(temp.path() / "origin.git") {
    git_in(temp.path(), {"init", "-q", "--bare", origin.string()});
    clone.git({"remote", "add", "origin", origin.string()});
    clone.commit("first", "a.txt", "one\n");
    clone.git({"push", "-q", "-u", "origin", "main"});
  }

  // Another clone of origin, for commits the first clone has not fetched.
  std::filesystem::path other_clone() const {
    const auto other = temp.path() / "other";
    git_in(temp.path(), {"clone", "-q", origin.string(), other.string()});
    return other;
  }
};

}  // namespace tovran::git::testing
