#include "tovran-search/rule_sources.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <tuple>

#include "tovran-search/ignore.hpp"
#include "tovran-search/parallel_map.hpp"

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

void Sources::folder(std::string path, const struct stat& st, std::uint8_t names) {
  Folder f{std::move(path), Stamp::of(&st), names, false};
  f.racy = racy(f.stamp, wall_ns());
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(f));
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
  // One file is often read more than once (for each root, each repository that reaches it); a
  // folder under overlapping roots is entered once for each.
  files_.erase(std::unique(files_.begin(), files_.end()), files_.end());
  const auto folder_key = [](const Folder& f) {
    const auto& s = f.stamp;
    return std::tie(f.path, f.names, s.exists, s.device, s.inode, s.size, s.mode, s.mtime_s, s.mtime_ns, s.ctime_s,
                    s.ctime_ns);
  };
  std::sort(folders_.begin(), folders_.end(),
            [&](const Folder& a, const Folder& b) { return folder_key(a) < folder_key(b); });
  folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());
}

bool Sources::changed(bool folders) const {
  for (const auto& f : files_) {
    const Stamp now = stamp_at(f.path, f.follow);
    if ((f.read ? now : now.presence()) != f.stamp) return true;
    if (f.racy && f.read && hash_of(read_small_file(AT_FDCWD, f.path.c_str(), f.follow)) != f.hash) return true;
  }
  if (!folders) return false;
  std::atomic<bool> found{false};
  const auto looked = index::parallel_map<bool, Folder>(folders_, [&](const Folder& f) {
    if (found.load(std::memory_order_relaxed) || (!f.racy && stamp_at(f.path, true) == f.stamp)) return true;
    if (source_names_at(f.path) != f.names) found.store(true, std::memory_order_relaxed);
    return true;
  });
  return !looked || found.load();
}

bool Sources::operator==(const Sources& other) const { return files_ == other.files_ && folders_ == other.folders_; }

std::uint8_t source_names_at(const std::string& folder) {
  std::uint8_t names = 0;
  struct stat st;
  const auto has = [&](const char* name) { return ::lstat((folder + "/" + name).c_str(), &st) == 0; };
  if (has(".gitignore")) names |= GITIGNORE;
  if (has(".ignore")) names |= DOT_IGNORE;
  if (has(".git")) names |= DOT_GIT;
  return names;
}

}  // namespace tovran::search::ignore
