#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Reads at most `limit` bytes; a file that grew since its size was taken shows up as `limit`.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    const std::size_t want = std::min<std::size_t>(limit - out.size(), 1 << 20);
    const std::size_t at = out.size();
    out.resize(at + want);
    const ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(at);
        continue;
      }
      return std::nullopt;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

std::optional<double> millis_since_epoch(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<double>(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000);
}

}  // namespace

ReadOutcome FileService::read(const stdfs::path& path, bool as_text) const {
  const auto real = resolve_inside(path);
  if (!real) return ReadFailed{OUTSIDE};
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return ReadFailed{UNREADABLE};
  if (!S_ISREG(st.st_mode)) return ReadFailed{NOT_A_FILE};
  if (!as_text) {
    if (auto media = language::media_for(path)) return ReadMedia{media->first, std::string(media->second)};
  }
  if (static_cast<std::uint64_t>(st.st_size) > TEXT_LIMIT) return ReadFailed{too_large(st.st_size)};

  // The file may have been swapped for a pipe or a link since `stat`: never block on a pipe,
  // never follow a link the containment test did not see.
  Fd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return ReadFailed{UNREADABLE};
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return ReadFailed{UNREADABLE};
  if (!S_ISREG(opened.st_mode)) return ReadFailed{NOT_A_FILE};
  auto bytes = read_up_to(fd.get(), TEXT_LIMIT + 1);
  if (!bytes) return ReadFailed{UNREADABLE};
  if (bytes->size() > TEXT_LIMIT) return ReadFailed{too_large(std::max<std::uint64_t>(opened.st_size, bytes->size()))};

  const std::size_t window = std::min(bytes->size(), NUL_WINDOW);
  if (std::find(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(window), '\0') !=
      bytes->begin() + static_cast<std::ptrdiff_t>(window))
    return ReadFailed{"Binary file."};
  return ReadText{text::lossy_utf8(*bytes), std::string(language::language_for(path))};
}

std::vector<Entry> FileService::list(const stdfs::path& folder) const {
  std::vector<Entry> entries;
  const auto real = resolve_inside(folder);
  if (!real) return entries;
  DirHandle dir(::opendir(real->c_str()));
  if (!dir) return entries;
  while (true) {
    errno = 0;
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
    Entry entry;
    entry.name = text::lossy_utf8(raw);
    entry.path = folder / entry.name;
    entry.is_dir = is_dir;
    entry.hidden = entry.name.starts_with('.') || is_noise(entry.name);
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return natural_cmp(a.name, b.name) < 0;
  });
  return entries;
}

std::vector<Stamp> FileService::stamps(const std::vector<stdfs::path>& paths) const {
  std::vector<Stamp> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    Stamp stamp{p, false, 0, std::nullopt};
    struct stat st{};
    if (const auto real = resolve_inside(p); real && ::stat(real->c_str(), &st) == 0) {
      stamp.exists = true;
      stamp.len = static_cast<std::uint64_t>(st.st_size);
      stamp.modified = millis_since_epoch(st);
    }
    out.push_back(std::move(stamp));
  }
  return out;
}

}  // namespace tovran::fs::service
