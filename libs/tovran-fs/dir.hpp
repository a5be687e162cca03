#pragma once

#include <memory>

#include <dirent.h>

namespace tovran::fs {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

}  // namespace tovran::fs
