#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/natural.hpp"
#include "tovran-fs/noise.hpp"
#include "tovran-fs/dir.hpp"
#include "tovran-fs/service.hpp"
#include "tovran-work/fd.hpp"
#include "tovran-work/text.hpp"

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* OUTSIDE = "This file is outside the open workspace.";
constexpr const char* UNREADABLE = "Could not read file.";
constexpr const char* NOT_A_FILE = "Not a file.";

using tovran::Fd;

std::string too_large(std::uint64_t size) {
  char text[96];
  std::snprintf(text, sizeof text, "File is %.1f MB, too large to open as text.",
                static_cast<double>(size) / (1024.0 * 1024.0));
  return text;
}

// Reads at most `limit` bytes in as few calls as the file allows: the buffer is sized for the
// `expected` bytes (plus one, so a file that grew shows up as larger than it was).
std::optional<std::string> read_up_to(int fd, std::size_t expected, std::size_t limit) {
  std::string out;
  std::size_t size = 0;
  std::size_t capacity = std::min(expected, limit);
  while (size < limit) {
    if (size == capacity) capacity = std::min(limit, std::max<std::size_t>(capacity * 2, 1 << 16));
    bool failed = false;
    std::size_t got = 0;
    out.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
      while (true) {
        const ssize_t n = ::read(fd, data + size, capacity - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
        return size + got;
      }
    });
    if (failed) return std::nullopt;
    size += got;
    if (got == 0) break;
  }
  out.resize(size);
  return out;
}

std::optional<double> millis_since_epoch(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<double>(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000);
}

}  // namespace

ReadOutcome FileService::read(const stdfs::path& path, bool as_text) const {
  // Opened without side effects first (no device is woken, no pipe waited on), checked, and only
  // then opened for reading through the descriptor, so the file read is the file checked.
  auto held = open_inside(lexical(path.native()), O_PATH);
  if (!held) {
    if (held.error() == OUTSIDE_ROOTS || !is_allowed(path)) return ReadFailed{OUTSIDE};
    return ReadFailed{UNREADABLE};
  }
  struct stat st{};
  if (::fstat(held->get(), &st) != 0) return ReadFailed{UNREADABLE};
  if (!S_ISREG(st.st_mode)) return ReadFailed{NOT_A_FILE};
  if (!as_text) {
    if (auto media = language::media_for(path)) return ReadMedia{media->first, std::string(media->second)};
  }
  if (static_cast<std::uint64_t>(st.st_size) > TEXT_LIMIT) return ReadFailed{too_large(st.st_size)};

  char reopen[32];
  std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", held->get());
  Fd fd(::open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return ReadFailed{UNREADABLE};
  // The size that was checked, plus one byte to notice a file that grew meanwhile.
  auto bytes = read_up_to(fd.get(), static_cast<std::size_t>(st.st_size) + 1, TEXT_LIMIT + 1);
  if (!bytes) return ReadFailed{UNREADABLE};
  if (bytes->size() > TEXT_LIMIT) return ReadFailed{too_large(bytes->size())};

  const std::size_t window = std::min(bytes->size(), NUL_WINDOW);
  if (std::memchr(bytes->data(), '\0', window) != nullptr) return ReadFailed{"Binary file."};
  if (!text::is_valid_utf8(*bytes)) *bytes = text::lossy_utf8(*bytes);
  return ReadText{std::move(*bytes), std::string(language::language_for(path))};
}

std::vector<Entry> FileService::list(const stdfs::path& folder) const {
  std::vector<Entry> entries;
  auto fd = open_inside(lexical(folder.native()), O_RDONLY | O_DIRECTORY);
  if (!fd) return entries;
  DirHandle dir(::fdopendir(fd->get()));
  if (!dir) return entries;
  static_cast<void>(fd->release());  // the listing owns it now
  // The path of every entry is the folder as passed joined with the name.
  std::string prefix = folder.native();
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  while (true) {
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = false;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st{};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    Entry& entry = entries.emplace_back();
    if (text::is_valid_utf8(raw)) {
      entry.name.assign(raw);
    } else {
      entry.name = text::lossy_utf8(raw);
    }
    entry.path.reserve(prefix.size() + entry.name.size());
    entry.path.append(prefix).append(entry.name);
    entry.is_dir = is_dir;
    entry.hidden = entry.name.starts_with('.') || is_noise(entry.name);
  }
  // Sorted through indices: entries stay where they are, only small numbers move.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const Entry& a = entries[x];
    const Entry& b = entries[y];
    if (a.is_dir != b.is_dir) return a.is_dir;
    return natural_cmp(a.name, b.name) < 0;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

std::vector<Stamp> FileService::stamps(const std::vector<stdfs::path>& paths) const {
  std::vector<Stamp> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    Stamp& stamp = out.emplace_back(Stamp{p, false, 0, std::nullopt});
    struct stat st{};
    if (auto fd = open_inside(lexical(p.native()), O_PATH); fd && ::fstat(fd->get(), &st) == 0) {
      stamp.exists = true;
      stamp.len = static_cast<std::uint64_t>(st.st_size);
      stamp.modified = millis_since_epoch(st);
    }
  }
  return out;
}

}  // namespace tovran::fs::service
