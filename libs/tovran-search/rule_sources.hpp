#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovran::search::ignore {

// What a file looked like, enough to tell that it changed without reading it.
struct Stamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

  static Stamp of(const struct stat* st);  // null: nothing there
  Stamp presence() const;                   // only whether it is there and of what kind
  bool operator==(const Stamp&) const = default;
};

// The files the ignore decisions of one walk rested on: each ignore or configuration file it
// read, and each entry it looked for (a ".git", an ignore file missing from a root). An ignore
// file made where the walk found none is not among them: whoever makes it reports it, or the
// next listing finds it. Filled by the walk's threads; once `seal`ed, only read.
class Sources {
 public:
  // `content` is what was read; null for a mere look for the entry, where only whether it is
  // there and of what kind counts (a repository's ".git" folder changes with every index write).
  // `follow`: the path was looked at through a final link.
  void file(std::string path, bool follow, const struct stat* st, const std::string* content);
  // In a fixed order, so that two walks that saw the same compare equal.
  void seal();

  // Whether any file is no longer as it was: a metadata read each. A file changed within a clock
  // tick of being recorded may keep its stamp; such a file is read again.
  bool changed() const;
  // Whether the path is one of the files (sealed only).
  bool holds(std::string_view path) const;
  bool operator==(const Sources& other) const;

 private:
  struct File {
    std::string path;
    bool follow = false;
    Stamp stamp;
    bool read = false;
    std::size_t hash = 0;
    bool racy = false;
    bool operator==(const File& o) const {
      return path == o.path && follow == o.follow && stamp == o.stamp && read == o.read && hash == o.hash;
    }
  };

  std::mutex mutex_;
  std::vector<File> files_;
};

}  // namespace tovran::search::ignore
