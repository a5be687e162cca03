#pragma once

// A throw-away folder tree for tests: files, folders and links under a fresh temporary root.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tovran::toolchain::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovran-tree-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  const TempTree& file(std::string_view rel, std::string_view content = "") const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return *this;
  }
  const TempTree& dir(std::string_view rel) const {
    std::filesystem::create_directories(root_ / rel);
    return *this;
  }
  const TempTree& link(std::string_view rel, const std::filesystem::path& target) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return *this;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tovran::toolchain::testing
