#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tovran-search/pattern.hpp"

namespace tovran::search {

// One piece of a file mask, anchored at both ends and blind to case.
struct Glob {
  Pattern regex;
  bool has_slash = false;  // tested against the relative path, else against the name alone
};

// The user's filter of which files a text search looks into, such as "*.ts, !*.d.ts".
struct Mask {
  std::vector<Glob> include;  // empty: every file
  std::vector<Glob> exclude;

  // Never fails: a piece that does not compile is left out and the rest stays in force.
  static Mask compile(std::string_view text);

  // `relative` is the path below the file's root with "/" separators; both are valid UTF-8.
  bool accepts(std::string_view relative, std::string_view name) const;
};

std::optional<Glob> compile_glob(std::string_view text);

}  // namespace tovran::search
