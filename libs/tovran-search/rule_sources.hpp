#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovran::search::ignore {

// What a file or folder looked like, enough to tell that it changed without reading it.
struct Stamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

  static Stamp of(const struct stat* st);  // null: nothing there
  Stamp presence() const;                   // only whether it is there and of what kind
  bool operator==(const Stamp&) const = default;
};

// Folder entries whose coming or going changes the rules for the folder.
enum SourceName : std::uint8_t { GITIGNORE = 1, DOT_IGNORE = 2, DOT_GIT = 4 };

// Everything the ignore decisions of one walk rested on: each ignore or configuration file it
// read or looked for, and each folder it entered (a folder's own stamp moves when an entry is
// added or removed, so an ignore file appearing anywhere shows without looking for it in every
// folder). Filled by the walk's threads; once `seal`ed, only read.
class Sources {
 public:
  // `content` is what was read; null for a mere look for the entry, where only whether it is
  // there and of what kind counts (a repository's ".git" folder changes with every index write).
  // `follow`: the path was looked at through a final link.
  void file(std::string path, bool follow, const struct stat* st, const std::string* content);
  // `names`: the SourceName entries the folder held when it was read.
  void folder(std::string path, const struct stat& st, std::uint8_t names);
  // In a fixed order, so that two walks that saw the same compare equal.
  void seal();

  // Whether anything recorded is no longer as it was: a metadata read per file and, with
  // `folders`, per folder (there are thousands; they are looked at in parallel). An entry changed
  // within a clock tick of being recorded may keep its stamp; such a file is read again, such a
  // folder's ignore entries looked for.
  bool changed(bool folders) const;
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
  struct Folder {
    std::string path;
    Stamp stamp;
    std::uint8_t names = 0;
    bool racy = false;
    bool operator==(const Folder& o) const { return path == o.path && stamp == o.stamp && names == o.names; }
  };

  std::mutex mutex_;
  std::vector<File> files_;
  std::vector<Folder> folders_;
};

// The SourceName entries a folder holds now.
std::uint8_t source_names_at(const std::string& folder);

}  // namespace tovran::search::ignore
