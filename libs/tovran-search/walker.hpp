#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovran::search {

namespace ignore {
class Sources;
}

using Roots = std::vector<std::filesystem::path>;

enum class FileType { file, folder, link, other };

// One entry the walker found, valid only during the visitor's call.
class WalkEntry {
 public:
  std::string_view path() const { return path_; }
  std::string_view name() const { return name_; }
  // Path below the first root that contains the entry, as bytes ("/" separated).
  std::string_view relative_bytes() const { return relative_; }
  FileType type() const { return type_; }
  // The entry's own metadata (links not followed); null when it cannot be read.
  const struct stat* metadata() const;
  // The entry opened through its folder's descriptor, not following a link (-1 on failure); the
  // caller closes it.
  int open(int flags) const;

 private:
  friend class WalkRun;
  std::string_view path_, name_, relative_;
  FileType type_ = FileType::other;
  int dir_fd_ = -1;
  const char* stat_name_ = nullptr;
  mutable bool stat_done_ = false;
  mutable bool stat_ok_ = false;
  mutable struct stat stat_{};
};

// Answer of a visitor: go on with the walk, or stop every thread of it.
enum class Visit { go_on, stop };

using Visitor = std::function<Visit(const WalkEntry&)>;

// How a walk is set up: its roots, whether ignore files count, how many threads it uses.
struct Walker {
  Roots roots;
  bool honour_ignore = true;
  unsigned threads = 1;
  // When set, every ignore file and folder the walk's rules came from is recorded there.
  ignore::Sources* sources = nullptr;

  // Walks in parallel; `make_visitor` runs once on each walker thread before its first entry,
  // so each thread can keep its own searcher. Folders are delivered and then entered. False when
  // a folder could not be read for want of descriptors or memory: the walk saw only part of the
  // tree, where an unreadable folder is simply not part of it.
  bool run(const std::function<Visitor()>& make_visitor) const;
};

// Whether a failed open's errno says the system ran short (descriptors, memory) rather than that
// the entry is unreadable: what is missed then is missing from the results, not from the tree.
inline bool short_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Absent when there are no roots. Hidden entries are skipped, noise folders neither delivered
// nor entered, symbolic links never followed; a root is always walked.
std::optional<Walker> walker(const Roots& roots, bool honour_ignore);

// The path's part below `root` ("" for the root itself), "/" separated bytes, both normalised
// lexically; absent when the path is not inside the root.
std::optional<std::string> below(const std::filesystem::path& root, const std::filesystem::path& path);

// The path relative to the first root that contains it (by components), as text; the whole
// path when no root does.
std::string relative_to(const Roots& roots, const std::filesystem::path& path);

}  // namespace tovran::search
