#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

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
    if (auto media = language::media_for(path))
      return ReadMedia{media->first, std::string(media->second), describe(st, media->first, media->second)};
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

Listing FileService::listing(const stdfs::path& folder) const {
  Listing out;
  auto fd = open_inside(lexical(folder.native()), O_RDONLY | O_DIRECTORY);
  if (!fd) return out;
  DirHandle dir(::fdopendir(fd->get()));
  if (!dir) return out;
  static_cast<void>(fd->release());  // the listing owns it now
  // The path of every entry is the folder as passed joined with the name.
  out.prefix = folder.native();
  if (!out.prefix.empty() && !out.prefix.ends_with('/')) out.prefix += '/';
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
    const auto at = static_cast<std::uint32_t>(out.names.size());
    out.names.append(raw);  // the bytes: the host is shown them as names, and hands them back
    const auto name = std::string_view(out.names).substr(at);
    out.items.push_back({at, static_cast<std::uint32_t>(name.size()), is_dir, name.starts_with('.') || is_noise(name)});
  }
  std::stable_sort(out.items.begin(), out.items.end(), [&](const Listing::Item& a, const Listing::Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // Names that differ only in bytes that are not UTF-8 are alike to natural order.
    if (const auto order = natural_cmp(out.name(a), out.name(b)); order != 0) return order < 0;
    return out.name(a) < out.name(b);
  });
  return out;
}

std::vector<Entry> FileService::list(const stdfs::path& folder) const {
  const auto listed = listing(folder);
  std::vector<Entry> entries;
  entries.reserve(listed.items.size());
  for (const auto& item : listed.items) {
    const auto name = listed.name(item);
    entries.push_back(Entry{std::string(name), listed.prefix + std::string(name), item.is_dir, item.hidden});
  }
  return entries;
}

std::vector<Stamp> FileService::stamps(std::vector<std::string> paths) const {
  std::vector<Stamp> out(paths.size());
  // Stamps come in whole folders at a time: each folder is opened and checked once, and its
  // entries are read by name beneath it. Only an entry that is a link is opened and checked on
  // its own, since where it leads is known only once it has been followed.
  struct Folder {
    Fd fd;
    std::string real;
    bool inside = false;  // the folder itself lies in a root, so every name in it does
  };
  std::unordered_map<std::string, Folder> folders;
  std::string last_folder;
  const Folder* last = nullptr;
  Lexical at;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Stamp& stamp = out[i];
    std::string_view full = paths[i];
    bool folder_only = false;
    if (!plain(full)) {
      at = lexical(full);
      full = at.path;
      folder_only = at.folder_only;
    }
    const auto fill = [&stamp](const struct stat& st) {
      stamp.exists = true;
      stamp.len = static_cast<std::uint64_t>(st.st_size);
      stamp.modified = millis_since_epoch(st);
    };
    if (full == "/") {
      struct stat st{};
      if (auto fd = open_inside(Lexical{"/", false}, O_PATH); fd && ::fstat(fd->get(), &st) == 0) fill(st);
    } else if (full.size() >= 2) {
      const auto slash = full.rfind('/');
      const std::string_view folder = slash == 0 ? std::string_view("/") : full.substr(0, slash);
      const char* name = full.data() + slash + 1;  // the end of a string, so NUL-terminated
      if (last == nullptr || folder != last_folder) {
        if (folders.size() >= 256) folders.clear();
        last_folder.assign(folder);
        auto [entry, fresh] = folders.try_emplace(last_folder);
        if (fresh) {
          Folder& f = entry->second;
          f.fd = Fd(::open(last_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (f.fd) f.real = real_path_of(f.fd.get()).value_or("");
          f.inside = !f.real.empty() && contains_real(f.real);
        }
        last = &entry->second;
      }
      // A folder above a root holds only that root's name inside it.
      const bool allowed = last->inside || (!last->real.empty() && contains_real(joined(last->real, name)));
      struct stat st{};
      bool found = allowed && ::fstatat(last->fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (found && S_ISLNK(st.st_mode)) {
        auto fd = open_inside(Lexical{std::string(full), folder_only}, O_PATH);
        found = fd && ::fstat(fd->get(), &st) == 0;
      }
      // "a.ts/" names a folder; a file there does not exist, as the system itself answers.
      if (found && (!folder_only || S_ISDIR(st.st_mode))) fill(st);
    }
    stamp.path = std::move(paths[i]);
  }
  return out;
}

}  // namespace tovran::fs::service
