#include "tovran-search/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tovran::search {

namespace {

// Kernels before 5.6, and sandboxes that filter the call, refuse openat2; then each component is
// opened in turn without following links.
std::atomic<bool> openat2_refused{false};

int open_by_components(int dir, const std::string& rest, int flags) {
  Fd held;
  std::size_t pos = 0;
  for (;;) {
    const auto slash = rest.find('/', pos);
    const std::string part = rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "..") return -1;
    if (slash == std::string::npos) return ::openat(dir, part.c_str(), flags);
    Fd next(::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    held = std::move(next);
    dir = held.get();
    pos = slash + 1;
  }
}

// Absolute, with no empty, "." or ".." component and no trailing "/" (the root "/" aside): then a
// path lies below a plain root exactly when the root's text and a "/" begin it, and no parsing
// into components is needed. Index paths are written so by the walker, and a refresh or a load
// looks up tens of thousands of them.
bool plain(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (std::size_t start = 1; start <= p.size();) {
    const auto slash = std::min(p.find('/', start), p.size());
    const auto part = p.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

Beneath::Beneath(const Roots& roots) {
  // A root that is a file has no descriptor to resolve beneath; only the root itself is in it.
  for (const auto& root : roots) {
    roots_.emplace_back(root, Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    open_errors_.push_back(roots_.back().second ? 0 : errno);
    plain_.push_back(plain(root.native()) ? root.native() : std::string());
  }
}

const std::pair<std::filesystem::path, Fd>* Beneath::holder(std::string_view path, std::string& rest) const {
  const bool plain_path = plain(path);
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    const auto& root = roots_[i];
    if (plain_path && !plain_[i].empty()) {
      const std::string_view text = plain_[i];
      const std::size_t prefix = text == "/" ? 1 : text.size() + 1;
      if (path == text) {
        rest.clear();
        return &root;
      }
      if (path.size() > prefix && path.starts_with(text) && path[prefix - 1] == '/') {
        rest.assign(path.substr(prefix));
        return &root;
      }
      continue;
    }
    if (auto below_root = below(root.first, std::filesystem::path(path))) {
      rest = std::move(*below_root);
      return &root;
    }
  }
  return nullptr;
}

Fd Beneath::open(std::string_view path, int flags) const {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  std::string rest;
  const auto* root = holder(path, rest);
  if (!root) return Fd();
  if (rest.empty()) return Fd(::open(root->first.c_str(), flags));
  return open_below(static_cast<std::size_t>(root - roots_.data()), rest, flags);
}

Fd Beneath::folder_of(std::string_view path) const {
  constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::string rest;
  const auto* root = holder(path, rest);
  if (!root) return Fd();
  if (rest.empty()) return Fd(::open(root->first.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto slash = rest.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : rest.substr(0, slash);
  return open_below(static_cast<std::size_t>(root - roots_.data()), folder, flags);
}

Fd Beneath::open_below(std::size_t index, const std::string& rest, int flags) const {
  const Fd& root = roots_[index].second;
  if (!root) {
    errno = open_errors_[index];
    return Fd();
  }
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long got = ::syscall(SYS_openat2, root.get(), rest.c_str(), &how, sizeof how);
      if (got >= 0) return Fd(static_cast<int>(got));
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM) return Fd();
      break;
    }
    openat2_refused.store(true, std::memory_order_relaxed);
  }
  return Fd(open_by_components(root.get(), rest, flags));
}

}  // namespace tovran::search
