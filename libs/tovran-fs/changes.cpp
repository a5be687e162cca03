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

}  // namespace

bool exists_at(int folder, const std::string& name) {
  struct stat st{};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames without ever replacing what appeared at `to` after the caller looked; falls back to a
// plain rename only on file systems that cannot refuse a replacement.
int rename_no_replace(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  if (exists_at(to_folder, to)) return EEXIST;
  return ::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0 ? 0 : errno;
}

namespace {

// The message for a place that could not be reached: outside, or the system's reason.
std::unexpected<std::string> refused(const FileService& service, const stdfs::path& path, int error) {
  if (error == OUTSIDE_ROOTS || !service.is_allowed(path)) return std::unexpected(std::string(OUTSIDE));
  return std::unexpected(os_error(error));
}

}  // namespace

Outcome FileService::create_file(const stdfs::path& path) {
  if (!is_allowed(path)) return std::unexpected(std::string(OUTSIDE));
  auto place = place_of(lexical(path.native()), true);
  if (!place) return refused(*this, path, place.error());
  constexpr const char* TAKEN = "A file with that name already exists.";
  if (place->folder_only) {
    // "b.ts/" names a folder, so no file is made there.
    if (exists_at(place->folder.get(), place->name)) return std::unexpected(std::string(TAKEN));
    return std::unexpected(os_error(ENOTDIR));
  }
  const int fd = ::openat(place->folder.get(), place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(std::string(TAKEN));
    return std::unexpected(os_error(errno));
  }
  ::close(fd);
  return {};
}

Outcome FileService::create_directory(const stdfs::path& path) {
  if (!is_allowed(path)) return std::unexpected(std::string(OUTSIDE));
  auto place = place_of(lexical(path.native()), false);
  if (!place) return refused(*this, path, place.error());
  if (::mkdirat(place->folder.get(), place->name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected(std::string("A folder with that name already exists."));
    return std::unexpected(os_error(errno));
  }
  return {};
}

Outcome FileService::rename(const stdfs::path& from, const stdfs::path& to) {
  if (!is_allowed(from) || !is_allowed(to)) return std::unexpected(std::string(OUTSIDE));
  if (normalise(service::absolute(from)) == normalise(service::absolute(to))) return {};
  auto source = place_of(lexical(from.native()), false);
  if (!source) return refused(*this, from, source.error());
  auto target = place_of(lexical(to.native()), false);
  if (!target) return refused(*this, to, target.error());
  constexpr const char* TAKEN = "Something with that name already exists.";
  if (exists_at(target->folder.get(), target->name)) return std::unexpected(std::string(TAKEN));
  // A trailing "/" keeps its meaning to the kernel: the entry must be a folder.
  const auto name_of = [](const Place& p) { return p.folder_only ? p.name + "/" : p.name; };
  if (const int error = rename_no_replace(source->folder.get(), name_of(*source), target->folder.get(), name_of(*target));
      error != 0) {
    if (error == EEXIST) return std::unexpected(std::string(TAKEN));
    return std::unexpected(os_error(error));
  }
  return {};
}

}  // namespace tovran::fs::service
