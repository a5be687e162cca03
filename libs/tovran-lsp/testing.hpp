#pragma once

// Helpers shared by the language-server tests: a scratch folder and the scripted fake server.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tovran-lsp/environment.hpp"

namespace tovran::lsp::testing {

// The fake server beside the sources. The build may name this header relative to its own
// folder, so the folders above the test program are tried as bases too.
inline std::string find_fake_server() {
  namespace fs = std::filesystem;
  const fs::path here = fs::path(__FILE__).parent_path() / "../../tests/lsp-fake/fake-server.mjs";
  std::vector<fs::path> bases{fs::current_path()};
  std::error_code ignored;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ignored).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    bases.push_back(p);
  }
  for (const auto& base : bases) {
    const fs::path candidate = (here.is_absolute() ? here : base / here).lexically_normal();
    if (fs::exists(candidate)) return candidate.string();
  }
  return here.string();
}

inline const std::string FAKE_SERVER = find_fake_server();

inline std::string node_program() { return search_path("node", variable(current_environment(), "PATH").value_or("")).value_or("/usr/bin/node"); }

inline std::vector<std::string> fake_args(std::vector<std::string> more = {}) {
  std::vector<std::string> args{FAKE_SERVER};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovran-lsp-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content = "", mode_t mode = 0644) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string folder(const std::string& name) const {
    const std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace tovran::lsp::testing
