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

namespace tovran::fs::service {

namespace stdfs = std::filesystem;

namespace {

bool exists_no_follow(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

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

Outcome copy_regular(const stdfs::path& from, const stdfs::path& to) {
  // Non-blocking, so a source swapped for a pipe cannot hang the worker before it is refused.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(os_error(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  if (const int error = copy_data(in.get(), out.get()); error != 0) return std::unexpected(os_error(error));
  // The mode exactly, past the creation mask, and the times, as a copy of data and metadata.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  return {};
}

}  // namespace

Outcome copy_tree(const stdfs::path& from, const stdfs::path& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    if (to.has_parent_path()) stdfs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // The folder itself is made exclusively: a paste never merges into a folder that is there.
    if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
    DirHandle dir(::opendir(from.c_str()));
    if (!dir) return std::unexpected(os_error(errno));
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(os_error(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto done = copy_tree(from / name, to / name); !done) return done;
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error(errno));
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (S_ISREG(st.st_mode)) return copy_regular(from, to);
  // Reading a pipe would hang the worker and a device such as /dev/zero would fill the disk.
  return std::unexpected(final_name(from).value_or("") + " is not a file, folder or link, so it cannot be copied.");
}

std::string paste_name(const stdfs::path& folder, const std::string& name) {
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
    if (!exists_no_follow(folder / candidate)) return candidate;
  }
  // Every ordinary name is taken: a number nothing else in this process has used.
  while (true) {
    std::string candidate = stem + " copy " + std::to_string(WRITE_TICKET.fetch_add(1)) + ext;
    if (!exists_no_follow(folder / candidate)) return candidate;
  }
}

PasteOutcome FileService::paste(const std::vector<stdfs::path>& sources, const stdfs::path& target, bool move) {
  PasteOutcome outcome;
  const auto stop = [&](std::string message) {
    outcome.error = std::move(message);
    return outcome;
  };
  const auto real_target = resolve_inside(target);
  if (!real_target) return stop("That path is outside the open workspace.");
  struct stat target_st{};
  if (::stat(real_target->c_str(), &target_st) != 0) return stop("That folder no longer exists.");
  if (!S_ISDIR(target_st.st_mode)) return stop("That is not a folder.");
  const auto lexical_target = service::absolute(target);

  for (const auto& source : sources) {
    const auto src = service::absolute(source);
    const auto name = final_name(src).value_or("");
    // Without a trailing separator, so a link to a folder is taken as the link it is.
    stdfs::path real_src = normalise(src);
    if (move) {
      const auto entry = entry_inside(src);
      if (!entry) return stop(name + " is outside the open workspace, so it cannot be moved.");
      real_src = *entry;
    }
    struct stat st{};
    if (::lstat(real_src.c_str(), &st) != 0) return stop(name + " no longer exists.");
    // Also through a link: a target that resolves below the source folder is inside it.
    if (S_ISDIR(st.st_mode) &&
        (inside(src, lexical_target) || inside(service::canonical(real_src), *real_target)))
      return stop("Cannot paste " + name + " into itself.");
    if (move && (normalise(src).parent_path() == normalise(lexical_target) ||
                 service::canonical(real_src.parent_path()) == *real_target)) {
      outcome.created.push_back(src);
      continue;
    }
    const auto chosen = paste_name(*real_target, name);
    if (move) {
      if (const int error = rename_no_replace(real_src, *real_target / chosen); error != 0)
        return stop(os_error(error));
    } else if (auto done = copy_tree(real_src, *real_target / chosen); !done) {
      return stop(done.error());
    }
    outcome.created.push_back(target / chosen);
  }
  return outcome;
}

}  // namespace tovran::fs::service
