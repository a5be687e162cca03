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

inline const std::string FAKE_SERVER =
    (std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() / "../../tests/lsp-fake/fake-server.mjs")
        .lexically_normal()
        .string();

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
