#include "tovran-git/plan_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tovran::git {

std::string plan_file_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "tovran-rebase-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".txt";
}

std::optional<std::filesystem::path> write_private_file(const std::filesystem::path& folder,
                                                        const std::string& content,
                                                        const std::function<std::string()>& names) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = folder / names();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (written == content.size() && closed) return path;
    std::error_code error;
    std::filesystem::remove(path, error);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tovran::git
