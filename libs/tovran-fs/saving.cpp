#include <cerrno>

#include <cstdio>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tovran-fs/dir.hpp"

#include "tovran-fs/noise.hpp"
#include "tovran-fs/service.hpp"

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* OUTSIDE = "That path is outside the open workspace.";

bool write_all(int fd, const std::string& text, off_t at = -1) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = at < 0 ? ::write(fd, text.data() + done, text.size() - done)
                             : ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// For a file that must keep its identity (more than one name) or whose folder takes no new
// entries. The new length is reserved before a byte is written, so a full disk or a file-size
// limit refuses the save while the old content is still whole; truncation comes last.
// Nothing when the file is gone by the time it is opened here: the caller then makes it anew.
std::optional<Outcome> write_in_place(const Place& at, const std::string& text) {
  Fd fd(::openat(at.folder.get(), at.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  if (!text.empty()) {
    if (const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(text.size())); error != 0) {
      // A reservation that got part way may have lengthened the file; the old length comes back.
      if (::ftruncate(fd.get(), st.st_size) != 0) {
      }
      return std::unexpected(os_error(error));
    }
  }
  if (!write_all(fd.get(), text, 0)) return std::unexpected(os_error(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return Outcome{};
}

// Whether the process may write the file a descriptor (O_PATH too) holds, as access(2) judges it,
// without naming the file again (errno says why not).
bool writable(int fd) {
  if (::faccessat(fd, "", W_OK, AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Kernels before 5.8 take no flags here; the descriptor's entry in /proc names the same file.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::access(path, W_OK) == 0;
}

// Extended attributes, access lists among them, come along to the file that replaces the old one.
void copy_attributes(int from, int to) {
  char from_path[32];
  std::snprintf(from_path, sizeof from_path, "/proc/self/fd/%d", from);
  std::string names(1024, '\0');
  ssize_t n = 0;
  while ((n = ::listxattr(from_path, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t need = ::listxattr(from_path, nullptr, 0);
    if (need < 0) return;
    names.resize(static_cast<std::size_t>(need) + 1);
  }
  if (n <= 0) return;
  names.resize(static_cast<std::size_t>(n));
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    const ssize_t size = ::getxattr(from_path, name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(from_path, name, value.data(), value.size());
    if (got < 0) continue;
    // One the new file may not take (a security label only the system sets) does not stop the save.
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
    }
  }
}

// A save killed part way leaves its temporary behind. Every running save holds a lock on its
// own, so whatever temporary can be locked here belongs to no running save and goes.
void remove_leftovers(int folder) {
  Fd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DirHandle dir(::fdopendir(listing.get()));
  if (!dir) return;
  static_cast<void>(listing.release());
  while (const dirent* e = ::readdir(dir.get())) {
    if (!std::string_view(e->d_name).starts_with(SAVE_TEMP_PREFIX)) continue;
    Fd temp(::openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!temp || ::flock(temp.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat locked{};
    struct stat named{};
    if (::fstat(temp.get(), &locked) == 0 && S_ISREG(locked.st_mode) &&
        ::fstatat(folder, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == locked.st_ino &&
        named.st_dev == locked.st_dev)
      ::unlinkat(folder, e->d_name, 0);
  }
}

// A new temporary in the folder, locked for as long as the save runs; nothing when the folder
// takes no new entries (the error number is left in errno).
Fd make_temporary(int folder, std::uint64_t ticket, std::string& name, struct stat& mine) {
  // Short and independent of the file's own name, which may already be as long as names get.
  const std::string stem = std::string(SAVE_TEMP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(ticket);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    // 0666 before the mask, as for any newly created file.
    Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fd;
    }
    // Another save may have taken it for a leftover in the moment before the lock: then it is
    // gone from the folder, and the next name is tried.
    struct stat named{};
    if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &mine) == 0 &&
        ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev)
      return fd;
  }
  errno = EEXIST;
  return Fd();
}

// Writes the text beside the target and renames it over the target, so a save that fails part
// way (a full disk, a killed process) leaves the old content whole. The file keeps its mode,
// its extended attributes and, where the process may set it, its owner.
Outcome replace_contents(const Place& at, const std::string& text, std::uint64_t ticket) {
  const int folder = at.folder.get();
  struct stat old{};
  Fd held(::openat(folder, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const bool existed = static_cast<bool>(held);
  if (!existed && errno != ENOENT) return std::unexpected(os_error(errno));
  if (existed && ::fstat(held.get(), &old) != 0) return std::unexpected(os_error(errno));
  // "a.ts/" names a folder: a file there is not one, as the system itself answers.
  if (at.folder_only) return std::unexpected(os_error(existed && S_ISDIR(old.st_mode) ? EISDIR : ENOTDIR));
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(os_error(EISDIR));
  // A link that appeared after the links were followed is not written through.
  if (existed && S_ISLNK(old.st_mode)) return std::unexpected(os_error(ELOOP));
  // A read-only file stays read-only, though its folder would let a rename replace it. Asked of
  // the file that was opened: its name may already belong to another file, or to none, when a
  // program such as git replaces it meanwhile.
  if (existed && !writable(held.get())) return std::unexpected(os_error(errno));
  // Other names of the file see the new text only when the file itself is written.
  if (existed && S_ISREG(old.st_mode) && old.st_nlink > 1)
    if (auto written = write_in_place(at, text)) return *written;

  remove_leftovers(folder);
  std::string temp;
  struct stat made{};
  Fd fd = make_temporary(folder, ticket, temp, made);
  if (!fd) {
    // A writable file in a folder we may not add to can still be saved, only not atomically.
    // Gone meanwhile, it cannot be made again in such a folder either.
    const int refused = errno;
    if (existed && (refused == EACCES || refused == EPERM || refused == EROFS))
      if (auto written = write_in_place(at, text)) return *written;
    return std::unexpected(os_error(refused));
  }
  int failure = 0;
  if (existed) {
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // Only the owner's group or root may hand a file over; the content matters more.
    }
    if ((made.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd.get(), old.st_mode & 07777) != 0) failure = errno;
    if (failure == 0) copy_attributes(held.get(), fd.get());
  }
  if (failure == 0 && !write_all(fd.get(), text)) failure = errno;
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  if (failure == 0 && ::renameat(folder, temp.c_str(), folder, at.name.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(os_error(failure));
  }
  return {};
}

}  // namespace

std::uint64_t FileService::begin_write(const stdfs::path& path) {
  auto key = normalise(service::absolute(path));
  const std::uint64_t ticket = WRITE_TICKET.fetch_add(1) + 1;
  std::lock_guard lock(writes_mutex_);
  auto& slot = writes_[std::move(key)];
  slot.latest = std::max(slot.latest, ticket);
  return ticket;
}

Outcome FileService::save_queued(const stdfs::path& path, const std::string& text, std::uint64_t ticket) {
  // Links are written through: the content lands in the file they point to, and only there
  // when that file lies inside a root.
  auto place = place_through_links(lexical(path.native()));
  if (!place) {
    if (place.error() == OUTSIDE_ROOTS || !is_allowed(path)) return std::unexpected(std::string(OUTSIDE));
    return std::unexpected(os_error(place.error()));
  }
  const auto key = normalise(service::absolute(path));

  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(writes_mutex_);
    auto it = writes_.find(key);
    if (it == writes_.end()) return {};
    gate = it->second.gate;
  }
  std::lock_guard hold(*gate);
  {
    std::lock_guard lock(writes_mutex_);
    auto it = writes_.find(key);
    if (it == writes_.end()) return {};
    if (it->second.latest > ticket) return {};  // a later save of this path will write
  }
  auto outcome = replace_contents(*place, text, ticket);
  {
    std::lock_guard lock(writes_mutex_);
    auto it = writes_.find(key);
    if (it != writes_.end() && it->second.latest == ticket) writes_.erase(it);
  }
  return outcome;
}

}  // namespace tovran::fs::service
