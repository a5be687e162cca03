#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-fs/service.hpp"

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* OUTSIDE = "That path is outside the open workspace.";

bool exists_no_follow(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Renames without ever replacing what appeared at `to` after the caller looked; falls back to a
// plain rename only on file systems that cannot refuse a replacement.
int rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  if (exists_no_follow(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Outcome FileService::create_file(const stdfs::path& path) {
  const auto entry = entry_inside(path);
  if (!entry) return std::unexpected(std::string(OUTSIDE));
  if (entry->has_relative_path()) {
    std::error_code ec;
    stdfs::create_directories(entry->parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  const int fd = ::open(entry->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(std::string("A file with that name already exists."));
    return std::unexpected(os_error(errno));
  }
  ::close(fd);
  return {};
}

Outcome FileService::create_directory(const stdfs::path& path) {
  const auto entry = entry_inside(path);
  if (!entry) return std::unexpected(std::string(OUTSIDE));
  if (::mkdir(entry->c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected(std::string("A folder with that name already exists."));
    return std::unexpected(os_error(errno));
  }
  return {};
}

Outcome FileService::rename(const stdfs::path& from, const stdfs::path& to) {
  const auto real_from = entry_inside(from);
  const auto real_to = entry_inside(to);
  if (!real_from || !real_to) return std::unexpected(std::string(OUTSIDE));
  if (normalise(service::absolute(from)) == normalise(service::absolute(to))) return {};
  constexpr const char* TAKEN = "Something with that name already exists.";
  if (exists_no_follow(*real_to)) return std::unexpected(std::string(TAKEN));
  if (const int error = rename_no_replace(*real_from, *real_to); error != 0) {
    if (error == EEXIST) return std::unexpected(std::string(TAKEN));
    return std::unexpected(os_error(error));
  }
  return {};
}

}  // namespace tovran::fs::service
