#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/noise.hpp"
#include "tovran-fs/service.hpp"

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* OUTSIDE = "That path is outside the open workspace.";

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Outcome write_in_place(const stdfs::path& target, const std::string& text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_error(errno));
  int failure = write_all(fd, text) ? 0 : errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) return std::unexpected(os_error(failure));
  return {};
}

// Writes the text beside the target and renames it over the target, so a save that fails part
// way (a full disk, a killed process) leaves the old content whole. The file keeps its mode and,
// where the process may set it, its owner.
Outcome replace_contents(const stdfs::path& target, const std::string& text, std::uint64_t ticket) {
  struct stat old{};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(os_error(EISDIR));
  // A read-only file stays read-only, though its folder would let a rename replace it.
  if (existed && ::access(target.c_str(), W_OK) != 0) return std::unexpected(os_error(errno));
  const auto folder = target.parent_path();
  // Short and independent of the file's own name, which may already be as long as names get.
  const std::string stem = std::string(SAVE_TEMP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(ticket);
  stdfs::path temp;
  int fd = -1;
  // A save killed part way leaves its temporary behind, and a later process may get the same
  // id and ticket: such a leftover is stepped around, never reused or removed.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / (attempt == 0 ? stem : stem + "-" + std::to_string(attempt));
    // 0666 before the mask, as for any newly created file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A writable file in a folder we may not add to can still be saved, only not atomically.
    if (existed && (errno == EACCES || errno == EPERM)) return write_in_place(target, text);
    return std::unexpected(os_error(errno));
  }
  int failure = 0;
  if (existed) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the owner's group or root may hand a file over; the content matters more.
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) failure = errno;
  }
  if (failure == 0 && !write_all(fd, text)) failure = errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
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
  // Links are written through: the content lands in the file they point to.
  const auto real = resolve_inside(path);
  if (!real) return std::unexpected(std::string(OUTSIDE));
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
  auto outcome = replace_contents(*real, text, ticket);
  {
    std::lock_guard lock(writes_mutex_);
    auto it = writes_.find(key);
    if (it != writes_.end() && it->second.latest == ticket) writes_.erase(it);
  }
  return outcome;
}

}  // namespace tovran::fs::service
