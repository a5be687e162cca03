#include "tovran-fs/opened.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/service.hpp"

namespace tovran::fs::service {

namespace {

// Longest chain of symbolic links followed, as the kernel.
constexpr int MAX_LINK_HOPS = 40;

std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool plain(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/')) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const auto rest = path.substr(i + 1);
    if (rest.empty() || rest.front() == '/') return false;
    if (rest.front() == '.' && (rest.size() == 1 || rest[1] == '/' || (rest[1] == '.' && (rest.size() == 2 || rest[2] == '/'))))
      return false;
  }
  return true;
}

Lexical lexical(std::string_view path) {
  Lexical out;
  // The kernel would end a path at its NUL and reach another file: such a path names none.
  if (path.empty() || path.find('\0') != std::string_view::npos) return out;
  if (plain(path)) {
    out.path.assign(path);
    return out;
  }
  out.folder_only = path.ends_with('/') || path.ends_with("/.") || path == ".";
  std::string text;
  if (path.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd) text = cwd.get();
  }
  text.reserve(text.size() + path.size() + 1);
  // Kept components as [start, end) offsets into `text`, so ".." can drop the last one.
  std::vector<std::size_t> starts;
  std::string& o = out.path;
  o.reserve(text.size() + path.size() + 1);
  const auto walk = [&](std::string_view p) {
    std::size_t i = 0;
    while (i < p.size()) {
      while (i < p.size() && p[i] == '/') ++i;
      std::size_t j = i;
      while (j < p.size() && p[j] != '/') ++j;
      const auto part = p.substr(i, j - i);
      i = j;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!starts.empty()) {
          o.resize(starts.back());
          starts.pop_back();
        }
        continue;
      }
      starts.push_back(o.size());
      o += '/';
      o += part;
    }
  };
  walk(text);
  walk(path);
  if (o.empty()) o = "/";
  return out;
}

std::optional<std::string> real_path_of(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(link, out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      break;
    }
    if (out.size() > PATH_MAX * 4) return std::nullopt;
    out.resize(out.size() * 2);
  }
  // Only a path from the root names a place in this tree ("pipe:[…]", "anon_inode:…" do not).
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

bool within(std::string_view root, std::string_view path) {
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string joined(std::string_view folder, std::string_view rest) {
  std::string out(folder);
  if (rest.empty()) return out;
  if (!out.ends_with('/')) out += '/';
  out += rest;
  return out;
}

bool FileService::contains_real(std::string_view real) const {
  std::lock_guard lock(roots_mutex_);
  for (const auto& r : root_texts_)
    if (within(r, real)) return true;
  return false;
}

bool FileService::holds(int fd, std::string_view rest) const {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char real[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, real, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX || real[0] != '/') return false;
  if (rest.empty()) return contains_real(std::string_view(real, static_cast<std::size_t>(n)));
  return contains_real(joined(std::string_view(real, static_cast<std::size_t>(n)), rest));
}

std::expected<Fd, int> FileService::open_inside(const Lexical& path, int flags) const {
  if (path.path.empty()) return std::unexpected(ENOENT);
  Fd fd(::open(path.path.c_str(), flags | O_CLOEXEC | (path.folder_only ? O_DIRECTORY : 0)));
  if (!fd) return std::unexpected(errno);
  if (!holds(fd.get(), "")) return std::unexpected(OUTSIDE_ROOTS);
  return fd;
}

// The folder at `path`, held open, when `path` followed by `rest` lies inside a root; missing
// folders are made on the way when `make`. Each step acts by name inside a folder already
// checked, and what it opened is checked again, so no link swapped in can lead outside.
std::expected<Fd, int> FileService::folder_for(std::string_view path, std::string_view rest, bool make) const {
  Fd fd(::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    if (!holds(fd.get(), rest)) return std::unexpected(OUTSIDE_ROOTS);
    return fd;
  }
  const int error = errno;
  if (!make || error != ENOENT || path == "/") return std::unexpected(error);
  const auto [parent_path, name] = split_last(path);
  auto parent = folder_for(parent_path, joined(name, rest), true);
  if (!parent) return parent;
  if (::mkdirat(parent->get(), std::string(name).c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(errno);
  // A link may stand there; it is followed only to a place that is checked once more.
  Fd made(::openat(parent->get(), std::string(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!made) return std::unexpected(errno);
  if (!holds(made.get(), rest)) return std::unexpected(OUTSIDE_ROOTS);
  return made;
}

std::expected<Place, int> FileService::place_of(const Lexical& path, bool make_parents) const {
  if (path.path.empty()) return std::unexpected(ENOENT);
  Place place;
  place.folder_only = path.folder_only;
  if (path.path == "/") {
    place.name = ".";
    auto fd = folder_for("/", "", false);
    if (!fd) return std::unexpected(fd.error());
    place.folder = std::move(*fd);
    place.folder_real = "/";
    return place;
  }
  const auto [parent, name] = split_last(path.path);
  place.name = name;
  auto fd = folder_for(parent, name, make_parents);
  if (!fd) return std::unexpected(fd.error());
  auto real = real_path_of(fd->get());
  if (!real) return std::unexpected(OUTSIDE_ROOTS);
  place.folder = std::move(*fd);
  place.folder_real = std::move(*real);
  return place;
}

std::expected<Place, int> FileService::place_through_links(const Lexical& path) const {
  Lexical at = path;
  for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
    auto place = place_of(at, false);
    if (!place) return place;
    struct stat st{};
    if (::fstatat(place->folder.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return place;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(place->folder.get(), place->name.c_str(), target.data(), target.size());
    // Gone or no longer a link since it was looked at (a checkout replacing it): the entry is
    // what stands there now, and whoever acts on it looks again through the folder.
    if (n < 0 && (errno == ENOENT || errno == EINVAL)) return place;
    if (n < 0) return std::unexpected(errno);
    target.resize(static_cast<std::size_t>(n));
    const bool folder_only = at.folder_only;
    at = lexical(target.starts_with('/') ? target : joined(place->folder_real, target));
    at.folder_only = at.folder_only || folder_only;
  }
  return std::unexpected(ELOOP);
}

}  // namespace tovran::fs::service
