#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovran-search/walker.hpp"
#include "tovran-work/fd.hpp"

namespace tovran::search {

// Opens paths of an index beneath the root that holds them, through the root's own descriptor,
// following no symbolic link below the root: a folder swapped for a link since the listing leads
// nowhere, as a walk would not enter it either. The roots themselves may be reached through links.
class Beneath {
 public:
  explicit Beneath(const Roots& roots);

  // `path` opened with `flags` (O_NOFOLLOW and O_CLOEXEC are added) beneath the first root that
  // holds it; an empty Fd when it is inside no root, a link is on the way, or the open fails (errno
  // then says why, also when the root itself could not be opened). A root itself is opened by its
  // path, its last component not followed.
  Fd open(std::string_view path, int flags) const;

  // The folder holding `path`, opened as O_PATH: beneath the root, or for a root by its path.
  Fd folder_of(std::string_view path) const;

 private:
  // The first root holding `path`, and the part of `path` below it.
  const std::pair<std::filesystem::path, Fd>* holder(std::string_view path, std::string& rest) const;
  // Beneath the root at `index` of `roots_`.
  Fd open_below(std::size_t index, const std::string& rest, int flags) const;

  std::vector<std::pair<std::filesystem::path, Fd>> roots_;
  std::vector<int> open_errors_;  // why each root could not be opened (0 when it was)
  // Each root's text when it is written plainly (see beneath.cpp), else empty.
  std::vector<std::string> plain_;
};

}  // namespace tovran::search
