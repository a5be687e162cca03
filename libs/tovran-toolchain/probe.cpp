#include "tovran-toolchain/probe.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "tovran-work/text.hpp"

namespace tovran::toolchain {

std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root, const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::filesystem::path result = root;
  std::size_t depth = 0;
  for (const auto& part : relative) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (depth == 0) return std::nullopt;
      result = result.parent_path();
      --depth;
      continue;
    }
    result /= part;
    ++depth;
  }
  return result;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking so a FIFO or device named like a build file cannot hold the thread, and never
  // taking a terminal as the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    // Sized for what fstat saw, growing up to one byte past the cap so a file that grew since
    // is still refused.
    const std::size_t limit = static_cast<std::size_t>(max_bytes) + 1;
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    bool failed = false;
    while (have < limit) {
      if (have == data.size()) data.resize(std::min(limit, data.size() * 2));
      const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    if (!failed && have <= max_bytes && text::is_valid_utf8(data)) out = std::move(data);
  }
  ::close(fd);
  return out;
}

std::vector<DirEntry> read_folder(const std::filesystem::path& folder) {
  std::vector<DirEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return entries;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    entries.push_back({std::string(name), type == DT_DIR, type == DT_REG});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

DiskProbe::DiskProbe(std::filesystem::path root, std::uint64_t max_file_bytes)
    : root_(std::move(root)), max_file_bytes_(max_file_bytes) {}

bool DiskProbe::exists(const std::filesystem::path& relative) const {
  auto p = resolve_within(root_, relative);
  struct stat st;
  return p && ::lstat(p->c_str(), &st) == 0;
}

bool DiskProbe::is_directory(const std::filesystem::path& relative) const {
  auto p = resolve_within(root_, relative);
  struct stat st;
  return p && ::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> DiskProbe::read_file(const std::filesystem::path& relative) const {
  auto p = resolve_within(root_, relative);
  if (!p) return std::nullopt;
  return read_regular_file(*p, max_file_bytes_);
}

std::vector<DirEntry> DiskProbe::list(const std::filesystem::path& relative) const {
  auto resolved = resolve_within(root_, relative);
  if (!resolved) return {};
  {
    std::lock_guard lock(cache_lock_);
    if (auto it = cache_.find(*resolved); it != cache_.end()) return it->second;
  }
  std::vector<DirEntry> entries = read_folder(*resolved);
  for (DirEntry& e : entries) e.name = text::lossy_utf8(e.name);
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::lock_guard lock(cache_lock_);
  cache_.insert_or_assign(*resolved, entries);
  return entries;
}

}  // namespace tovran::toolchain
