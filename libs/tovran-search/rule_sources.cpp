#include "tovran-search/rule_sources.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>

#include "tovran-search/ignore.hpp"

namespace tovran::search::ignore {

namespace {

// File times come from a clock that moves in ticks (a few ms); a change within the tick of the
// stamp being taken may leave the same time behind. Generous, since a racy entry only costs a
// little more at each check.
constexpr std::int64_t RACY_NS = 100'000'000;

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool racy(const Stamp& stamp, std::int64_t taken_ns) {
  if (!stamp.exists) return false;
  const std::int64_t latest =
      std::max(stamp.mtime_s * 1'000'000'000 + stamp.mtime_ns, stamp.ctime_s * 1'000'000'000 + stamp.ctime_ns);
  return latest >= taken_ns - RACY_NS;
}

Stamp stamp_at(const std::string& path, bool follow) {
  struct stat st;
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return Stamp::of(r == 0 ? &st : nullptr);
}

std::size_t hash_of(const std::string& content) { return std::hash<std::string>{}(content); }

}  // namespace

Stamp Stamp::of(const struct stat* st) {
  if (!st) return Stamp{};
  return Stamp{true,
               static_cast<std::uint64_t>(st->st_dev),
               static_cast<std::uint64_t>(st->st_ino),
               static_cast<std::uint64_t>(st->st_size),
               static_cast<std::uint32_t>(st->st_mode),
               st->st_mtim.tv_sec,
               st->st_mtim.tv_nsec,
               st->st_ctim.tv_sec,
               st->st_ctim.tv_nsec};
}

Stamp Stamp::presence() const {
  Stamp out;
  out.exists = exists;
  out.mode = mode & S_IFMT;
  return out;
}

void Sources::file(std::string path, bool follow, const struct stat* st, const std::string* content) {
  const Stamp stamp = Stamp::of(st);
  File f{std::move(path), follow, content ? stamp : stamp.presence(), content != nullptr,
         content ? hash_of(*content) : 0, false};
  f.racy = racy(f.stamp, wall_ns());
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(f));
}

void Sources::seal() {
  std::lock_guard lock(mutex_);
  // Ordered by everything that is compared, so that the order never depends on which thread
  // recorded first.
  const auto file_key = [](const File& f) {
    const auto& s = f.stamp;
    return std::tie(f.path, f.follow, f.read, f.hash, s.exists, s.device, s.inode, s.size, s.mode, s.mtime_s,
                    s.mtime_ns, s.ctime_s, s.ctime_ns);
  };
  std::sort(files_.begin(), files_.end(), [&](const File& a, const File& b) { return file_key(a) < file_key(b); });
  // One file is often read more than once: for each root, each repository that reaches it.
  files_.erase(std::unique(files_.begin(), files_.end()), files_.end());
}

bool Sources::changed() const {
  for (const auto& f : files_) {
    const Stamp now = stamp_at(f.path, f.follow);
    if ((f.read ? now : now.presence()) != f.stamp) return true;
    if (f.racy && f.read && hash_of(read_small_file(AT_FDCWD, f.path.c_str(), f.follow)) != f.hash) return true;
  }
  return false;
}

bool Sources::holds(std::string_view path) const {
  const auto at = std::lower_bound(files_.begin(), files_.end(), path,
                                   [](const File& f, std::string_view p) { return f.path < p; });
  return at != files_.end() && at->path == path;
}

bool Sources::operator==(const Sources& other) const { return files_ == other.files_; }

}  // namespace tovran::search::ignore
