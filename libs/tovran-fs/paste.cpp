#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-work/fd.hpp"
#include "tovran-fs/dir.hpp"
#include "tovran-fs/service.hpp"
#include "tovran-work/text.hpp"

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

namespace {

using tovran::Fd;

// Gives 0 or the error number.
int copy_data(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  // Kernels or file systems without copy_file_range: a plain read and write loop from where the
  // copy stands.
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

Outcome copy_regular(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  // Non-blocking, so a source swapped for a pipe cannot hang the worker before it is refused.
  Fd in(::openat(from_folder, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in) return std::unexpected(os_error(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  Fd out(::openat(to_folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return std::unexpected(os_error(errno));
  if (const int error = copy_data(in.get(), out.get()); error != 0) return std::unexpected(os_error(error));
  // The mode exactly, past the creation mask, and the times, as a copy of data and metadata.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  return {};
}

// Copies the entry `from` of one open folder to the new entry `to` of another. Every step goes by
// name inside a folder held open and never through a link, so a tree that changes meanwhile can
// neither pull the copy into a place it was not meant to read nor push it out of the target.
Outcome copy_entry(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  struct stat st{};
  if (::fstatat(from_folder, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    Fd source(::openat(from_folder, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return std::unexpected(os_error(errno));
    // The folder itself is made exclusively: a paste never merges into a folder that is there.
    if (::mkdirat(to_folder, to.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
    Fd made(::openat(to_folder, to.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return std::unexpected(os_error(errno));
    DirHandle dir(::fdopendir(source.get()));
    if (!dir) return std::unexpected(os_error(errno));
    static_cast<void>(source.release());
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(os_error(errno));
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto done = copy_entry(::dirfd(dir.get()), name, made.get(), name); !done) return done;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(from_folder, from.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error(errno));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_folder, to.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (S_ISREG(st.st_mode)) return copy_regular(from_folder, from, to_folder, to);
  // Reading a pipe would hang the worker and a device such as /dev/zero would fill the disk.
  return std::unexpected(text::lossy_utf8(from) + " is not a file, folder or link, so it cannot be copied.");
}

// The folder of `path` held open and the entry's own name; a trailing separator is dropped, so
// the name is the entry itself.
std::expected<std::pair<Fd, std::string>, int> folder_and_name(const stdfs::path& path) {
  const auto at = lexical(path.native());
  if (at.path.empty() || at.path == "/") return std::unexpected(EINVAL);
  const auto slash = at.path.rfind('/');
  const std::string folder = slash == 0 ? "/" : at.path.substr(0, slash);
  Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return std::pair{std::move(fd), at.path.substr(slash + 1)};
}

}  // namespace

Outcome copy_tree(const stdfs::path& from, const stdfs::path& to) {
  auto source = folder_and_name(from);
  if (!source) return std::unexpected(os_error(source.error()));
  struct stat st{};
  if (::fstatat(source->first.get(), source->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode) && to.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  auto target = folder_and_name(to);
  if (!target) return std::unexpected(os_error(target.error()));
  return copy_entry(source->first.get(), source->second, target->first.get(), target->second);
}

std::string paste_name(const stdfs::path& folder, const std::string& name) {
  Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return paste_name(fd.get(), name);
}

std::string paste_name(int folder, const std::string& name) {
  std::string stem = name;
  std::string ext;
  if (!name.starts_with('.')) {
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  for (int i = 0; i <= 500; ++i) {
    std::string candidate = i == 0   ? name
                            : i == 1 ? stem + " copy" + ext
                                     : stem + " copy " + std::to_string(i) + ext;
    if (!exists_at(folder, candidate)) return candidate;
  }
  // Every ordinary name is taken: a number nothing else in this process has used.
  while (true) {
    std::string candidate = stem + " copy " + std::to_string(WRITE_TICKET.fetch_add(1)) + ext;
    if (!exists_at(folder, candidate)) return candidate;
  }
}

PasteOutcome FileService::paste(const std::vector<stdfs::path>& sources, const stdfs::path& target, bool move) {
  PasteOutcome outcome;
  const auto stop = [&](std::string message) {
    outcome.error = std::move(message);
    return outcome;
  };
  // The target is held open from here on: whatever happens to its path, copies and moves land
  // in the folder that was checked.
  auto held = open_inside(lexical(target.native()), O_PATH);
  if (!held) {
    if (held.error() == OUTSIDE_ROOTS || !is_allowed(target)) return stop("That path is outside the open workspace.");
    return stop("That folder no longer exists.");
  }
  struct stat target_st{};
  if (::fstat(held->get(), &target_st) != 0) return stop("That folder no longer exists.");
  if (!S_ISDIR(target_st.st_mode)) return stop("That is not a folder.");
  const auto real_target = real_path_of(held->get()).value_or("");
  const auto lexical_target = service::absolute(target);

  for (const auto& source : sources) {
    const auto src = service::absolute(source);
    // The copy takes the source's own name; messages name it as text.
    const auto name = final_name(src).value_or("");
    const auto said = text::lossy_utf8(name);
    auto at = lexical(src.native());
    at.folder_only = false;  // the entry itself, also a link to a folder
    std::expected<Place, int> place = std::unexpected(ENOENT);
    if (move) {
      if (!is_allowed(src)) return stop(said + " is outside the open workspace, so it cannot be moved.");
      place = place_of(at, false);
      if (!place && place.error() == OUTSIDE_ROOTS)
        return stop(said + " is outside the open workspace, so it cannot be moved.");
    } else if (at.path.size() > 1) {
      // Copies may read from anywhere; only the folder is held so the entry is read by name.
      const auto slash = at.path.rfind('/');
      Place p;
      p.folder = Fd(::open(slash == 0 ? "/" : at.path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      p.name = at.path.substr(slash + 1);
      if (p.folder) place = std::move(p);
    }
    struct stat st{};
    if (!place || ::fstatat(place->folder.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return stop(said + " no longer exists.");
    const auto entry_real = joined(real_path_of(place->folder.get()).value_or(""), place->name);
    // Also through a link: a target that resolves below the source folder is inside it.
    if (S_ISDIR(st.st_mode) && (inside(src, lexical_target) || within(entry_real, real_target)))
      return stop("Cannot paste " + said + " into itself.");
    if (move && (normalise(src).parent_path() == normalise(lexical_target) ||
                 real_path_of(place->folder.get()) == real_target)) {
      outcome.created.push_back(src);
      continue;
    }
    const auto chosen = paste_name(held->get(), name);
    if (move) {
      if (const int error = rename_no_replace(place->folder.get(), place->name, held->get(), chosen); error != 0)
        return stop(os_error(error));
    } else if (auto done = copy_entry(place->folder.get(), place->name, held->get(), chosen); !done) {
      return stop(done.error());
    }
    outcome.created.push_back(target / chosen);
  }
  return outcome;
}

}  // namespace tovran::fs::service
