#include "tovran-fs/inside.hpp"

#include "tovran-fs/paths.hpp"

namespace tovran::fs::service {

bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto r = normalise(root);
  const auto p = normalise(path);
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

}  // namespace tovran::fs::service
